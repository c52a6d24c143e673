// The CA bundle named by the environment, as curl-based programs read it: CURL_CA_BUNDLE, then
// SSL_CERT_FILE. A company proxy's or a private server's CA is trusted that way without a
// setting of our own; verification itself is never switched off.
#pragma once

#include <QString>

namespace net {

// Trusts the certificates of the first of CURL_CA_BUNDLE and SSL_CERT_FILE that names a
// readable file (in addition to the system's certificate directory) and returns its path;
// returns an empty string and changes nothing when neither does.
QString trust_ca_bundle_from_environment();

}  // namespace net
