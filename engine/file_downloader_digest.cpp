#include "engine/file_downloader_digest.h"

#ifdef TOLVEX_HAVE_OPENSSL_MD5
#include <openssl/evp.h>
#else
#include <QCryptographicHash>
#endif

#ifdef TOLVEX_HAVE_OPENSSL_MD5

struct Md5Digest::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

Md5Digest::Md5Digest() : state_(std::make_unique<State>()) {
    EVP_DigestInit_ex(state_->context, EVP_md5(), nullptr);
}

void Md5Digest::add(const char* data, qint64 size) {
    EVP_DigestUpdate(state_->context, data, static_cast<size_t>(size));
}

QString Md5Digest::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, digest, &length);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex());
}

#else

struct Md5Digest::State {
    QCryptographicHash hash{QCryptographicHash::Md5};
};

Md5Digest::Md5Digest() : state_(std::make_unique<State>()) {}

void Md5Digest::add(const char* data, qint64 size) {
    state_->hash.addData(data, static_cast<int>(size));
}

QString Md5Digest::hex() {
    return QString::fromLatin1(state_->hash.result().toHex());
}

#endif

Md5Digest::~Md5Digest() = default;
