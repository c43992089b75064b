#!/usr/bin/env bash
# Draws the tray icon (an orange tile with a white circular "backup" arrow around a dot) with
# ImageMagick and writes the 120x120 PNG and the multi-size ICO beside this script.
set -euo pipefail
cd "$(dirname "$0")"
png=tray_logo-drk-orange120x120.png
orange='#f97316'
# A white ring, opened between 290 and 20 degrees (clockwise from three o'clock) by a wedge in the
# tile's colour, an arrowhead at the ring's upper end pointing along it, and a dot in the middle.
convert -size 120x120 xc:none \
  -fill "$orange" -stroke none -draw 'roundrectangle 4,4 115,115 26,26' \
  -fill none -stroke white -strokewidth 11 -draw 'circle 60,60 92,60' \
  -fill "$orange" -stroke none -draw 'polygon 60,60 77.1,13.0 98.3,27.9 109.2,51.3 107.0,77.1' \
  -fill white -stroke none -draw 'polygon 86,35 74,17 65,41' \
  -fill white -draw 'circle 60,60 60,49' \
  -define png:exclude-chunks=date,time -strip "PNG32:$png"
# 16-48 px for the notification area at 100-300 % scaling, 256 px for Explorer's large views.
convert "$png" -background none -define icon:auto-resize=256,64,48,40,32,24,20,16 tray_logo.ico
