#pragma once

// Scanning a post's HTML content: outside links for the links log (never downloaded) and
// images that the text shows but the post's file list lacks. Both run inside the post's own
// processing, on its thread; neither ever stops the post.

#include "engine/base/worker_events.h"
#include "net/event_flag.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>

// One anchor of the content: its address (trimmed, entities decoded) and its display text.
struct ContentLink {
    QString url;
    QString text;

    bool operator==(const ContentLink& other) const {
        return url == other.url && text == other.text;
    }
};

// Lower-cased address fragments that mark a link as page furniture rather than content.
const QStringList& excluded_link_fragments();
// Platform labels whose links are not reported: the two archive sites and the creators' own
// membership platform.
const QStringList& unreported_link_platforms();

// The link table of a content: one entry per distinct address, in order of first occurrence,
// with the first anchor's text ("[Link]" when it has none). Excluded addresses are left out.
QList<ContentLink> find_content_links(const QString& content);

// Receives one reported outside link: post title, display text, address, platform label.
using ExternalLinkSink = std::function<void(const QString& post_title, const QString& link_text,
                                            const QString& link_url, const QString& platform)>;

// The outside link scan: reports every link of the table whose platform is not unreported,
// then logs "   🔗 Found {count} potential external link(s) in post content." when any was.
// A failure is logged and ends the scan; links already reported stay reported. Returns the
// number of links reported.
int scan_external_links(const QString& content, const QString& post_title,
                        const ExternalLinkSink& sink, const LogCallback& log);

// One outside link as the links views show it: "{display_text} - {link_url} - {platform}".
// The display text is the link text when it has at most 35 characters (code points), else
// its first 35 trimmed and "...". The cut never splits a character the eye sees as one: an
// emoji made of several code points (a family, a flag, a skin tone) is left out whole.
QString format_link_line(const QString& link_text, const QString& link_url,
                         const QString& platform);
constexpr int LINK_TEXT_MAX_CHARACTERS = 35;

// The image addresses that a content names: plain addresses ending in an image extension and
// <img> sources resolved against the scheme and host of `api_url_input`. Each address once,
// in order of first appearance in the content.
QStringList find_content_image_urls(const QString& content, const QString& api_url_input);

// An image found in the content and not yet among the post's files.
struct ContentImage {
    QString url;
    QString file_name;  // last segment of the address's path, percent escapes kept

    bool operator==(const ContentImage& other) const {
        return url == other.url && file_name == other.file_name;
    }
};

// The content image scan: logs its progress and returns the images to add, in order, leaving
// out addresses in `known_urls` (the post's files so far) and addresses without an image file
// name. Stops early when the cancellation flag is set.
QList<ContentImage> scan_content_images(const QString& content, const QString& post_id,
                                        const QString& api_url_input, const QStringList& known_urls,
                                        const EventFlag* cancellation_event,
                                        const LogCallback& log);
