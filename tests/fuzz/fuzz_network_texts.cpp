// What users type for the network: proxy addresses and speed limits. A proxy read is written
// out again (password included, as libcurl gets it) and reads the same; its shown form never
// holds the password; a rate read is within its bounds.

#include "fuzz_support.h"

#include "net/proxy.h"
#include "net/speed_limit.h"

#include <QUrl>

namespace {

void check_proxy(const QString& text) {
    const std::optional<net::ProxyAddress> address = net::parse_proxy_address(text);
    const QString masked = net::mask_proxy_text(text);
    if (!address) {
        return;
    }
    FUZZ_CHECK(address->port >= 1 && address->port <= 65535, "a port out of range");
    FUZZ_CHECK(!address->host.isEmpty(), "an empty host");
    if (address->password.size() >= 4) {
        // The shown form says that there is a password, never which one.
        net::ProxyAddress other = *address;
        other.password = QStringLiteral("x");
        FUZZ_CHECK(address->shown() == other.shown(), "a shown address that holds the password");
        FUZZ_CHECK(masked == address->shown(), "a masked text other than the shown address");
    }
    QString written =
        QStringLiteral("%1://").arg(address->kind == net::ProxyAddress::Kind::Https    ? "https"
                                    : address->kind == net::ProxyAddress::Kind::Socks5 ? "socks5h"
                                                                                       : "http");
    QString without_password = written;
    if (!address->user.isEmpty()) {
        without_password +=
            QString::fromLatin1(QUrl::toPercentEncoding(address->user)) + QLatin1Char('@');
    }
    if (!address->user.isEmpty()) {
        written += QString::fromLatin1(QUrl::toPercentEncoding(address->user));
        if (!address->password.isEmpty()) {
            written +=
                QLatin1Char(':') + QString::fromLatin1(QUrl::toPercentEncoding(address->password));
        }
        written += QLatin1Char('@');
    }
    written += address->host_port();
    without_password += address->host_port();
    const std::optional<net::ProxyAddress> again = net::parse_proxy_address(written);
    FUZZ_CHECK(again.has_value(), "an address written out is refused");
    FUZZ_CHECK(*again == *address, "an address written out reads otherwise");
    // What is kept of a proxy never depends on its password (its characters may still appear
    // where the user name or the host shows them).
    FUZZ_CHECK(net::proxy_text_to_keep(written) == net::proxy_text_to_keep(without_password),
               "a kept proxy text that depends on the password");
}

void check_rate(const QString& text) {
    const std::optional<std::int64_t> rate = net::parse_rate_text(text);
    if (!rate) {
        return;
    }
    FUZZ_CHECK(*rate == 0 || (*rate >= 1024 && *rate <= 1000000000000000LL),
               "a rate out of bounds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = fuzz::text_of(data, size);
    check_proxy(text);
    check_rate(text);
    return 0;
}
