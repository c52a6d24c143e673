#include "net/proxy.h"

#include <QByteArray>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cstdlib>

namespace net {

namespace {

bool set_reason(QString* reason, const QString& text) {
    if (reason != nullptr) {
        *reason = text;
    }
    return false;
}

bool host_name_char(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') ||
           c == QLatin1Char('.') || c == QLatin1Char('_');
}

bool ipv6_char(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F')) || c == QLatin1Char(':') ||
           c == QLatin1Char('.');
}

QString scheme_text(ProxyAddress::Kind kind) {
    switch (kind) {
        case ProxyAddress::Kind::Https:
            return QStringLiteral("https");
        case ProxyAddress::Kind::Socks5:
            return QStringLiteral("socks5h");
        case ProxyAddress::Kind::Http:
            break;
    }
    return QStringLiteral("http");
}

QString env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? QString::fromLocal8Bit(value) : QString();
}

bool no_proxy_covers(const QString& host, const QString& list) {
    const QString name = host.toLower();
    for (QString entry : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        entry = entry.trimmed().toLower();
        if (entry == QLatin1String("*")) {
            return true;
        }
        while (entry.startsWith(QLatin1Char('.'))) {
            entry.remove(0, 1);
        }
        if (entry.isEmpty()) {
            continue;
        }
        if (name == entry || name.endsWith(QLatin1Char('.') + entry)) {
            return true;
        }
    }
    return false;
}

}  // namespace

QString ProxyAddress::host_port() const {
    const QString shown_host =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shown_host + QLatin1Char(':') + QString::number(port);
}

QString ProxyAddress::shown() const {
    QString text = scheme_text(kind) + QStringLiteral("://");
    if (!user.isEmpty() || !password.isEmpty()) {
        text += QString::fromLatin1(QUrl::toPercentEncoding(user));
        if (!password.isEmpty()) {
            text += QStringLiteral(":***");
        }
        text += QLatin1Char('@');
    }
    return text + host_port();
}

QString ProxyChoice::shown() const {
    switch (mode) {
        case Mode::Direct:
            return QStringLiteral("direct");
        case Mode::Address:
            return QStringLiteral("via ") + address.shown();
        case Mode::Environment:
            break;
    }
    return QStringLiteral("as the environment says");
}

QString ProxyRoutes::describe() const {
    if (api == files) {
        return QStringLiteral("Proxy: all traffic %1.").arg(api.shown());
    }
    return QStringLiteral("Proxy: API %1, files %2.").arg(api.shown(), files.shown());
}

std::optional<ProxyAddress> parse_proxy_address(const QString& text, QString* reason) {
    QString rest = text.trimmed();
    for (const QChar c : rest) {
        if (c.isSpace() || c.unicode() < 0x20 || c.unicode() == 0x7f) {
            set_reason(reason, QStringLiteral("a proxy address has no spaces or control "
                                              "characters"));
            return std::nullopt;
        }
    }
    ProxyAddress address;
    const int scheme_end = rest.indexOf(QStringLiteral("://"));
    if (scheme_end >= 0) {
        const QString scheme = rest.left(scheme_end).toLower();
        if (scheme == QLatin1String("http")) {
            address.kind = ProxyAddress::Kind::Http;
        } else if (scheme == QLatin1String("https")) {
            address.kind = ProxyAddress::Kind::Https;
        } else if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h")) {
            address.kind = ProxyAddress::Kind::Socks5;
        } else {
            set_reason(reason, QStringLiteral("the proxy kind must be http, https, socks5 or "
                                              "socks5h"));
            return std::nullopt;
        }
        rest = rest.mid(scheme_end + 3);
    }
    if (rest.endsWith(QLatin1Char('/'))) {
        rest.chop(1);
    }
    if (rest.contains(QLatin1Char('/')) || rest.contains(QLatin1Char('?')) ||
        rest.contains(QLatin1Char('#'))) {
        set_reason(reason, QStringLiteral("a proxy address has no path"));
        return std::nullopt;
    }
    const int at = rest.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString credentials = rest.left(at);
        rest = rest.mid(at + 1);
        const int colon = credentials.indexOf(QLatin1Char(':'));
        const QString user = colon >= 0 ? credentials.left(colon) : credentials;
        address.user = QUrl::fromPercentEncoding(user.toUtf8());
        if (colon >= 0) {
            address.password = QUrl::fromPercentEncoding(credentials.mid(colon + 1).toUtf8());
        }
        if (address.user.isEmpty()) {
            set_reason(reason, QStringLiteral("the proxy's user name is empty"));
            return std::nullopt;
        }
    }
    QString port_text;
    if (rest.startsWith(QLatin1Char('['))) {
        const int close = rest.indexOf(QLatin1Char(']'));
        if (close < 0) {
            set_reason(reason, QStringLiteral("the proxy's IPv6 address has no closing ']'"));
            return std::nullopt;
        }
        address.host = rest.mid(1, close - 1);
        const QString after = rest.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(QLatin1Char(':'))) {
            set_reason(reason, QStringLiteral("unexpected text after the proxy's address"));
            return std::nullopt;
        }
        port_text = after.mid(1);
        if (address.host.isEmpty() || !address.host.contains(QLatin1Char(':')) ||
            !std::all_of(address.host.begin(), address.host.end(), ipv6_char)) {
            set_reason(reason, QStringLiteral("the proxy's IPv6 address is not valid"));
            return std::nullopt;
        }
    } else {
        const int colon = rest.indexOf(QLatin1Char(':'));
        address.host = colon >= 0 ? rest.left(colon) : rest;
        port_text = colon >= 0 ? rest.mid(colon + 1) : QString();
        if (colon >= 0 && port_text.isEmpty()) {
            port_text = QStringLiteral("x");  // "host:" is a port left out by mistake
        }
        if (address.host.isEmpty() ||
            !std::all_of(address.host.begin(), address.host.end(), host_name_char)) {
            set_reason(reason, address.host.isEmpty()
                                   ? QStringLiteral("the proxy address has no host")
                                   : QStringLiteral("the proxy's host name is not valid"));
            return std::nullopt;
        }
    }
    if (port_text.isEmpty()) {
        address.port = address.kind == ProxyAddress::Kind::Socks5  ? 1080
                       : address.kind == ProxyAddress::Kind::Https ? 443
                                                                   : 80;
    } else {
        bool ok =
            port_text.size() <= 5 && std::all_of(port_text.begin(), port_text.end(), [](QChar c) {
                return c >= QLatin1Char('0') && c <= QLatin1Char('9');
            });
        const int port = ok ? port_text.toInt(&ok) : 0;
        if (!ok || port < 1 || port > 65535) {
            set_reason(reason, QStringLiteral("the proxy's port must be a number from 1 to 65535"));
            return std::nullopt;
        }
        address.port = port;
    }
    address.host = address.host.toLower();
    return address;
}

std::optional<ProxyChoice> parse_proxy_choice(const QString& text, QString* reason) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return ProxyChoice{};
    }
    if (trimmed.compare(QLatin1String("direct"), Qt::CaseInsensitive) == 0 ||
        trimmed.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) {
        return ProxyChoice::direct();
    }
    const std::optional<ProxyAddress> address = parse_proxy_address(trimmed, reason);
    if (!address) {
        return std::nullopt;
    }
    return ProxyChoice::via(*address);
}

std::optional<EnvironmentProxy> environment_proxy_for(const QString& url) {
    const QUrl parsed(url);
    const QString scheme = parsed.scheme().toLower();
    const QString host = parsed.host();
    QString no_proxy = env("no_proxy");
    if (no_proxy.isEmpty()) {
        no_proxy = env("NO_PROXY");
    }
    if (!no_proxy.isEmpty() && no_proxy_covers(host, no_proxy)) {
        return std::nullopt;
    }
    QStringList names;
    if (scheme == QLatin1String("https")) {
        names << QStringLiteral("https_proxy") << QStringLiteral("HTTPS_PROXY");
    } else if (scheme == QLatin1String("http")) {
        names << QStringLiteral("http_proxy");
    }
    names << QStringLiteral("all_proxy") << QStringLiteral("ALL_PROXY");
    for (const QString& name : names) {
        const QString value = env(name.toLatin1().constData());
        if (value.trimmed().isEmpty()) {
            continue;
        }
        EnvironmentProxy found;
        found.variable = name;
        found.value = value;
        found.address = parse_proxy_address(value);
        return found;
    }
    return std::nullopt;
}

QString proxy_text_to_keep(const QString& text) {
    const std::optional<ProxyChoice> choice = parse_proxy_choice(text);
    if (!choice) {
        return QString();
    }
    switch (choice->mode) {
        case ProxyChoice::Mode::Environment:
            return QString();
        case ProxyChoice::Mode::Direct:
            return QStringLiteral("direct");
        case ProxyChoice::Mode::Address:
            break;
    }
    ProxyAddress kept = choice->address;
    kept.password.clear();
    return kept.shown();
}

QString mask_proxy_text(const QString& text) {
    if (text.trimmed().isEmpty()) {
        return QString();
    }
    if (const std::optional<ProxyAddress> address = parse_proxy_address(text)) {
        return address->shown();
    }
    const int scheme_end = text.indexOf(QStringLiteral("://"));
    const QString scheme = scheme_end > 0 ? text.left(scheme_end) : QStringLiteral("http");
    const bool plain_scheme =
        std::all_of(scheme.begin(), scheme.end(), [](QChar c) { return c.isLetterOrNumber(); });
    return (plain_scheme ? scheme : QStringLiteral("?")) + QStringLiteral("://***");
}

}  // namespace net
