#pragma once

// Shared fixture of the file downloader and multi-part tests: the fake site, a scratch download
// folder, a worker whose events land in a queue, and short retry waits.

#include "engine/post/post_processor.h"
#include "engine/transfer/disk_io.h"
#include "engine/transfer/multipart_downloader.h"
#include "tests/engine/events_test_support.h"
#include "tests/engine/options_test_support.h"
#include "tests/support/fake_site_server.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace download_test {

constexpr qint64 kMiB = 1024 * 1024;

// The waits of the tests: back-offs at 1/100 of their production length (5/10/20 s become
// 50/100/200 ms, the range retry 20 ms) and read time-outs short enough to provoke.
inline DownloadTimings fast_timings() {
    DownloadTimings timings;
    timings.file_connect_timeout = std::chrono::milliseconds(5000);
    timings.file_read_timeout = std::chrono::milliseconds(5000);
    timings.chunk_connect_timeout = std::chrono::milliseconds(5000);
    timings.chunk_read_timeout = std::chrono::milliseconds(5000);
    timings.retry_wait_scale = 0.01;
    timings.chunk_pause_poll = std::chrono::milliseconds(20);
    return timings;
}

inline RequestHeaders file_headers(const QString& referer = QStringLiteral("https://tolvex.net/")) {
    return {{QStringLiteral("User-Agent"), QStringLiteral("Mozilla/5.0")},
            {QStringLiteral("Referer"), referer},
            {QStringLiteral("Accept"), QStringLiteral("*/*")}};
}

inline QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    return file.readAll();
}

// Every file below the folder, as paths relative to it, sorted (the archive's folder left out).
inline QStringList files_below(const QString& folder) {
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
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

inline QString md5_hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Bytes that differ from file to file (and do not compress to nothing).
inline QByteArray sample_bytes(int size, int salt = 1) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 2166136261u ^ static_cast<quint32>(salt);
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

class DownloadFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        set_download_timings_for_tests(fast_timings());
        cancel_ = std::make_shared<EventFlag>();
        pause_ = std::make_shared<EventFlag>();
        skip_ = std::make_shared<EventFlag>();
    }
    void TearDown() override {
        set_download_timings_for_tests(DownloadTimings{});
        set_free_space_probe_for_tests({});
    }

    QString root() const { return root_.path(); }
    QString folder(const QString& sub = QStringLiteral("Creator")) const {
        return root_.path() + QLatin1Char('/') + sub;
    }
    QString file_url(const QString& path) const {
        return server_.url_for(QStringLiteral("tolvex.net"), path);
    }

    // Worker options with the test's event sink, flags and shared sets; `adjust` changes the rest.
    WorkerOptions options(const std::function<void(WorkerOptionsDraft&)>& adjust = {}) const {
        WorkerOptionsDraft o;
        o.worker.post_data = QJsonObject{{"id", "101"}, {"title", "A Post"}};
        o.worker.emitter = events_.emitter();
        o.settings.output_dir = root();
        o.settings.filter_mode = FileFilterMode::All;
        o.settings.service = QStringLiteral("patreon");
        o.settings.user_id = QStringLiteral("42");
        o.settings.api_url_input = QStringLiteral("https://tolvex.net/patreon/user/42");
        o.settings.num_file_threads = 1;
        // A worker on its own: no folder is left out by name, no archive kind skipped, no
        // subfolders.
        o.settings.unwanted_keywords.clear();
        o.settings.skip_zip = false;
        o.settings.skip_rar = false;
        o.settings.use_subfolders = false;
        o.run.pause_event = pause_;
        o.run.cancellation_event = cancel_;
        o.run.saved_files = FolderSavedFiles{names_, names_lock_, hashes_, hashes_lock_};
        o.run.skip_current_file_flag = skip_;
        if (adjust) {
            adjust(o);
        }
        return o.build();
    }

    FileEntry entry(const QString& path, const QString& name) const {
        FileEntry e;
        e.url = file_url(path);
        e.name = name;
        e._original_name_for_log = name;
        return e;
    }

    // Downloads one file with a fresh worker built from options(adjust).
    FileResult download(const FileEntry& file,
                        const std::function<void(WorkerOptionsDraft&)>& adjust = {},
                        const QString& target = QString()) {
        PostProcessorWorker worker(options(adjust));
        return worker._download_single_file(file, target.isEmpty() ? folder() : target,
                                            file_headers(), QStringLiteral("101"), skip_);
    }

    // The log lines sent so far, and the events of one kind (delivered on this thread first).
    QStringList lines() { return events_.lines(); }
    QList<WorkerEvent> events_of(WorkerEventKind kind) { return events_.of(kind); }
    int count_lines_containing(const QString& text) {
        int n = 0;
        for (const QString& line : lines()) {
            n += line.contains(text) ? 1 : 0;
        }
        return n;
    }
    QString joined_log() { return lines().join(QLatin1Char('\n')); }
    // For a thread that watches a download running on another one: waits until `done` holds
    // (it may look at lines() and events_of(), which deliver what was sent so far on this
    // thread); false when the time is up.
    bool wait_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Forgets the lines and events received so far (between the cases of a table).
    void clear_lines() { events_.clear(); }

    test_support::FakeSiteServer server_;
    QTemporaryDir root_;
    RecordedEvents events_;
    EventFlagPtr cancel_;
    EventFlagPtr pause_;
    EventFlagPtr skip_;
    SharedTextSet names_ = make_shared_text_set();
    SharedTextSet hashes_ = make_shared_text_set();
    SharedMutex names_lock_ = make_shared_mutex();
    SharedMutex hashes_lock_ = make_shared_mutex();
};

}  // namespace download_test
