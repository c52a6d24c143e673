// Things dropped on the window: links (a uri-list, text, a .txt file of links) give the address
// field one address of the two sites, a folder the folder field, a cookie file on the cookie
// field becomes the cookie file; anything else is refused with the reason, and nothing changes.

#include "download_fixture.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace {

using namespace window_download_test;

// A header line, then one entry of seven tab-separated fields: domain, subdomain flag, path,
// secure flag, expiry, name and value. The same text is accepted on the cookie field and refused
// on the window, so the target decides, not the content.
const QString kCookieFileText = QStringLiteral(
    "# Netscape HTTP Cookie File\n"
    ".tolvex.net\tTRUE\t/\tTRUE\t0\tsession\tabc123\n");

class DropTest : public DownloadWindowTest {
  protected:
    // WriteOnly truncates, so writing a name again replaces the file. The QFile closes as it goes
    // out of scope, which flushes the content before the returned path is used.
    QString write_file(const QString& name, const QByteArray& content) {
        const QString path = files_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    static QMimeData* urls(const QStringList& addresses) {
        auto* data = new QMimeData;
        QList<QUrl> list;
        for (const QString& address : addresses) {
            list << (address.startsWith(QLatin1Char('/')) ? QUrl::fromLocalFile(address)
                                                          : QUrl(address));
        }
        data->setUrls(list);
        return data;
    }
    // Sets plain text and no URL list, so the window has to find the address within the words.
    // Ownership passes on as with urls().
    static QMimeData* text(const QString& content) {
        auto* data = new QMimeData;
        data->setText(content);
        return data;
    }

    // Drags the data over the target and drops it in the target's middle, as the desktop
    // does; true when the target (or the window behind it) accepted the drag.
    bool drop_on(QWidget* target, QMimeData* data) {
        // The events hold just a raw pointer to the data. Declared before them, the owner is
        // destroyed after them, so the data outlives both deliveries and is freed on the early
        // return too.
        std::unique_ptr<QMimeData> owned(data);
        const QPoint where = target->rect().center();
        QDragEnterEvent enter(where, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        // sendEvent() delivers synchronously, so the answer can be read on the next line. Qt
        // offers the drag to the parents of a widget that does not take it, and remembers which
        // one accepted as the receiver of the drop.
        QCoreApplication::sendEvent(target, &enter);
        // A refused drag is never followed by a drop on a real desktop, so none is sent here
        // either.
        if (!enter.isAccepted()) {
            return false;
        }
        QDropEvent drop(where, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &drop);
        return drop.isAccepted();
    }

    // Calling last() on an empty list is invalid, hence the check; no message gives an empty
    // string.
    QString last_message() const {
        return prompts_->messages.isEmpty() ? QString() : prompts_->messages.last().text;
    }

    QTemporaryDir files_;
};

// Links anywhere on the window: the first address of the two sites goes to the address field.
TEST_F(DropTest, LinksGiveTheAddressFieldOneSiteAddress) {
    MainWindow& w = make_window();
    const QString creator = creator_url(QStringLiteral("7"));
    const QString post = post_url(QStringLiteral("9"), QStringLiteral("7"));
    // The wanted link is on the third line, after plain words and a foreign link, so reading just
    // the first line or the first link would fail.
    const QString links_file =
        write_file(QStringLiteral("links.txt"),
                   (QStringLiteral("my list\nhttps://elsewhere.example.localhost/page\n") + post +
                    QStringLiteral("\n"))
                       .toUtf8());
    // Data and target are functions, so the mime data of a row is made when the row runs and
    // handed straight to drop_on(), which deletes it.
    const struct {
        const char* what;
        std::function<QMimeData*()> data;
        std::function<QWidget*()> target;
        QString address;
        bool several;
    } cases[] = {
        {"a link on the window", [&] { return urls({creator}); }, [&] { return &w; }, creator,
         false},
        {"a link on the address field", [&] { return urls({post}); },
         [&] { return w.form().link_input(); }, post, false},
        {"text with a link among words",
         [&] { return text(QStringLiteral("look at ") + creator + QStringLiteral(" today")); },
         [&] { return &w; }, creator, false},
        {"other links before the site's",
         [&] {
             // Two links are dropped but one belongs to the two sites, so the log line about
             // several addresses must not appear.
             return urls({QStringLiteral("https://elsewhere.example.localhost/x"), post});
         },
         [&] { return &w; }, post, false},
        {"several site links",
         [&] {
             // Both links qualify, so the first in drop order wins and the log line counts 2.
             return urls({creator, post});
         },
         [&] { return &w; }, creator, true},
        {"a .txt file of links", [&] { return urls({links_file}); }, [&] { return &w; }, post,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No row expects this address, so a match below can come only from this row's drop.
        w.form().link_input()->setText(QStringLiteral("https://old.localhost/"));
        // The .txt row runs after the row with several links and expects no such log line; an
        // entry left from before would fail it.
        logs_.clear();
        EXPECT_TRUE(drop_on(c.target(), c.data()));
        EXPECT_EQ(w.form().link_input()->text(), c.address);
        EXPECT_TRUE(prompts_->messages.isEmpty()) << last_message().toStdString();
        EXPECT_EQ(logs_.contains(QStringLiteral(
                      "ℹ️ Only one address is taken at a time: the first of the 2 dropped is "
                      "in the address field.")),
                  c.several);
    }
}

// A folder goes to the folder field; a cookie file dropped on the cookie field is the cookie
// file of the next start.
TEST_F(DropTest, FolderAndCookieFileGoToTheirFields) {
    MainWindow& w = make_window();
    QTemporaryDir folder;
    EXPECT_TRUE(drop_on(w.form().dir_input(), urls({folder.path()})));
    EXPECT_EQ(w.form().dir_input()->text(), folder.path());

    const QString cookies = write_file(QStringLiteral("cookies.txt"), kCookieFileText.toUtf8());
    // The cookie field has to be in use before the drop. isVisible() is true only when the parents
    // are shown as well, so the check below also needs the window on screen.
    w.form().use_cookie_checkbox()->setChecked(true);
    ASSERT_TRUE(w.form().cookie_text_input()->isVisible());
    EXPECT_TRUE(drop_on(w.form().cookie_text_input(), urls({cookies})));
    EXPECT_EQ(w.form().cookie_text_input()->text(), cookies);
    // Reads the form as start inputs, which shows that the dropped path reaches them and not just
    // the text field.
    const DownloadStartInputs values = w.form().values();
    EXPECT_TRUE(values.use_cookie);
    // Stops the test here, since dereferencing an empty optional below would be undefined.
    ASSERT_TRUE(values.cookie_file.has_value());
    EXPECT_EQ(*values.cookie_file, cookies);
    EXPECT_TRUE(prompts_->messages.isEmpty()) << last_message().toStdString();
}

// What cannot be used is refused with a message that says why, and no field changes.
TEST_F(DropTest, AnythingElseIsRefusedWithTheReason) {
    MainWindow& w = make_window();
    // The length is given because these are raw bytes, not text. The hex escape ends at P, which
    // is no hex digit, so there are four bytes.
    const QString image = write_file(QStringLiteral("picture.png"), QByteArray("\x89PNG", 4));
    const QString notes = write_file(QStringLiteral("notes.txt"), QByteArray("no links here\n"));
    const QString cookies = write_file(QStringLiteral("cookies.txt"), kCookieFileText.toUtf8());
    w.form().use_cookie_checkbox()->setChecked(true);
    const struct {
        const char* what;
        std::function<QMimeData*()> data;
        std::function<QWidget*()> target;
        // A part of the expected message, matched with contains(), so a row may leave out the rest
        // of the wording.
        const char* reason;
    } cases[] = {
        {"another site's link",
         [] { return urls({QStringLiteral("https://elsewhere.example.localhost/user/1")}); },
         [&] { return &w; }, "is not an address of Tolvex or Drumel"},
        {"text without a link", [] { return text(QStringLiteral("just words")); },
         [&] { return &w; }, "The dropped text holds no address"},
        {"an image", [&] { return urls({image}); }, [&] { return &w; },
         "'picture.png' is neither a folder nor a .txt file of links."},
        {"a .txt without links", [&] { return urls({notes}); }, [&] { return &w; },
         "'notes.txt' holds no links."},
        {"a cookie file on the window", [&] { return urls({cookies}); }, [&] { return &w; },
         "'cookies.txt' is a cookie file: tick 'Use Cookie' and drop it on the cookie field."},
        {"a .txt that is no cookie file on the cookie field", [&] { return urls({notes}); },
         [&] { return w.form().cookie_text_input(); }, "'notes.txt' is not a cookie file"},
        {"an image on the folder field", [&] { return urls({image}); },
         [&] { return w.form().dir_input(); },
         "'picture.png' is neither a folder nor a .txt file of links."},
    };
    // Taken once before the loop: no row may change these fields, so all rows compare with the
    // same start values.
    const QString address = w.form().link_input()->text();
    const QString folder = w.form().dir_input()->text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prompts_->messages.clear();
        // The result is ignored because a refusal may come at the drag or at the drop; the message
        // checked below is what counts.
        drop_on(c.target(), c.data());
        // Exactly one message per row, thanks to the clear above; the assert also guards the index
        // 0 below.
        ASSERT_EQ(prompts_->messages.size(), 1);
        EXPECT_EQ(prompts_->messages[0].title, QStringLiteral("Cannot Use the Dropped Item"));
        EXPECT_TRUE(last_message().contains(QString::fromUtf8(c.reason)))
            << last_message().toStdString();
        EXPECT_EQ(w.form().link_input()->text(), address);
        EXPECT_EQ(w.form().dir_input()->text(), folder);
        EXPECT_FALSE(w.form().values().cookie_file.has_value());
    }
}

// While a download runs the address cannot change: a dropped link says so and is not taken.
TEST_F(DropTest, ALinkDroppedDuringADownloadIsNotTaken) {
    MainWindow& w = make_window();
    // Puts the form in its running state without starting a download. The assert below confirms
    // that this disables the address field, the condition the test depends on.
    w.form().set_run_state(RunState::Running);
    ASSERT_FALSE(w.form().link_input()->isEnabled());
    const QString address = w.form().link_input()->text();
    // The drop goes to the window itself, which still takes events while the address field is
    // disabled.
    drop_on(&w, urls({creator_url()}));
    ASSERT_EQ(prompts_->messages.size(), 1);
    EXPECT_TRUE(last_message().contains(QStringLiteral("A download is running")))
        << last_message().toStdString();
    EXPECT_EQ(w.form().link_input()->text(), address);
}

}  // namespace
