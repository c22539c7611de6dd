#!/usr/bin/env bash
# A plain configure of the project builds Release, and a build type the user gives is kept:
# configure_test.sh SOURCE_DIR CXX
set -euo pipefail
source=$1 cxx=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build_type() { sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$1/CMakeCache.txt"; }

out=$(cmake -S "$source" -B "$work/plain" -G Ninja -DCMAKE_CXX_COMPILER="$cxx")
grep -q "No build type given: building Release" <<<"$out" || { echo "no word of the default build type"; exit 1; }
[ "$(build_type "$work/plain")" = Release ] || { echo "plain configure: $(build_type "$work/plain")"; exit 1; }
# The optimisation reaches the compiler's command lines.
grep -q -- '-O3' "$work/plain/build.ninja" || { echo "plain configure compiles without -O3"; exit 1; }

cmake -S "$source" -B "$work/debug" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug >/dev/null
[ "$(build_type "$work/debug")" = Debug ] || { echo "given Debug became $(build_type "$work/debug")"; exit 1; }
echo "plain configure builds Release; a given build type is kept"
