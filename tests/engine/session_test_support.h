#pragma once

// Shared by the download session and retry session tests: the option set of a download against
// the fake site, and a recorder of everything a session reports on this thread.

#include "engine/session/download_session.h"
#include "engine/session/retry_session.h"
#include "tests/engine/posts_test_support.h"

#include <QCoreApplication>
#include <QObject>

#include <memory>
#include <utility>

namespace session_test {

// Everything a DownloadSession reports, in arrival order.
struct SessionRecord {
    int finished_count = 0;
    int downloaded = -1;
    int skipped = -1;
    bool cancelled = false;
    QStringList kept;
    QStringList log;  // log_signal and progress_signal lines
    QList<QPair<int, int>> progress;
    int retry_signal_jobs = 0;

    bool logged(const QString& line) const { return log.contains(line); }
    int count_logged(const QString& line) const { return log.count(line); }
    QString log_text() const { return log.join('\n'); }
};

// Connects a recorder to the session; the receiver object lives as long as the record.
class SessionRecorder {
  public:
    explicit SessionRecorder(DownloadSession& session)
        : record_(std::make_shared<SessionRecord>()) {
        auto r = record_;
        QObject::connect(&session, &DownloadSession::log_signal, &receiver_,
                         [r](const QString& line) { r->log << line; });
        QObject::connect(&session, &DownloadSession::progress_signal, &receiver_,
                         [r](const QString& line) { r->log << line; });
        QObject::connect(
            &session, &DownloadSession::overall_progress_signal, &receiver_,
            [r](int total, int processed) { r->progress << qMakePair(total, processed); });
        QObject::connect(&session, &DownloadSession::retryable_file_failed_signal, &receiver_,
                         [r](const QList<RetryJob>& jobs) { r->retry_signal_jobs += jobs.size(); });
        QObject::connect(&session, &DownloadSession::finished_signal, &receiver_,
                         [r](int downloaded, int skipped, bool cancelled, const QStringList& kept) {
                             ++r->finished_count;
                             r->downloaded = downloaded;
                             r->skipped = skipped;
                             r->cancelled = cancelled;
                             r->kept = kept;
                         });
    }

    const SessionRecord& record() const { return *record_; }
    bool finished() const { return record_->finished_count > 0; }

    // Runs the event loop until the session has reported its end, then a little longer so
    // that a second end report would show.
    bool wait_finished(int timeout_ms = 60000) {
        const bool done = process_events_until([this] { return finished(); }, timeout_ms);
        process_events_until([] { return false; }, 150);
        return done;
    }

  private:
    std::shared_ptr<SessionRecord> record_;
    QObject receiver_;
};

class SessionFixture : public posts_test::PostsFixture {
  protected:
    // The option set of a download from `url` into `output_dir` (the scratch folder when
    // empty), sharing the fixture's saved-names and saved-digests sets.
    DownloadOptionsDraft download_options(const QString& url,
                                          const QString& output_dir = QString()) const {
        DownloadOptionsDraft o;
        o.settings.api_url_input = url;
        o.settings.output_dir = output_dir.isEmpty() ? root() : output_dir;
        o.run.saved_files = FolderSavedFiles{names_, names_lock_, hashes_, hashes_lock_};
        o.settings.num_file_threads = 1;
        o.settings.service = QStringLiteral("patreon");
        o.settings.user_id = QStringLiteral("42");
        o.settings.app_base_dir = root();
        return o;
    }

    DownloadSessionRequest pool_request(const DownloadOptionsDraft& options, int workers) const {
        DownloadSessionRequest request;
        request.shape = DownloadRunShape::PostPool;
        request.post_workers = workers;
        request.options = options.build();
        return request;
    }

    DownloadSessionRequest backend_request(const DownloadOptionsDraft& options) const {
        DownloadSessionRequest request;
        request.shape = DownloadRunShape::BackendThread;
        request.options = options.build();
        return request;
    }
};

}  // namespace session_test
