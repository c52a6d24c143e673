#!/usr/bin/env bash
# Runs tests/atspi/window_check.py against build/tolvex under a virtual display, with a session
# bus and an accessibility bus of its own:
#   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" tests/atspi/run_window_check.sh build
set -euo pipefail
build="${1:-build}"
here="$(cd "$(dirname "$0")" && pwd)"
config="$(mktemp -d)"
trap 'kill "${app:-}" "${bus:-}" 2>/dev/null || true; rm -rf "$config"' EXIT
mkdir -p "$config/TolvexDownloader"
printf '[General]\nneverShowTourAgainV5=true\n' >"$config/TolvexDownloader/ApplicationTour.conf"
/usr/libexec/at-spi-bus-launcher --launch-immediately &
bus=$!
# The window joins the accessibility bus when it starts: the bus must answer first.
for _ in $(seq 1 100); do
    if dbus-send --session --dest=org.a11y.Bus --print-reply /org/a11y/bus \
        org.a11y.Bus.GetAddress >/dev/null 2>&1; then
        break
    fi
    sleep 0.1
done
export XDG_CONFIG_HOME="$config" XDG_DATA_HOME="$config/data"
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 QT_QPA_PLATFORM=xcb
"$build/tolvex" >"$config/app.log" 2>&1 &
app=$!
# The Debian Python, which has pyatspi (python3-pyatspi).
/usr/bin/python3 "$here/window_check.py" tolvex
