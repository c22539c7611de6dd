#!/usr/bin/env bash
# scripts/fresh-check leaves the host as it was, whichever way a run ends: a command that
# passes after writing to the root's /dev, one that fails, and a run killed in the middle.
# Needs root, as fresh-check does: tests/fresh_check_test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "fresh_check_test: $*"; exit 1; }
# Where fresh-check keeps its roots, as it says itself.
cache=$(scripts/fresh-check --where)
[ -n "$cache" ] || fail "fresh-check names no cache folder"
# The host as a run may touch it: mounts within the cache, and the /dev nodes a root binds.
state() {
    awk -v cache="$cache/" 'index($5, cache) == 1 {print $5}' /proc/self/mountinfo | sort
    for node in null zero full random urandom tty; do stat -c "$node %F %t:%T" "/dev/$node"; done
    ls -A /dev/shm
}
# Processes whose command line is exactly the words given.
running() {
    local want=$1 p
    for p in /proc/[0-9]*/cmdline; do
        [ "$( { tr '\0' ' ' <"$p"; } 2>/dev/null)" = "$want " ] && return 0
    done
    return 1
}
before=$(state)

out=$(scripts/fresh-check 'touch /dev/shm/fresh-probe /dev/fresh-probe && test -c /dev/null && test -r /proc/self/status' 'exit 7') &&
    fail "a failing command passed"
grep -q 'touch .*: pass in' <<<"$out" || fail "the passing command: $out"
grep -q 'exit 7: FAIL in' <<<"$out" || fail "the failing command: $out"
grep -qx 'fresh-check: 1 passed, 1 failed' <<<"$out" || fail "no closing line: $out"
[ ! -e /dev/shm/fresh-probe ] && [ ! -e /dev/fresh-probe ] || fail "the root's /dev reached the host's"
[ "$(state)" = "$before" ] || fail "the host's mounts or /dev changed"

# Killed while its command runs: no process and no mount of the run is left anywhere.
setsid scripts/fresh-check 'sleep 271' >/dev/null &
session=$!
for _ in $(seq 100); do running 'sleep 271' && break; sleep 0.1; done
running 'sleep 271' || fail "the command never started"
kill -KILL -- "-$session"
wait "$session" 2>/dev/null || true
for _ in $(seq 50); do running 'sleep 271' || break; sleep 0.1; done
running 'sleep 271' && fail "the command outlived its run"
! grep -qF "$cache/run" /proc/[0-9]*/mountinfo 2>/dev/null || fail "a mount outlived its run"
[ "$(state)" = "$before" ] || fail "the host's mounts or /dev changed after a killed run"
scripts/fresh-check true >/dev/null || fail "a run after a killed one failed"
[ -z "$(find "$cache" -maxdepth 1 -name 'run.*')" ] || fail "a killed run's copy was left behind"
[ -d "$cache/pristine" ] || fail "no pristine root in $cache, where fresh-check says it keeps it"

# --files puts a folder's files in the root, under /root/files.
files=$(mktemp -d)
echo probe >"$files/probe.deb"
out=$(scripts/fresh-check --files "$files" 'grep -qx probe /root/files/probe.deb') || { rm -rf "$files"; fail "--files: $out"; }
rm -rf "$files"

# Started by a relative path from another folder, it finds itself.
rel=$(realpath --relative-to=/tmp "$PWD/scripts/fresh-check")
out=$(cd /tmp && "./$rel" true) || fail "started by a relative path from /tmp: $out"
# An unrelated mount made during a run is not the run's doing.
mkdir -p /tmp/fresh-unrelated
out=$(scripts/fresh-check 'sleep 1' & sleep 0.3 && mount -t tmpfs none /tmp/fresh-unrelated; wait) ||
    { umount /tmp/fresh-unrelated; fail "an unrelated mount failed the run: $out"; }
umount /tmp/fresh-unrelated
rmdir /tmp/fresh-unrelated
echo "fresh_check_test: the host is as it was after a passing, a failing and a killed run"
