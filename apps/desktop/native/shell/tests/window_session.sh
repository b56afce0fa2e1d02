#!/usr/bin/env bash
# Inside the X session of window_test.sh.
set -euo pipefail
probe=$1 morvex=$2 x11_close=$3 x11_drag=$4 out=$5 work=$6 page_dir=$7
x11_type=$8 host=$9 server=${10} x11_click=${11} x11_focus=${12}
fail() { echo "FAIL: $*"; exit 1; }

wait_for_line() {  # FILE PATTERN
  for _ in $(seq 240); do
    grep -q "$2" "$1" 2> /dev/null && return 0
    sleep 0.25
  done
  return 1
}
window_of() {  # the id of the mapped top-level window titled "Morvex"
  for _ in $(seq 240); do
    local id
    id=$(xwininfo -root -children | awk '/"Morvex"/ {print $1; exit}')
    if [ -n "$id" ] && xwininfo -id "$id" | grep -q 'IsViewable'; then echo "$id"; return 0; fi
    sleep 0.25
  done
  return 1
}
close_window() {  # WINDOW PID: closing ends the process with 0
  "$x11_close" "$1"
  set +e
  wait "$2"
  local status=$?
  set -e
  [ "$status" -eq 0 ] || fail "closing the window: status $status"
}
only_the_sentence() {  # OUTPUT WHAT: a refused start's output (standard output and error) is its one line
  printf 'Morvex is already running.\n' | cmp -s - "$1" || fail "$2: the output is not its one sentence: $(cat "$1")"
}
second_start_refused() {  # PROGRAM: another start over the same data directory
  set +e
  "$1" > "$work/second.out" 2>&1
  local status=$?
  set -e
  [ "$status" -eq 1 ] || fail "${1##*/} second start: status $status"
  only_the_sentence "$work/second.out" "${1##*/} second start"
}
focused() {  # WINDOW: waits until the window has the input focus
  for _ in $(seq 120); do
    [ "$("$x11_focus")" = "$1" ] && return 0
    sleep 0.25
  done
  return 1
}
# A second start over the same data directory is refused and brings the
# running window forward (the focus is taken away first to see it come back).
second_start_raises() {  # PROGRAM WINDOW
  "$x11_focus" 0
  second_start_refused "$1"
  focused "$2" || fail "${1##*/} second start: the window did not come forward (focus $("$x11_focus"))"
}
product_titled() {  # WINDOW: the window's title, as a window manager reads it, is "Morvex"
  local name
  name=$(xprop -id "$1" _NET_WM_NAME WM_NAME)
  [ "$(echo "$name" | grep -c '= "Morvex"$')" -eq 2 ] || fail "title: $name"
}
check_window() {  # WINDOW: the one window "Morvex", 1180 by 780, no smaller than 760 by 560
  local geometry count
  count=$(xwininfo -root -children | grep -c '"Morvex": (' || true)
  [ "$count" -eq 1 ] || fail "$count windows titled Morvex"
  geometry=$(xwininfo -id "$1")
  echo "$geometry" | grep -q 'Width: 1180' || fail "width: $geometry"
  echo "$geometry" | grep -q 'Height: 780' || fail "height: $geometry"
  xprop -id "$1" WM_NORMAL_HINTS > "$work/hints"
  grep -q 'minimum size: 760 by 560' "$work/hints" || fail "minimum size hint: $(cat "$work/hints")"
  if grep -q 'maximum size' "$work/hints"; then fail "a maximum size is set"; fi
  xprop -id "$1" _NET_WM_ICON | grep -q 'Icon (32 x 32)' || fail "no 32 by 32 window icon"
}
page_shown() {  # SHOT: waits until the fixture page's background fills the window
  for _ in $(seq 120); do
    import -window root "$1"
    [ "$(convert "$1" -format '%[hex:p{40,40}]' info:)" = "0F1115" ] && return 0
    sleep 0.5
  done
  return 1
}

# ----- the shell with the fixture page -----------------------------------------
export XDG_DATA_HOME="$work/data"
app_dir="$XDG_DATA_HOME/app.morvex.desktop"
MORVEX_PROBE_DROP="$work/dropped.html" "$probe" > "$work/probe.out" 2> "$work/probe.err" &
pid=$!
wait_for_line "$work/probe.out" '"stage":"after_navigation"' || { cat "$work/probe.err"; fail "the page did not report"; }
win=$(window_of) || fail "no window titled Morvex"
check_window "$win"
page_shown "$out/fixture-page.png" || fail "the page is not shown"

# A file dragged from another window and dropped on the page: the page gets
# its path, the window stays on the app.
"$x11_drag" "$work/dropped.html" 600 400
wait_for_line "$work/probe.out" '"stage":"dropped"' || fail "the drop did not reach the page"
import -window root "$out/after-drop.png"

# The confirmation box and the save dialog show the page's text as it is;
# the save dialog offers only the last component of the suggested path.
other_window() {  # TITLE: a mapped window with that title other than the main one
  for _ in $(seq 120); do
    local id
    id=$(xwininfo -root -children | awk -v t="\"$1\":" -v main="$win" '$0 ~ t && $1 != main {print $1; exit}')
    if [ -n "$id" ] && xwininfo -id "$id" | grep -q 'IsViewable'; then echo "$id"; return 0; fi
    sleep 0.25
  done
  return 1
}
box=$(other_window "Morvex") || fail "no confirmation box"
sleep 0.5
import -window root "$out/confirm-box.png"
"$x11_close" "$box"
wait_for_line "$work/probe.out" '"stage":"confirm"' || fail "the confirmation box did not answer"
chooser=$(other_window "Save <i>as</i>") || fail "no save dialog"
sleep 0.5
import -window root "$out/save-dialog.png"
"$x11_close" "$chooser"
wait_for_line "$work/probe.out" '"stage":"save"' || fail "the save dialog did not answer"

# The page's own prompts and confirmations come in the program's boxes, with
# the page's text: the typed text, the preset text, nothing for a closed box,
# true for OK.
box=$(other_window "Morvex") || fail "no prompt box"
product_titled "$box"
sleep 0.5
import -window root "$out/prompt-box.png"
"$x11_type" "$box" "notes"
wait_for_line "$work/probe.out" '"stage":"prompt"' || fail "the prompt box did not answer"
box=$(other_window "Morvex") || fail "no second prompt box"
"$x11_type" "$box" ""
wait_for_line "$work/probe.out" '"stage":"prompt_preset"' || fail "the second prompt box did not answer"
box=$(other_window "Morvex") || fail "no third prompt box"
"$x11_close" "$box"
wait_for_line "$work/probe.out" '"stage":"prompt_closed"' || fail "the closed prompt box did not answer"
box=$(other_window "Morvex") || fail "no frame confirmation box"
product_titled "$box"
sleep 0.5
import -window root "$out/frame-confirm-box.png"
"$x11_type" "$box" ""
wait_for_line "$work/probe.out" '"stage":"frame_confirm"' || fail "the frame confirmation box did not answer"

second_start_raises "$probe" "$win"
# Without a session bus the second start says so in a box of its own, and
# ends once it is closed.
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$probe" > "$work/second.out" 2>&1 &
second=$!
box=$(other_window "Morvex") || fail "no box for the second start without a bus"
product_titled "$box"
sleep 0.5
import -window root "$out/already-running-box.png"
"$x11_type" "$box" ""
set +e
wait "$second"
status=$?
set -e
[ "$status" -eq 1 ] || fail "second start without a bus: status $status"
only_the_sentence "$work/second.out" "second start without a bus"

close_window "$win" "$pid"
[ ! -e "$app_dir/profile" ] || fail "a profile directory was created"
grep -q '^FINAL-URI morvex://app/index.html$' "$work/probe.out" || fail "the window left the app"

python3 - "$work/probe.out" "$work/dropped.html" <<'PY'
import json, sys
reports = {}
for line in open(sys.argv[1]):
    if line.startswith("FIXTURE-REPORT "):
        r = json.loads(line[len("FIXTURE-REPORT "):])
        reports[r["stage"]] = r
checks = reports["checks"]["results"]
expect = {
    "internals": True,
    "status": {"ok": {"account": None, "profile_exists": False, "unlocked": False}},
    "window_close": {"error": "Command plugin:window|close not allowed by ACL"},
    "image_from_path": {"error": "Command plugin:image|from_path not allowed by ACL"},
    "Ovra": {"error": "Command Ovra not found"},
    "unknown": {"error": "unknown command xyz"},
    "ovra_no_cmd": {"error": "invalid args `cmd` for command `ovra`: expected a string"},
    "protect_on": {"ok": None},
    "protect_off": {"ok": None},
    "protect_bad": {"error": "invalid args `on` for command `screen_protect`: expected a boolean"},
    "prototype_frozen": True,
    # "sync" is held 2 s: the unknown command answers first, each exactly once.
    "answer_order": [["xyz", {"error": "unknown command xyz"}], ["sync", {"ok": {"new": 0}}]],
}
bad = [k for k, v in expect.items() if checks.get(k) != v]
if "error" not in checks.get("blocked_fetch", {}):
    bad.append("blocked_fetch")
# The header policy refused the development bridge's origin.
v = reports["checks"]["violations"]
if not any(x["directive"] == "connect-src" and "1430" in x["blocked"] and "sha256-" in x["policy"] for x in v):
    bad.append("violations")
if checks.get("listen", {}).get("ok") is None:
    bad.append("listen")
drop = reports["dropped"]
if drop["results"].get("dropped") != [sys.argv[2]] or drop["href"] != "morvex://app/index.html":
    bad.append("dropped")
if reports["confirm"]["results"].get("confirm") is not False:
    bad.append("confirm")
if reports["save"]["results"].get("save") != {"ok": None}:
    bad.append("save")
answers = reports["frame_confirm"]["results"]
for k, v in {"prompt": "notes", "prompt_preset": "inbox", "prompt_closed": None, "frame_confirm": True}.items():
    if k not in answers or answers[k] != v:
        bad.append(k)
after = reports["after_navigation"]
if after["href"] != "morvex://app/index.html" or after["results"]["still_here"] != "morvex://app/index.html":
    bad.append("navigation")
if bad:
    print("FAIL: page checks:", bad, json.dumps(reports, indent=1))
    sys.exit(1)
print("page checks: all", len(expect) + 7, "as expected")
PY

# ----- the program itself, with the built page ------------------------------------
# The built page's light colours (Xvfb's desktop asks for no dark mode): its
# background and the accent of its primary button.
page_colour() {  # NAME: the light value of --NAME in the built stylesheet's first :root rule, as RRGGBB
  local v             # (written "#rgb", "#rrggbb" or "light-dark(#light, #dark)")
  v=$(cat "$page_dir"/assets/*.css | grep -o ':root{[^}]*}' | head -n 1 |
    sed -n 's/.*--'"$1"': *\(light-dark( *\)\{0,1\}#\([0-9a-fA-F]\{3,6\}\)[;},].*/\2/p' | tr 'a-f' 'A-F')
  [ "${#v}" -eq 3 ] && v="${v:0:1}${v:0:1}${v:1:1}${v:1:1}${v:2:1}${v:2:1}"
  echo "$v"
}
bg=$(page_colour bg) accent=$(page_colour accent) surface=$(page_colour surface) sidebar=$(page_colour sidebar)
for c in "$bg" "$accent" "$surface" "$sidebar"; do
  [ "${#c}" -eq 6 ] || fail "the built page's colours were not found"
done
pixel() { convert "$1" -format "%[hex:p{$2}]" info:; }  # SHOT X,Y
colour_count() {  # SHOT RRGGBB: how many pixels have exactly that colour
  convert "$1" -fill black +opaque "#$2" -fill white -opaque "#$2" -format '%[fx:round(mean*w*h)]' info:
}
page_background() {  # WINDOW SHOT: waits until the page's background shows at (40,40)
  for _ in $(seq 120); do
    import -window "$1" "$2"
    [ "$(pixel "$2" 40,40)" = "$bg" ] && return 0
    sleep 0.5
  done
  return 1
}
built_page_shown() {  # WINDOW SHOT: the page's background and a primary button
  for _ in $(seq 60); do
    page_background "$1" "$2" && [ "$(colour_count "$2" "$accent")" -gt 2000 ] && return 0
    sleep 0.5
  done
  return 1
}
unlock_shown() {  # WINDOW SHOT: a card on the background with no enabled primary button
  for _ in $(seq 120); do
    if page_background "$1" "$2" && [ "$(colour_count "$2" "$surface")" -gt 50000 ] &&
      [ "$(colour_count "$2" "$accent")" -lt 2000 ]; then
      return 0
    fi
    sleep 0.5
  done
  return 1
}
main_shell_shown() {  # WINDOW SHOT: the main shell's sidebar
  for _ in $(seq 120); do
    import -window "$1" "$2"
    [ "$(colour_count "$2" "$sidebar")" -gt 100000 ] && return 0
    sleep 0.5
  done
  return 1
}
export XDG_DATA_HOME="$work/data2"
"$morvex" > "$work/morvex.out" 2> "$work/morvex.err" &
pid=$!
win=$(window_of) || { cat "$work/morvex.err"; fail "morvex: no window"; }
built_page_shown "$win" "$out/morvex-welcome.png" || { cat "$work/morvex.err"; fail "morvex: the page is not shown"; }
check_window "$win"
close_window "$win" "$pid"
[ ! -e "$XDG_DATA_HOME/app.morvex.desktop/profile" ] || fail "morvex created a profile directory"

# ----- two starts at once ---------------------------------------------------------
# Two starts over a fresh data directory at the same moment, a few times:
# one runs, the other is refused with its one sentence and nothing more
# (having brought the running window forward, or in its box when it asked
# before the running one was on the bus). Either way the running start is
# then the one registered on the bus, and a later start brings its window
# forward.
bus_name_of() {  # DATA_DIR: the name a start over DATA_DIR registers on the session bus
  printf 'app.morvex.desktop.d%x_i%x' "$(stat -c %d "$1")" "$(stat -c %i "$1")"
}
bus_owner_pid() {  # NAME: the process that owns NAME on the session bus (nothing when none does)
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" 2> /dev/null |
    sed -n 's/^(uint32 \([0-9]*\),)$/\1/p' || true
}
refused_box() {  # a mapped window titled "Morvex" other than a main window (1180 wide)
  local id
  for id in $(xwininfo -root -children | awk '/"Morvex": \(/ {print $1}'); do
    xwininfo -id "$id" | grep -q 'IsViewable' || continue
    xwininfo -id "$id" | grep -q 'Width: 1180' && continue
    echo "$id"
    return 0
  done
  return 1
}
two_starts_at_once() {  # ROUND
  local run="$work/race$1" refused="" running="" box k
  export XDG_DATA_HOME="$run"
  mkdir -p "$run"
  for k in a b; do
    (
      set +e
      "$morvex" > "$run/$k.out" 2>&1
      echo $? > "$run/$k.status"
    ) &
    eval "pid_$k=\$!"
  done
  for _ in $(seq 240); do
    if [ -e "$run/a.status" ]; then refused=a running=b; break; fi
    if [ -e "$run/b.status" ]; then refused=b running=a; break; fi
    if box=$(refused_box); then "$x11_type" "$box" ""; fi
    sleep 0.25
  done
  [ -n "$refused" ] || fail "round $1: neither start was refused"
  [ "$(cat "$run/$refused.status")" -eq 1 ] || fail "round $1: the refused start's status $(cat "$run/$refused.status")"
  only_the_sentence "$run/$refused.out" "round $1: the refused start"
  win=$(window_of) || fail "round $1: no window"
  local window_pid owner_pid
  window_pid=$(xprop -id "$win" _NET_WM_PID | sed -n 's/.* = \([0-9]*\)$/\1/p')
  owner_pid=$(bus_owner_pid "$(bus_name_of "$run/app.morvex.desktop")")
  [ -n "$owner_pid" ] || fail "round $1: no start is registered on the bus"
  [ "$owner_pid" = "$window_pid" ] || fail "round $1: the bus name is owned by $owner_pid, the window is $window_pid's"
  second_start_raises "$morvex" "$win"
  "$x11_close" "$win"
  eval "wait \$pid_$running"
  [ "$(cat "$run/$running.status")" -eq 0 ] || fail "round $1: the running start ended with $(cat "$run/$running.status")"
}
for round in 1 2 3; do
  two_starts_at_once "$round"
done

# ----- the program over an existing profile ---------------------------------------
# An account made through the bridge host against the local account server;
# the program opens on the unlock screen, a second start is refused before
# it touches anything, and the typed passphrase unlocks the profile.
export XDG_DATA_HOME="$work/data3"
profile="$XDG_DATA_HOME/app.morvex.desktop/profile"
"$server" --data "$work/server" --port 0 > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
trap 'kill "$server_pid" 2> /dev/null || true' EXIT
wait_for_line "$work/server.out" '^[0-9]' || fail "the account server did not start"
port=$(head -n 1 "$work/server.out")
passphrase="correct horse battery staple"
printf '{"cmd":"create_account","args":{"passphrase":"%s","server":"http://127.0.0.1:%s","username":"alice","password":"password-alice","device_name":"alice laptop"}}\n' \
  "$passphrase" "$port" | "$host" --profile "$profile" --light-keys > "$work/create.out"
grep -q '^{"ok":{"account":' "$work/create.out" || fail "no account: $(cut -c1-200 "$work/create.out")"
# A bridge host kept up over a pipe; it answers each request on a worker
# thread of its own, so each waits for the one before to be answered.
host_up() {  # PROFILE NAME
  rm -f "$work/$2.in" "$work/$2.out"
  mkfifo "$work/$2.in"
  "$host" --profile "$1" --light-keys < "$work/$2.in" > "$work/$2.out" 2> "$work/$2.err" &
  host_pid=$!
  exec 7> "$work/$2.in"
  host_name=$2
}
host_asks() {  # REQUEST: prints its answer line
  local before
  before=$(wc -l < "$work/$host_name.out")
  printf '%s\n' "$1" >&7
  for _ in $(seq 240); do
    [ "$(wc -l < "$work/$host_name.out")" -gt "$before" ] && { tail -n 1 "$work/$host_name.out"; return 0; }
    sleep 0.25
  done
  echo "no answer"
}
host_ok() {  # REQUEST: its answer must be ok
  local a
  a=$(host_asks "$1")
  case "$a" in '{"ok"'*) echo "$a" ;; *) fail "$host_name: $(echo "$a" | cut -c1-200)" ;; esac
}
host_down() {
  exec 7>&-
  wait "$host_pid" || fail "$host_name's host failed: $(cat "$work/$host_name.err")"
}
unlock_request="{\"cmd\":\"unlock\",\"args\":{\"passphrase\":\"$passphrase\"}}"
# A second account, bob, who knows alice; alice knows bob and has a
# conversation with him.
account_id() { grep -o '"account_id":"[^"]*"' | head -n 1 | cut -d'"' -f4; }
alice_id=$(account_id < "$work/create.out")
host_up "$work/bob" bob
bob_id=$(host_ok "{\"cmd\":\"create_account\",\"args\":{\"passphrase\":\"$passphrase\",\"server\":\"http://127.0.0.1:$port\",\"username\":\"bob\",\"password\":\"password-bob\",\"device_name\":\"bob laptop\"}}" | account_id)
host_ok '{"cmd":"add_contact","args":{"username":"alice"}}' > /dev/null
host_down
[ -n "$alice_id" ] && [ -n "$bob_id" ] || fail "no account ids"
host_up "$profile" alice
host_ok "$unlock_request" > /dev/null
host_ok '{"cmd":"add_contact","args":{"username":"bob"}}' > /dev/null
host_ok "{\"cmd\":\"start_direct\",\"args\":{\"account_id\":\"$bob_id\"}}" > /dev/null
host_down
profile_sums() { (cd "$profile" && sha256sum -- *); }
profile_sums > "$work/profile.before"

"$morvex" > "$work/morvex3.out" 2> "$work/morvex3.err" &
pid=$!
win=$(window_of) || { cat "$work/morvex3.err"; fail "morvex: no window over the profile"; }
unlock_shown "$win" "$out/morvex-unlock.png" || fail "morvex: the unlock screen is not shown"
second_start_raises "$morvex" "$win"
profile_sums | cmp -s - "$work/profile.before" || fail "the profile changed during the refused start"

"$x11_type" "$win" "$passphrase"
main_shell_shown "$win" "$out/morvex-unlocked.png" || fail "morvex: the profile was not unlocked"

# ----- a call from bob: the window has no WebRTC ----------------------------------
host_up "$work/bob" bob
host_ok "$unlock_request" > /dev/null
# The incoming-call card sits at the top right, 20 px from the edges; its
# Accept button is the last one, 40 px wide, inside the card's 16 px padding,
# halfway down the card.
accept_x=$((1180 - 20 - 16 - 20)) accept_y=69
import -window "$win" "$work/before-call.png"
quiet=$(pixel "$work/before-call.png" "$accept_x,$accept_y")
host_ok "{\"cmd\":\"call_start\",\"args\":{\"peer\":\"$alice_id\",\"sdp\":\"v=0 offer\",\"video\":false}}" > /dev/null
ringing=0
for _ in $(seq 120); do
  import -window "$win" "$out/morvex-incoming-call.png"
  [ "$(pixel "$out/morvex-incoming-call.png" "$accept_x,$accept_y")" != "$quiet" ] && { ringing=1; break; }
  sleep 0.5
done
[ "$ringing" -eq 1 ] || fail "morvex: no incoming call shown"
sleep 0.5
import -window "$win" "$out/morvex-incoming-call.png"
# Accepting needs frame encryption the window can't give: the call is declined.
"$x11_click" "$win" "$accept_x" "$accept_y"
gone=0
for _ in $(seq 60); do
  import -window "$win" "$out/morvex-call-declined.png"
  [ "$(pixel "$out/morvex-call-declined.png" "$accept_x,$accept_y")" = "$quiet" ] && { gone=1; break; }
  sleep 0.5
done
[ "$gone" -eq 1 ] || fail "morvex: the incoming call is still shown"
sleep 0.5
import -window "$win" "$out/morvex-call-declined.png"
ended=0
for _ in $(seq 60); do
  host_ok '{"cmd":"sync","args":{}}' > /dev/null
  [ "$(host_asks '{"cmd":"calls","args":{}}')" = '{"ok":[]}' ] && { ended=1; break; }
  sleep 0.5
done
[ "$ended" -eq 1 ] || fail "bob still sees the call: $(tail -n 1 "$work/bob.out")"
kill -0 "$pid" 2> /dev/null || fail "morvex ended during the call"
host_down

# Bob's conversation: the call buttons are disabled, so a click on one
# starts no call.
"$x11_click" "$win" 83 147
sleep 1
"$x11_click" "$win" 400 90
sleep 1
import -window "$win" "$work/conversation.png"
"$x11_click" "$win" 964 33
sleep 2
import -window root "$out/morvex-call-buttons.png"
# (no call screen covers the conversation)
[ "$(pixel "$out/morvex-call-buttons.png" 700,400)" = "$(pixel "$work/conversation.png" 700,400)" ] ||
  fail "morvex: a click on the disabled call button opened something"
kill -0 "$pid" 2> /dev/null || fail "morvex ended after the call button"
close_window "$win" "$pid"
echo "window tests passed; screenshots in $out"
