#!/usr/bin/env bash
# Runs the Win32 tray shell (balloon_demo.exe) in a Wine virtual desktop, which has a taskbar with a
# notification area, has it show a notification, keeps a screenshot of the balloon and checks that
# the area above the icon changed when the notification came.
#   balloon_screenshot.sh BALLOON_DEMO_EXE OUT.png
set -euo pipefail
demo=$1 shot=$2
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s '-screen 0 1280x800x24' bash "$0" "$@"
fi

fail() { echo "balloon_screenshot: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'touch "$work/quit"; rm -rf "$work"' EXIT
desktop="kelvo-balloon-$$"

# Detached from our pipes, so that ctest does not wait for Wine's background processes.
wine explorer "/desktop=$desktop,900x560" "$(winepath -w "$demo")" "$(winepath -w "$work/go")" \
  "$(winepath -w "$work/quit")" </dev/null >/dev/null 2>&1 &

win=
for _ in $(seq 300); do win=$(xdotool search --name "^$desktop" 2>/dev/null | head -n 1) && [[ -n $win ]] && break; sleep 0.1; done
[[ -n $win ]] || fail "no Wine desktop window"
sleep 4  # the icon is in the notification area
eval "$(xdotool getwindowgeometry --shell "$win")"  # X Y WIDTH HEIGHT
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$work/before.png"
touch "$work/go"
sleep 3
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$shot"
touch "$work/quit"

# The balloon opens above the notification area, at the bottom right of the desktop.
region="300x200+$((WIDTH - 300))+$((HEIGHT - 230))"
changed=$(compare -metric AE -crop "$region" "$work/before.png" "$shot" null: 2>&1 || true)
[[ ${changed%% *} =~ ^[0-9]+$ ]] || fail "cannot compare the screenshots: $changed"
(( ${changed%% *} > 500 )) || fail "no balloon above the notification area ($changed pixels changed)"
sleep 2
xdotool windowkill "$win" 2>/dev/null || true
echo "screenshot of the balloon: $shot"
