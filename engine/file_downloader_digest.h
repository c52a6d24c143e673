#pragma once

// The MD5 digest of downloaded files. Hashing runs as fast as the transfer itself, so it uses
// OpenSSL's assembly implementation (somewhat faster than a portable one) when the build has it.

#include <QByteArray>
#include <QString>

#include <memory>

class Md5Digest {
  public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;

    void add(const char* data, qint64 size);
    void add(const QByteArray& data) { add(data.constData(), data.size()); }
    // The digest as 32 lower-case hex digits; the object is spent afterwards.
    QString hex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};
