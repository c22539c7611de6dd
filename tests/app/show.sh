#!/usr/bin/env bash
# Runs heightmap --show on an X server of its own and captures its window:
#   show.sh HEIGHTMAP DIR ARGS...
# Prints "written" when the file named in ARGS was complete once the window was up, then the
# program's exit status after a key press; leaves the window's grey levels in DIR/window.pgm.
set -u
program=$1 dir=$2
shift 2
# -noreset: a server resets when its last client leaves (the probe below, say) and refuses the
# clients that come meanwhile.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
server=$!
# Waited for, so that a server still shutting down never takes the next run's display away.
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT
# A loaded machine may take seconds to start the server. Its number is whole once its line
# ends, and the display is up once a client can talk to it; else the server's own log says why.
up=false
for _ in $(seq 3000); do
    if [ "$(wc -l <"$dir/display")" -ge 1 ]; then
        export DISPLAY=":$(head -n 1 "$dir/display")"
        xdotool getdisplaygeometry >/dev/null 2>&1 && up=true && break
    fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.01
done
if ! $up; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
fi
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
