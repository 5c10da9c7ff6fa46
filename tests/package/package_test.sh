#!/bin/bash
# Installs the built library (into a prefix, or as Debian packages unpacked into
# a scratch root) and builds hosts against the installed files only: one with
# pkg-config, one with find_package(Tarvik). Each host must run and pass.
#   package_test.sh install|deb BUILD_DIR
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "package test: $*" >&2; exit 1; }

case $mode in
install)
    cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
    prefix=$scratch/prefix
    ;;
deb)
    command -v dpkg-deb >/dev/null || { echo "dpkg-deb not found: skipped"; exit 77; }
    (cd "$build" && cpack -G DEB -B "$scratch/debs" >/dev/null) || fail "cpack failed"
    for pkg in libtarvik0 libtarvik-dev tarvik; do
        deb=$(find "$scratch/debs" -maxdepth 1 -name "${pkg}_*.deb" | head -1)
        [ -n "$deb" ] || fail "no $pkg package built"
        dpkg-deb -x "$deb" "$scratch/root"
        depends=$(dpkg-deb -f "$deb" Depends)
        case $pkg in
        libtarvik0) [[ $depends == *libc6* ]] || fail "$pkg declares no dependencies ($depends)" ;;
        *) [[ $depends == *"libtarvik0 (= "* ]] || fail "$pkg does not depend on libtarvik0 ($depends)" ;;
        esac
    done
    prefix=$scratch/root/usr
    [ -n "$(find "$prefix" -name libtarvik.so -type l)" ] || fail "no development link libtarvik.so"
    ;;
*) fail "unknown mode $mode" ;;
esac

lib=$(find "$prefix" -name libtarvik.so.0 | head -1)
[ -n "$lib" ] || fail "libtarvik.so.0 not installed"
soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libtarvik.so.0 ] || fail "soname is '$soname'"
[ -x "$prefix/bin/tarvik" ] || fail "tool not installed"
[ -n "$(find "$prefix/share/man/man1" -name "tarvik.1*" 2>/dev/null)" ] || fail "man page not installed"
libdir=$(dirname "$lib")

# pkg-config: one line of flags.
pc=$(dirname "$(find "$prefix" -name tarvik.pc | head -1)")
flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs tarvik) || fail "pkg-config does not know tarvik"
cc -std=c99 -Wall -Wextra -Werror -D_DEFAULT_SOURCE -o "$scratch/host_pc" "$here/host.c" $flags -lm
LD_LIBRARY_PATH=$libdir "$scratch/host_pc" || fail "pkg-config host failed"

# CMake: one find_package line.
cmake -S "$here/cmake_host" -B "$scratch/cmake_host" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
    fail "find_package(Tarvik) failed"
cmake --build "$scratch/cmake_host" >/dev/null || fail "CMake host did not build"
LD_LIBRARY_PATH=$libdir "$scratch/cmake_host/host" || fail "CMake host failed"

# The installed tool finds the installed library.
LD_LIBRARY_PATH=$libdir "$prefix/bin/tarvik" version | grep -q "^tarvik " || fail "installed tool does not run"
echo "package test ($mode): ok"
