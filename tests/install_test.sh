#!/usr/bin/env bash
# Installs a build into a fresh prefix, checks what is there, and builds the example
# consumer against it through find_package and through pkg-config, and once more with the
# project's sources taken in by add_subdirectory, each with the build's own compiler and
# flags: install_test.sh BUILD_DIR SOURCE_DIR CXX CXXFLAGS LDFLAGS
# With LIBDIR set (Debian's lib/x86_64-linux-gnu, say), the sources are configured and built
# once more with that library folder, and that build is the one installed.
set -euo pipefail
build=$1 source=$2 cxx=$3 cxxflags=$4 ldflags=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
libdir=lib
if [ -n "${LIBDIR:-}" ]; then
    libdir=$LIBDIR
    build=$work/build
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_INSTALL_LIBDIR="$libdir" -DMAPS_TESTS=OFF -DMAPS_BENCH=OFF \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
    cmake --build "$build" >/dev/null
fi
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/octavize bin/smoothmap bin/curvetab bin/heightmap share/man/man1/heightmap.1.gz share/man/man1/octavize.1.gz \
    share/man/man1/smoothmap.1.gz share/man/man1/curvetab.1.gz share/doc/heightmaps/copyright \
    "$libdir"/libarray2d.a "$libdir"/libheightmaps.a "$libdir"/libheightmaps-engine.a include/heightmaps/engine.h \
    "$libdir"/heightmaps/objects/cosmap.o "$libdir"/heightmaps/objects/ortho-interp.o \
    "$libdir"/heightmaps/objects/main.o share/doc/heightmaps/README.md share/doc/heightmaps-demos/copyright \
    include/heightmaps/array2d.h include/heightmaps/cosmap.h include/heightmaps/ortho-interp.h \
    include/heightmaps/genmap.h include/heightmaps/octave.h include/heightmaps/drawmap.h \
    "$libdir"/cmake/heightmaps/heightmapsConfig.cmake "$libdir"/pkgconfig/heightmaps.pc \
    "$libdir"/pkgconfig/heightmaps-display.pc; do
    [ -f "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done

# The 2 x 2 map 10 20 / 30 41 enlarged twice, each block blending toward its wrapped neighbours.
want=$'10 15 20 15\n20 25 30 25\n30 35 41 35\n20 25 30 25\n8'

cmake -S "$source/examples/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$work/cmake" >/dev/null
got=$("$work/cmake/consumer")
[ "$got" = "$want" ] || { printf 'find_package consumer printed:\n%s\n' "$got"; exit 1; }
# The engine's samples are the installed command's.
engine_want=$("$prefix/bin/heightmap" -q -n 8 -c 2 -s 7 -o - --format r16 | od -An -v -tu2 -w16 | awk '{$1 = $1; print}')
check_engine() {
    got=$("$1")
    [ "$got" = "$engine_want" ] || { printf '%s printed:\n%s\nand heightmap wrote:\n%s\n' "$1" "$got" "$engine_want"; exit 1; }
}
check_engine "$work/cmake/engine_consumer"

# As a subproject: the same target names, and none of the project's tests or benchmarks.
cmake -S "$source/examples/consumer" -B "$work/sub" -G Ninja -DHEIGHTMAPS_SOURCE_DIR="$source" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$work/sub" --target consumer engine_consumer >/dev/null
got=$("$work/sub/consumer")
[ "$got" = "$want" ] || { printf 'add_subdirectory consumer printed:\n%s\n' "$got"; exit 1; }
check_engine "$work/sub/engine_consumer"
for dir in tests bench; do
    [ ! -e "$work/sub/heightmaps/$dir" ] || { echo "the subproject built its $dir"; exit 1; }
done
# ... and installs nothing of its own into the project that took it in.
cmake --install "$work/sub" --prefix "$work/sub-prefix" >/dev/null
if [ -n "$(find "$work/sub-prefix" -type f 2>/dev/null)" ]; then
    echo "the subproject installed its files:"
    find "$work/sub-prefix" -type f
    exit 1
fi

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# The maps and the engine need nothing of SDL; the display adds it.
! pkg-config --print-requires heightmaps | grep -q . || { echo "heightmaps.pc requires $(pkg-config --print-requires heightmaps)"; exit 1; }
pkg-config --print-requires heightmaps-display | grep -q '^sdl' || { echo "heightmaps-display.pc does not require sdl"; exit 1; }
# The folders it names exist.
for dir in "$(pkg-config --variable=includedir heightmaps)" "$(pkg-config --variable=libdir heightmaps)"; do
    [ -d "$dir" ] || { echo "heightmaps.pc names a folder that does not exist: $dir"; exit 1; }
done
# shellcheck disable=SC2046,SC2086 # the flags are lists of words
"$cxx" $cxxflags "$source/examples/consumer/consumer.cpp" $(pkg-config --cflags --libs heightmaps) $ldflags -o "$work/pc-consumer"
got=$("$work/pc-consumer")
[ "$got" = "$want" ] || { printf 'pkg-config consumer printed:\n%s\n' "$got"; exit 1; }
# shellcheck disable=SC2046,SC2086
"$cxx" $cxxflags "$source/examples/consumer/engine_consumer.cpp" $(pkg-config --cflags --libs heightmaps) $ldflags \
    -o "$work/pc-engine-consumer"
check_engine "$work/pc-engine-consumer"
echo "consumer built through find_package, pkg-config and add_subdirectory"
