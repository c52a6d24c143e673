#pragma once

// What a misbehaving server sends, for the tests and benchmarks of memory: one post listing a
// great many attachments, and the peak memory of the program that reads it.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace test_support {

// The attachment `index` of huge_post_page: "a0000042.jpg" under "/a/".
inline QString huge_post_attachment_name(int index) {
    return QStringLiteral("a%1.jpg").arg(index, 7, 10, QLatin1Char('0'));
}

// A listing page of one post (id 1, title "Huge", main file /h/first.bin) with `count`
// attachments; a million make a page of about 49 MB.
inline QByteArray huge_post_page(int count) {
    QByteArray page;
    page.reserve(static_cast<int>(100 + count * 46LL));
    page += R"([{"id":"1","title":"Huge","file":{"name":"first.bin","path":"/h/first.bin"},)"
            R"("attachments":[)";
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            page += ',';
        }
        const QString name = huge_post_attachment_name(i);
        page += QStringLiteral(R"({"name":"%1","path":"/a/%1"})").arg(name).toLatin1();
    }
    page += "]}]";
    return page;
}

// The peak resident memory of a process so far (VmHWM), in KiB; -1 when it cannot be read.
inline qint64 peak_rss_kib(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

}  // namespace test_support
