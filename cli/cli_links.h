#pragma once

// The outside links of a run as tolvex-cli prints them: under a line of dashes and their post's
// title, "text - address - platform" one a line, each post's links in one group.

#include <QList>
#include <QString>
#include <QStringList>

class CliLinkGroups {
  public:
    // `posts_one_at_a_time`: the posts of the run are processed one after another (one post,
    // or a creator without a pool of several post workers). A post's links then all arrive
    // before the next post's, and they are printed as they come. With several post workers
    // the links of posts processed at the same time arrive interleaved: they are held, grouped
    // by title, until the run ends.
    explicit CliLinkGroups(bool posts_one_at_a_time);

    // One link of a post; returns the lines to print now (none while links are held).
    QStringList add(const QString& post_title, const QString& link_text, const QString& link_url,
                    const QString& platform);
    // At the end of the run: the lines of the links still held, grouped in the order their
    // posts' first links came. Nothing is returned twice.
    QStringList take_held();

  private:
    struct Group {
        QString title;
        QStringList lines;
    };
    static QStringList heading(const QString& post_title);

    bool posts_one_at_a_time_;
    bool has_current_ = false;
    QString current_title_;  // one at a time: the title whose heading was printed last
    QList<Group> held_;      // several at a time: the groups not printed yet
};
