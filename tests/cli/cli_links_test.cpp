// How tolvex-cli groups the outside links of a run under their post titles, whatever order the
// post workers' link events arrive in.

#include "cli/cli_links.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <vector>

namespace {

struct LinkEvent {
    const char* title;
    const char* text;
    const char* url;
    const char* platform;
};

const QString kSeparator(45, '-');

QStringList heading(const QString& title) {
    return {QString(), kSeparator, title};
}

// Feeds the events; returns what was printed along the way and what the end of the run printed.
std::pair<QStringList, QStringList> feed(CliLinkGroups& groups,
                                         const std::vector<LinkEvent>& events) {
    QStringList along;
    for (const LinkEvent& e : events) {
        along << groups.add(e.title, e.text, e.url, e.platform);
    }
    return {along, groups.take_held()};
}

// Two posts processed at once by two workers: their link events interleave. Each post's links
// come out once, under one heading, in the order the posts' first links came, and only at the
// end of the run.
TEST(CliLinkGroupsTest, InterleavedLinksOfSeveralWorkersArePrintedOneGroupPerPost) {
    struct Case {
        const char* name;
        std::vector<LinkEvent> events;
        QStringList expected;
    };
    const QStringList first_a = {"a1 - https://mega.nz/1 - mega", "a2 - https://mega.nz/2 - mega"};
    const Case cases[] = {
        {"alternating",
         {{"A", "a1", "https://mega.nz/1", "mega"},
          {"B", "b1", "https://dropbox.com/1", "dropbox"},
          {"A", "a2", "https://mega.nz/2", "mega"},
          {"B", "b2", "https://dropbox.com/2", "dropbox"}},
         heading("A") + first_a + heading("B") +
             QStringList{"b1 - https://dropbox.com/1 - dropbox",
                         "b2 - https://dropbox.com/2 - dropbox"}},
        {"one post inside another",
         {{"A", "a1", "https://mega.nz/1", "mega"},
          {"B", "b1", "https://dropbox.com/1", "dropbox"},
          {"C", "c1", "https://drive.google.com/1", "google drive"},
          {"A", "a2", "https://mega.nz/2", "mega"}},
         heading("A") + first_a + heading("B") +
             QStringList{"b1 - https://dropbox.com/1 - dropbox"} + heading("C") +
             QStringList{"c1 - https://drive.google.com/1 - google drive"}},
        {"one post only",
         {{"A", "a1", "https://mega.nz/1", "mega"}, {"A", "a2", "https://mega.nz/2", "mega"}},
         heading("A") + first_a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliLinkGroups groups(false);
        const auto [along, at_end] = feed(groups, c.events);
        EXPECT_TRUE(along.isEmpty()) << along.join('\n').toStdString();
        EXPECT_EQ(at_end, c.expected) << at_end.join('\n').toStdString();
        EXPECT_TRUE(groups.take_held().isEmpty()) << "a group was printed twice";
    }
}

// Posts one after another: every link is printed as it comes, a heading before the first link
// of each post, and nothing is left for the end.
TEST(CliLinkGroupsTest, PostsOneAtATimeArePrintedAsTheyCome) {
    CliLinkGroups groups(true);
    EXPECT_EQ(groups.add("A", "a1", "https://mega.nz/1", "mega"),
              heading("A") + QStringList{"a1 - https://mega.nz/1 - mega"});
    EXPECT_EQ(groups.add("A", "a2", "https://mega.nz/2", "mega"),
              QStringList{"a2 - https://mega.nz/2 - mega"});
    EXPECT_EQ(groups.add("B", "b1", "https://dropbox.com/1", "dropbox"),
              heading("B") + QStringList{"b1 - https://dropbox.com/1 - dropbox"});
    EXPECT_EQ(groups.add("", "x", "https://dropbox.com/2", "dropbox"),
              heading("") + QStringList{"x - https://dropbox.com/2 - dropbox"});
    EXPECT_TRUE(groups.take_held().isEmpty());
}

}  // namespace
