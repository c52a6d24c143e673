#pragma once

// Window tests that download: the fake HTTPS site on loopback, a download folder, helpers to
// fill the form and to wait for the window, and a download that runs until released.

#include "engine/transfer/multipart_downloader.h"
#include "tests/support/fake_site_server.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace window_download_test {

using test_support::FakeSiteServer;
using test_support::PostJson;

// Runs the event loop until the condition holds; false when the time is up. Generous: the
// machine may be loaded and the build instrumented.
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 60000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs the event loop for a while (to see that something does NOT happen).
inline void spin_for(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Every file below the folder as a path relative to it, sorted (the archive's folder left out).
inline QStringList files_below(const QString& folder) {
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = QDir(folder).relativeFilePath(it.next());
        // The folder's own archive (its hidden record of what was saved) is no download.
        if (!relative.startsWith(QLatin1String(".tolvex/"))) {
            found << relative;
        }
    }
    found.sort();
    return found;
}

inline QByteArray bytes_of(const QString& text, int size = 3000) {
    QByteArray out;
    while (out.size() < size) {
        out += text.toUtf8();
    }
    out.truncate(size);
    return out;
}

// A download of one post whose processing waits until released (or cancelled): the window
// sees a download that is active for as long as a test needs. With a linger, the post goes on
// for that long after the cancel, like a task that takes its time to stop.
class HeldDownload {
  public:
    explicit HeldDownload(MainWindow& window, int linger_after_cancel_ms = 0) {
        server_.set_posts(QStringLiteral("patreon"), QStringLiteral("7"),
                          test_support::make_posts(1));
        DownloadSessionRequest request;
        request.shape = DownloadRunShape::BackendThread;
        auto settings = std::make_shared<DownloadSettings>();
        settings->api_url_input =
            server_.url_for(QStringLiteral("tolvex.net"), QStringLiteral("/patreon/user/7"));
        settings->output_dir = folder_.path();
        settings->service = QStringLiteral("patreon");
        settings->user_id = QStringLiteral("7");
        request.options.settings = std::move(settings);
        session_ = new DownloadSession(std::move(request), &window);
        auto released = released_;
        session_->set_post_processor_for_tests(
            [released, linger_after_cancel_ms](WorkerOptions options) {
                while (!released->load() && !options.run->cancellation_event->is_set()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (!released->load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(linger_after_cancel_ms));
                }
                return WorkerResult{};
            });
        session_->start();
        window.controller().set_session_for_tests(session_);
    }
    ~HeldDownload() {
        release();
        delete session_;
    }
    DownloadSession* session() const { return session_; }
    void release() { released_->store(true); }

  private:
    FakeSiteServer server_;
    QTemporaryDir folder_;
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
    QPointer<DownloadSession> session_;
};

// A download started from the window's form (a creator of one post, on the post pool) whose
// post is processed by `work` in place of the post processor: what `work` emits through the
// worker's emitter travels the real route (the session's queue, its 100 ms pump, the session's
// signals, the window's handlers). The post ends when `work` returns.
class ScriptedDownload {
  public:
    ScriptedDownload(MainWindow& window, std::function<void(const WorkerOptions&)> work) {
        server_.set_posts(QStringLiteral("patreon"), QStringLiteral("7"),
                          test_support::make_posts(1));
        window.controller().prepare_session_for_tests =
            [work = std::move(work)](DownloadSession& session) {
                session.set_post_processor_for_tests([work](WorkerOptions options) {
                    work(options);
                    return WorkerResult{};
                });
            };
        window.form().link_input()->setText(
            server_.url_for(QStringLiteral("tolvex.net"), QStringLiteral("/patreon/user/7")));
        window.form().dir_input()->setText(folder_.path());
        window.form().use_multithreading_checkbox()->setChecked(true);
        window.form().download_btn()->click();
    }

  private:
    FakeSiteServer server_;
    QTemporaryDir folder_;
};

class DownloadWindowTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        download_dir_ = temp_.filePath(QStringLiteral("downloads"));
        QDir().mkpath(download_dir_);
    }

    void TearDown() override {
        if (window_) {
            // Whatever still runs stops before the server goes away.
            window_->close();
        }
        WindowTest::TearDown();
    }

    QString creator_url(const QString& user = QStringLiteral("42")) const {
        return server_.url_for(QStringLiteral("tolvex.net"),
                               QStringLiteral("/patreon/user/") + user);
    }
    QString post_url(const QString& post, const QString& user = QStringLiteral("42")) const {
        return creator_url(user) + QStringLiteral("/post/") + post;
    }

    // A post with `files` attachments named "{id}_{n}.jpg", served by the fake site at
    // "/data/{id}/{id}_{n}.jpg".
    QJsonObject post_with_files(const QString& id, const QString& title, int files) {
        PostJson post(id);
        post.title(title);
        for (int n = 1; n <= files; ++n) {
            const QString name = QStringLiteral("%1_%2.jpg").arg(id).arg(n);
            // The post names the path below the site's "/data" folder.
            const QString path = QStringLiteral("/%1/%2").arg(id, name);
            server_.add_file(QStringLiteral("/data") + path, bytes_of(name));
            if (n == 1) {
                post.file(name, path);
            } else {
                post.attachment(name, path);
            }
        }
        return post;
    }

    QJsonArray creator_posts(int count, int files_each, int first_id = 100) {
        QJsonArray posts;
        for (int i = 0; i < count; ++i) {
            const QString id = QString::number(first_id + i);
            posts.append(post_with_files(id, QStringLiteral("Post %1").arg(id), files_each));
        }
        return posts;
    }

    // The form for a download of the address into the download folder.
    void fill_form(MainWindow& w, const QString& url, int threads = 4, bool multithreading = true) {
        w.form().link_input()->setText(url);
        w.form().dir_input()->setText(download_dir_);
        w.form().use_multithreading_checkbox()->setChecked(multithreading);
        w.form().thread_count_input()->setText(QString::number(threads));
    }

    // The window is idle again: Start usable, nothing running.
    static bool idle(const MainWindow& w) {
        return w.form().download_btn()->isEnabled() && !w.form().cancel_btn()->isEnabled() &&
               w.controller().download_session() == nullptr &&
               w.controller().retry_session() == nullptr;
    }

    // The plain text of the main log once every waiting line is shown.
    QString main_log(MainWindow& w) {
        wait_until([&w] { return w.log_panel()._pending_main_log_line_count() == 0; });
        return w.log_panel().main_log_output()->toPlainText();
    }

    int logged(const QString& line) const { return logs_.count(line); }
    int logged_starting_with(const QString& prefix) const {
        int n = 0;
        for (const QString& line : logs_) {
            n += line.startsWith(prefix) ? 1 : 0;
        }
        return n;
    }

    FakeSiteServer server_;
    QString download_dir_;
};

// A window download whose waits between the attempts of a file are a hundredth of their
// length.
class QuickRetryDownloadWindowTest : public DownloadWindowTest {
  protected:
    void SetUp() override {
        DownloadWindowTest::SetUp();
        DownloadTimings timings;
        timings.retry_wait_scale = 0.01;
        set_download_timings_for_tests(timings);
    }
    void TearDown() override {
        DownloadWindowTest::TearDown();
        set_download_timings_for_tests(DownloadTimings{});
    }
};

}  // namespace window_download_test
