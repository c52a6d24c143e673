/*
 * Hands the first usable CA file named in the environment to the HTTP client.
 */
#include "net/ca_environment.h"

#include "net/http_client.h"

#include <QFileInfo>

namespace net {

QString trust_ca_bundle_from_environment() {
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const QString path = qEnvironmentVariable(name);
        if (path.isEmpty()) {
            continue;
        }
        const QFileInfo info(path);
        // A directory or unreadable file is skipped, so the next variable still counts.
        if (info.isFile() && info.isReadable()) {
            add_trusted_ca_file(info.absoluteFilePath());
            return info.absoluteFilePath();
        }
    }
    return QString();
}

}  // namespace net
