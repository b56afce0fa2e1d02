#!/usr/bin/env bash
# The desktop window under Xvfb: the fixture page in the shell with a test
# bridge (its checks, the answer order, the navigation lockdown), the window's
# title and size hints, its own boxes for the page's prompts, a refused
# second start (bringing the window forward over the session bus, or saying
# so in a box without one), closing with status 0; the program `morvex`
# itself with the built page, on a fresh data directory (welcome screen),
# started twice at once a few times (one runs and owns the bus name, the other
# is refused with its one sentence) and over an account's profile (unlock screen, a refused second start bringing
# the window forward, the typed passphrase unlocking it, a second account's
# call declined because the window has no WebRTC); the start without a data
# directory.
#   window_test.sh PROBE MORVEX X11_CLOSE X11_DRAG OUT_DIR PAGE_DIR X11_TYPE BRIDGE_HOST ACCOUNT_SERVER X11_CLICK
#                  X11_FOCUS
# (PAGE_DIR: the built page the program embeds; the bridge host and the local
# account server make an account for the program to unlock)
# Screenshots are left in OUT_DIR.
set -euo pipefail
probe=$1 morvex=$2 x11_close=$3 x11_drag=$4 out=$5 page_dir=$6 x11_type=$7 host=$8 server=$9
x11_click=${10} x11_focus=${11}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export NO_AT_BRIDGE=1
# Xvfb has no GL: WebKit's accelerated compositing would paint nothing.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# In the sanitizer build, GTK's and WebKit's own allocations that live until
# exit are not this program's leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

# The programs export no functions of their own for WebKit's libraries to
# bind to (only the data objects the C library and the sanitizers share).
for program in "$probe" "$morvex"; do
  exported=$(nm -D --defined-only "$program" | awk '$2 ~ /^[TtWwi]$/')
  [ -z "$exported" ] || { echo "FAIL: ${program##*/} exports functions:"; echo "$exported" | head; exit 1; }
done

# Without HOME and XDG_DATA_HOME there is no data directory: one line, a
# failure status, and no display needed.
set +e
env -u HOME -u XDG_DATA_HOME -u DISPLAY "$morvex" > "$work/nohome.out" 2> "$work/nohome.err"
status=$?
set -e
echo "no home: status $status, $(cat "$work/nohome.err")"
[ "$status" -ne 0 ] || { echo "FAIL: started without a data directory"; exit 1; }
grep -q '^app data dir: ' "$work/nohome.err" || { echo "FAIL: no app data dir line"; exit 1; }

# The X session has a session bus of its own: a second start reaches the
# first one over it.
command -v dbus-run-session > /dev/null || { echo "FAIL: dbus-run-session is not installed"; exit 1; }
run_x() { xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$@"; }

printf '<!doctype html><title>dropped</title><script>document.title="dropped"</script>\n' > "$work/dropped.html"
run_x bash "$here/window_session.sh" "$probe" "$morvex" "$x11_close" "$x11_drag" "$out" "$work" "$page_dir" "$x11_type" "$host" "$server" "$x11_click" "$x11_focus"
