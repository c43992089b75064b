#!/usr/bin/env bash
# Runs the built kelvo-tray.exe in a Wine virtual desktop (which has a taskbar with a notification
# area), right-clicks its icon with the real pointer, keeps a screenshot of the open menu, then
# clicks Quit and checks that the tray ended with 0.
#   tray_screenshot.sh KELVO_TRAY_EXE TRAY_LAUNCHER_EXE OUT.png
set -euo pipefail
tray=$1 launcher=$2 shot=$3
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s '-screen 0 1280x800x24' bash "$0" "$@"
fi

fail() { echo "tray_screenshot: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/conf"
# Enrolled, so no browser is opened; the status line then shows the service's state.
cat >"$work/data/conf/agent.conf" <<'EOF'
api_base_url: ""
device_id: 0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c
install_id: 6f1c2f52-4a43-4d8e-9a7e-0d6c1d2b7a10
device_name: screenshot-pc
agent_id: "17"
agent_token: screenshot-token
EOF
data=$(winepath -w "$work/data")
desktop="kelvo-shot-$$"
log="$work/data/KelvoBackup/logs/tray.log"

# Detached from our pipes, so that ctest does not wait for Wine's background processes.
wine explorer "/desktop=$desktop,900x560" "$(winepath -w "$launcher")" "$(winepath -w "$work/exit")" "$data" \
  "$(winepath -w "$tray")" --config "$data\\conf\\agent.conf" </dev/null >/dev/null 2>&1 &

for _ in $(seq 600); do grep -q 'onReady: enrolled=true' "$log" 2>/dev/null && break; sleep 0.1; done
grep -q 'onReady: enrolled=true' "$log" 2>/dev/null || fail "the tray never got ready"
win=$(xdotool search --name "^$desktop" | head -n 1)
[[ -n $win ]] || fail "no Wine desktop window"
eval "$(xdotool getwindowgeometry --shell "$win")"  # X Y WIDTH HEIGHT
# The notification area sits at the right end of the taskbar along the desktop's bottom edge.
icon_x=$((X + WIDTH - 11)) icon_y=$((Y + HEIGHT - 10))
sleep 4  # the first status refresh comes 3 seconds after start

import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$work/before.png"
xdotool mousemove "$icon_x" "$icon_y" click 3
sleep 2
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$shot"

# The menu pops up above and to the left of the pointer, Quit at its bottom.
quit_x=$((icon_x - 60 - X)) quit_y=$((icon_y - 12 - Y))
before=$(convert "$work/before.png" -format "%[pixel:p{$quit_x,$quit_y}]" info:)
after=$(convert "$shot" -format "%[pixel:p{$quit_x,$quit_y}]" info:)
[[ $before != "$after" ]] || fail "no menu where it should have opened (pixel $before)"

xdotool mousemove $((icon_x - 60)) $((icon_y - 12)) click 1
for _ in $(seq 300); do [[ -s $work/exit ]] && break; sleep 0.1; done
[[ -s $work/exit ]] || fail "the tray did not end after Quit"
code=$(tr -d '\r\n' <"$work/exit")
# The virtual desktop outlives the programs in it: close its window, which ends its explorer.
xdotool windowkill "$win" 2>/dev/null || true
[[ $code == 0 ]] || fail "the tray ended with $code"
echo "screenshot of the open menu: $shot"
