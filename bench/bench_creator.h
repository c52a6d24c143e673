#pragma once

// The creator the pool benchmarks download from the tests' fake site: posts of a few files,
// every file with content of its own (the fake site's generated files are windows into one
// pattern, and a few thousand of them share some windows, which the download rightly skips as
// duplicates), and the helpers around it.

#include "tests/support/fake_site_server.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QRegularExpression>
#include <QStringList>

namespace bench {

struct CreatorShape {
    int posts = 0;
    int files_per_post = 0;
    int workers = 0;
    int file_kib = 0;
};

// Up to four whole numbers among the arguments replace posts, files per post, workers and the
// file size in KiB, in this order.
inline CreatorShape creator_shape(const QStringList& args, CreatorShape shape) {
    const QStringList numbers = args.mid(1).filter(QRegularExpression("^[0-9]+$"));
    int* fields[] = {&shape.posts, &shape.files_per_post, &shape.workers, &shape.file_kib};
    for (int i = 0; i < numbers.size() && i < 4; ++i) {
        *fields[i] = numbers[i].toInt();
    }
    return shape;
}

// "/data/{folder}/{post}/p{post}_{file}.bin"
inline QString creator_file_path(const QString& folder, int post, int file) {
    return QStringLiteral("/data/%1/%2/p%2_%3.bin").arg(folder).arg(post).arg(file);
}

// Puts the creator patreon/42 with its files on the server.
inline void serve_creator(test_support::FakeSiteServer& server, const CreatorShape& shape,
                          const QString& folder) {
    QJsonArray posts;
    for (int id = 1; id <= shape.posts; ++id) {
        test_support::PostJson post(QString::number(id));
        post.title(QStringLiteral("Post %1").arg(id));
        for (int f = 0; f < shape.files_per_post; ++f) {
            const QString path = creator_file_path(folder, id, f);
            QByteArray content = path.toUtf8();
            while (content.size() < shape.file_kib * 1024) {
                content += content;
            }
            content.truncate(shape.file_kib * 1024);
            server.add_file(path, content);
            const QString name = QStringLiteral("p%1_%2.bin").arg(id).arg(f);
            if (f == 0) {
                post.file(name, path.mid(5));
            } else {
                post.attachment(name, path.mid(5));
            }
        }
        posts << post.json();
    }
    server.set_posts("patreon", "42", posts);
}

inline int count_files(const QString& folder) {
    int n = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

}  // namespace bench
