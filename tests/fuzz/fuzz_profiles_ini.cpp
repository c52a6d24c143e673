// Firefox's profiles.ini as found in a profile root: every profile read has an absolute path
// (relative ones under the root), and so has every installation's default.

#include "fuzz_support.h"

#include "site/browser_cookies.h"

#include <QDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString root = QStringLiteral("/home/u/.mozilla/firefox");
    const FirefoxProfilesIni ini = parse_firefox_profiles_ini(fuzz::bytes_of(data, size), root);
    for (const FirefoxProfileEntry& entry : ini.profiles) {
        FUZZ_CHECK(!entry.path.isEmpty(), "a profile without a path");
        FUZZ_CHECK(QDir::isAbsolutePath(entry.path), "a profile path that is not absolute");
    }
    for (const QString& path : ini.install_defaults) {
        FUZZ_CHECK(QDir::isAbsolutePath(path), "an install default that is not absolute");
    }
    (void)parse_browser_cookie_source(fuzz::text_of(data, size));
    return 0;
}
