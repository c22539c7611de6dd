#!/usr/bin/env bash
# Runs heightmap --show on an X server of its own and captures its window:
#   heightmap_show.sh HEIGHTMAP DIR ARGS...
# Prints "written" when the file named in ARGS was complete once the window was up, then the
# program's exit status after a key press; leaves the window's grey levels in DIR/window.pgm.
set -u
program=$1 dir=$2
shift 2
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$dir/display" 2>/dev/null &
server=$!
# Waited for, so that a server still shutting down never takes the next run's display away.
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT
# A loaded machine may take seconds to start the server.
for _ in $(seq 3000); do [ -s "$dir/display" ] && break; sleep 0.01; done
export DISPLAY=":$(head -n 1 "$dir/display")"
"$program" "$@" &
pid=$!
window=$(timeout 30 xdotool search --sync --onlyvisible --name '^heightmap$' | head -n 1)
for arg in "$@"; do
    case $arg in *.png) [ -s "$arg" ] && echo written ;; esac
done
# The window is black until the picture is up. SDL's window has a DirectColor visual whose
# pixels are plain RGB: the dump's visual class (bytes 52..55) is set to TrueColor for xwdtopnm.
for _ in $(seq 100); do
    if xwd -silent -id "$window" >"$dir/window.xwd" 2>/dev/null &&
        printf '\x00\x00\x00\x04' | dd of="$dir/window.xwd" bs=1 seek=52 conv=notrunc status=none &&
        xwdtopnm "$dir/window.xwd" 2>/dev/null | ppmtopgm >"$dir/window.pgm" &&
        [ "$(pamsumm -brief -max "$dir/window.pgm" 2>/dev/null)" != 0 ]; then
        break
    fi
    sleep 0.05
done
xdotool key --window "$window" q
wait "$pid"
echo $?
