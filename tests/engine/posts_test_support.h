#pragma once

// Shared by the post processor and download thread tests: posts whose files the fake site
// serves, and a worker option set that points at the fake site.

#include "engine/post/post_processor.h"
#include "engine/session/download_thread.h"
#include "tests/engine/download_test_support.h"

#include <QJsonArray>
#include <QJsonObject>

#include <map>
#include <vector>

namespace posts_test {

// A download's network whose failed page requests are asked again after 50, 100 and 200 ms
// instead of 5, 10 and 20 s (rate-limit waits keep their shortest wait of 1 s).
inline net::DownloadNetworkPtr quick_retry_network() {
    net::DownloadNetwork::Options options;
    options.rate_limits.first_backoff = std::chrono::milliseconds(50);
    return std::make_shared<net::DownloadNetwork>(options);
}

using download_test::files_below;
using download_test::read_file;
using download_test::sample_bytes;
using test_support::PostJson;

class PostsFixture : public download_test::DownloadFixture {
  protected:
    QString creator_url(const QString& service = QStringLiteral("patreon"),
                        const QString& user = QStringLiteral("42")) const {
        return server_.url_for(QStringLiteral("tolvex.net"),
                               QStringLiteral("/%1/user/%2").arg(service, user));
    }
    QString post_url(const QString& post_id) const {
        return creator_url() + QStringLiteral("/post/") + post_id;
    }

    // Serves a file under /data{path} with distinct bytes; returns the bytes.
    QByteArray serve(const QString& path, int size = 2048) {
        const QByteArray bytes = sample_bytes(size, ++salt_);
        server_.add_file(QStringLiteral("/data") + path, bytes);
        served_[path] = bytes;
        return bytes;
    }
    // The bytes served under /data{path} by serve().
    QByteArray served(const QString& path) const {
        const auto found = served_.find(path);
        return found == served_.end() ? QByteArray() : found->second;
    }

    // A post record with a main file and attachments (name, path) whose files are served.
    QJsonObject post_with_files(const QString& id, const QString& title,
                                const std::vector<std::pair<QString, QString>>& files,
                                const QString& content = QString()) {
        PostJson post(id);
        post.title(title);
        for (std::size_t i = 0; i < files.size(); ++i) {
            serve(files[i].second);
            if (i == 0) {
                post.file(files[i].first, files[i].second);
            } else {
                post.attachment(files[i].first, files[i].second);
            }
        }
        if (!content.isEmpty()) {
            post.content(content);
        }
        return post;
    }

    // Worker options for one post against the fake site, files fetched two at a time.
    WorkerOptions post_options(const QJsonObject& post,
                               const std::function<void(WorkerOptionsDraft&)>& adjust = {}) const {
        return options([&](WorkerOptionsDraft& o) {
            o.worker.post_data = post;
            o.settings.api_url_input = creator_url();
            o.settings.use_subfolders = true;
            o.settings.skip_zip = true;
            o.settings.skip_rar = true;
            o.settings.unwanted_keywords = default_unwanted_keywords();
            o.settings.num_file_threads = 2;
            if (adjust) {
                adjust(o);
            }
        });
    }

    WorkerResult process(const WorkerOptions& options) {
        PostProcessorWorker worker(options);
        return worker.process();
    }

    QString log_text() { return joined_log(); }

  private:
    int salt_ = 100;
    std::map<QString, QByteArray> served_;
};

}  // namespace posts_test
