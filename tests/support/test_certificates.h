#pragma once

// Certificates for the tests' HTTPS servers, made once per test process: a test CA and a server
// certificate signed by it. They exist only in memory and in a temporary folder that is removed
// when the process ends; nothing here is a real credential.

#include <QString>
#include <QStringList>

#include <openssl/ssl.h>

namespace test_support {

struct TestCertificates {
    TestCertificates() = default;
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    QString ca_file;  // PEM file of the test CA, for net::add_trusted_ca_file
    X509* ca_cert = nullptr;
    X509* server_cert = nullptr;
    EVP_PKEY* server_key = nullptr;
    QStringList server_names;  // the DNS names (and wildcards) the server certificate covers
};

// Made on first use; lives until the process ends.
const TestCertificates& test_certificates();

// A server-side TLS context presenting the test server certificate. The caller frees it.
SSL_CTX* make_test_server_tls_context();

}  // namespace test_support
