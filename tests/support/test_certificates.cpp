/*
 * Makes a throw-away certificate authority and a server certificate signed by it, once per
 * process, and loads the server's half into TLS contexts for a test server. The first call of
 * test_certificates() runs create(), which has make_certificate() issue the CA's certificate and
 * then the server's, and writes the CA's as a PEM file that a client can load as its trust root.
 * Later calls, and each new context, share that one result.
 */
#include "tests/support/test_certificates.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace test_support {

namespace {

// Site hosts the tests use (they resolve to 127.0.0.1 as subdomains of "localhost"), with a
// wildcard for subdomains of each.
const char* const kServerNames[] = {
    "localhost",
    "tolvex.net.localhost",
    "tolvex.org.localhost",
    "drumel.org.localhost",
    "drumel.net.localhost",
    "www.tolvex.net.localhost",
    "other.localhost",
    "cdn.localhost",
    "*.tolvex.net.localhost",
    "*.tolvex.org.localhost",
    "*.drumel.org.localhost",
    "*.drumel.net.localhost",
    "*.other.localhost",
    "*.cdn.localhost",
};

[[noreturn]] void fail(const char* what) {
    char reason[256] = {};
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw std::runtime_error(std::string("test certificates: ") + what + ": " + reason);
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. "hash" and "keyid" values are worked out from the certificates in the context.
void add_extension(X509* cert, X509V3_CTX* context, int nid, const std::string& value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
    if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) {
        fail("adding an extension");
    }
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

// Without an issuer the certificate is self-signed, and issuer_key must then be the private half
// of key. alt is used only when is_ca is false. The caller owns the result.
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                       long serial, bool is_ca, const std::string& alt) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tolvex Downloader tests"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // This copies the name, so a self-signed certificate needs its subject entries complete by
    // now.
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    add_extension(cert, &context, NID_basic_constraints,
                  is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(cert, &context, NID_key_usage,
                  is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    // Hashes the public key set above. The authority key identifier below is taken from the
    // issuer's copy of this field, so the CA needs it too.
    add_extension(cert, &context, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) {
        add_extension(cert, &context, NID_authority_key_identifier, "keyid:always");
    }
    if (!is_ca) {
        add_extension(cert, &context, NID_ext_key_usage, "serverAuth");
        add_extension(cert, &context, NID_subject_alt_name, alt);
    }
    // The signature covers all the fields, so anything changed after this would invalidate it.
    if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) {
        fail("signing");
    }
    return cert;
}

std::unique_ptr<TestCertificates> create() {
    auto certs = std::make_unique<TestCertificates>();
    // Elliptic-curve keys take no noticeable time to make.
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    if (ca_key == nullptr || server_key == nullptr) {
        fail("making keys");
    }
    // Serial numbers differ between runs so a client never mixes up two runs' certificates.
    const long serial_base = static_cast<long>(QDateTime::currentSecsSinceEpoch()) & 0xFFFFFFF;
    certs->ca_cert = make_certificate(ca_key, "Tolvex Downloader Test CA", nullptr, ca_key,
                                      serial_base, true, std::string());
    std::string alt = "IP:127.0.0.1";
    for (const char* name : kServerNames) {
        alt += std::string(",DNS:") + name;
        certs->server_names << QString::fromLatin1(name);
    }
    certs->server_cert = make_certificate(server_key, "localhost", certs->ca_cert, ca_key,
                                          serial_base + 1, false, alt);
    // Ownership of the key passes to certs, whose destructor frees it.
    certs->server_key = server_key;
    EVP_PKEY_free(ca_key);

    // Static because QTemporaryDir deletes its folder when destroyed; ca_file must outlast this
    // call.
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/tolvex-test-ca-XXXXXX"));
    if (!folder.isValid()) {
        throw std::runtime_error("test certificates: no temporary folder");
    }
    certs->ca_file = folder.filePath(QStringLiteral("test-ca.pem"));
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certs->ca_cert);
    char* data = nullptr;
    // data points into the BIO's own memory, so the BIO is freed only after the write.
    const long size = BIO_get_mem_data(out, &data);
    QFile file(certs->ca_file);
    if (!file.open(QIODevice::WriteOnly) || file.write(data, size) != size) {
        throw std::runtime_error("test certificates: cannot write the CA file");
    }
    file.close();
    BIO_free(out);
    return certs;
}

}  // namespace

TestCertificates::~TestCertificates() {
    X509_free(server_cert);
    X509_free(ca_cert);
    EVP_PKEY_free(server_key);
}

// Threads that arrive during the first call wait for it. If create() throws, the flag stays unset
// and the next call tries again.
const TestCertificates& test_certificates() {
    static std::once_flag once;
    static std::unique_ptr<TestCertificates> certs;
    std::call_once(once, [] { certs = create(); });
    return *certs;
}

// The context takes its own references to the certificate and key, so several can share them. The
// caller frees it with SSL_CTX_free.
SSL_CTX* make_test_server_tls_context() {
    const TestCertificates& certs = test_certificates();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate(context, certs.server_cert) != 1 ||
        SSL_CTX_use_PrivateKey(context, certs.server_key) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        fail("server TLS context");
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    return context;
}

}  // namespace test_support
