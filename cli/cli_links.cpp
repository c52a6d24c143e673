/*
 * Formats each link and either hands its line back at once, with a heading whenever the title
 * changes, or stores it in its title's group until take_held() empties the store.
 */
#include "cli/cli_links.h"

#include "engine/post/content_scan.h"

#include <QLatin1Char>

#include <algorithm>

CliLinkGroups::CliLinkGroups(bool posts_one_at_a_time)
    : posts_one_at_a_time_(posts_one_at_a_time) {}

QStringList CliLinkGroups::heading(const QString& post_title) {
    return {QString(), QString(45, QLatin1Char('-')), post_title};
}

QStringList CliLinkGroups::add(const QString& post_title, const QString& link_text,
                               const QString& link_url, const QString& platform) {
    const QString line = format_link_line(link_text, link_url, platform);
    if (posts_one_at_a_time_) {
        QStringList lines;
        // has_current_ is tested as well, so a first post with an empty title still gets its
        // heading.
        if (!has_current_ || current_title_ != post_title) {
            lines = heading(post_title);
            current_title_ = post_title;
            has_current_ = true;
        }
        lines << line;
        return lines;
    }
    auto group = std::find_if(held_.begin(), held_.end(),
                              [&](const Group& g) { return g.title == post_title; });
    if (group == held_.end()) {
        held_.append(Group{post_title, {}});
        // append() may move the list's storage, so the iterator is taken anew from the end.
        group = held_.end() - 1;
    }
    group->lines << line;
    return {};
}

QStringList CliLinkGroups::take_held() {
    QStringList lines;
    for (const Group& group : held_) {
        lines << heading(group.title) << group.lines;
    }
    // Cleared so that a second call returns an empty list.
    held_.clear();
    return lines;
}
