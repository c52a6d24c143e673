#!/usr/bin/env bash
# Builds the Debian package of the window and tolvex-cli with CPack and checks it: the desktop
# entry with desktop-file-validate, the AppStream metainfo with appstreamcli, the package with
# lintian (no errors allowed). Usage: scripts/package.sh [build-dir]  (default: build-package)
# The package lands in the build folder as tolvex_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh scripts/packages-package.txt
dir="${1:-build-package}"
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_BUILD_TESTS=OFF \
        -DTOLVEX_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" --target tolvex tolvex-cli tolvex_compressed_docs
rm -f "$dir"/tolvex_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb="$(ls "$dir"/tolvex_*.deb)"
echo "Built $deb"

desktop-file-validate packaging/*.desktop
appstreamcli validate --no-net packaging/*.metainfo.xml
# lintian exits non-zero on errors; warnings are shown but do not fail the check.
lintian --fail-on error --allow-root "$deb"
echo "Package checks passed: $deb"
