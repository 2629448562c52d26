#!/usr/bin/env bash
# Installs a build of the kit into a temporary prefix and uses it as a host would: checks
# the laid-out tree and that the library shows exactly the functions its headers declare, then
# builds host.c against it twice (with pkg-config, and with find_package from consumer/) and
# runs both against a local clip: each must get a frame; and plain_names_host.c, whose own
# globals the library must leave alone.
# Usage: install_test.sh <build dir> <sanitizer: "", address or thread>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
sanitize=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

for f in include/ks_common.h include/ks_player.h include/ks_client.h include/ks_publisher.h \
         include/ks_renderer.h lib/libkestrova.so.0.1 bin/strobin lib/pkgconfig/kestrova.pc \
         lib/cmake/kestrova/kestrovaConfig.cmake lib/cmake/kestrova/kestrovaConfigVersion.cmake; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
[ "$(readlink "$prefix/lib/libkestrova.so")" = libkestrova.so.0 ] || fail "libkestrova.so does not link to libkestrova.so.0"
[ "$(readlink "$prefix/lib/libkestrova.so.0")" = libkestrova.so.0.1 ] || fail "libkestrova.so.0 does not link to libkestrova.so.0.1"
soname=$(objdump -p "$prefix/lib/libkestrova.so.0.1" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libkestrova.so.0 ] || fail "SONAME is '$soname'"
# The installed program finds the installed library by itself.
loaded=$(ldd "$prefix/bin/strobin" | awk '$1 == "libkestrova.so.0" { print $3 }')
[ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$prefix/lib/libkestrova.so.0.1" ] ||
  fail "strobin loads '$loaded', not the installed library"
# What the kit links inside stays out of what a host is told to use.
interface=$(grep -h -E '^ *INTERFACE_' "$prefix"/lib/cmake/kestrova/kestrovaTargets*.cmake)
[ "$interface" = '  INTERFACE_INCLUDE_DIRECTORIES "${_IMPORT_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES "Threads::Threads"' ] || fail "the imported target asks hosts for: $interface"

# The library shows the C functions that the installed headers declare, all of them and nothing
# else: no class, template or global of the kit's, no test seam, no name of the linker's, and
# it asks the host for no name of the kit's own.
lib=$prefix/lib/libkestrova.so.0.1
echo '#include <ks_common.h>
#include <ks_player.h>
#include <ks_client.h>
#include <ks_publisher.h>
#include <ks_renderer.h>' >"$work/declared.c"
cc -std=c11 -fsyntax-only -I"$prefix/include" -aux-info "$work/declared.txt" "$work/declared.c"
# -aux-info writes one line per declaration: "/* <file>:<line>:<flags> */ <prototype>;".
grep -F "/* $prefix/include/" "$work/declared.txt" | sed -E 's/^.*[ *]([A-Za-z_][A-Za-z0-9_]*) \(.*$/\1/' |
  sort -u >"$work/declared.names"
nm -D --defined-only "$lib" | awk '{ print $NF }' | sort -u >"$work/exported.names"
[ -s "$work/declared.names" ] || fail "no function declared in the installed headers"
unexpected=$(comm -13 "$work/declared.names" "$work/exported.names")
missing=$(comm -23 "$work/declared.names" "$work/exported.names")
[ -z "$unexpected" ] || fail "the library exports names its headers do not declare: $(echo $unexpected | head -c 2000)"
[ -z "$missing" ] || fail "the library does not export declared functions: $(echo $missing)"
asked=$(nm -D --undefined-only "$lib" | awk '{ print $NF }' | grep -E '^(ks_|_ZN?[0-9]*ks)' || true)
[ -z "$asked" ] || fail "the library asks its host for: $(echo $asked)"
echo "the library exports the $(wc -l <"$work/exported.names") functions its headers declare, nothing else"

# Test pictures as a camera recording would hold them (H.264 in ".mov").
clip=$work/clip.mov
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 3 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p -bf 0 "$clip"
url="file://$clip"

flags=()
case "$sanitize" in
  address) flags=(-fsanitize=address,undefined) ;;
  thread) flags=(-fsanitize=thread) ;;
esac

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cflags=$(pkg-config --cflags kestrova)
libs=$(pkg-config --libs kestrova)
for word in $cflags; do
  [ "$(readlink -f "${word#-I}")" = "$prefix/include" ] || fail "pkg-config --cflags gives '$cflags'"
done
for word in $libs; do
  case "$word" in
    -lkestrova) ;;
    -L*) [ "$(readlink -f "${word#-L}")" = "$prefix/lib" ] || fail "pkg-config --libs gives '$libs'" ;;
    *) fail "pkg-config --libs gives '$libs'" ;;
  esac
done
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror "${flags[@]}" "$here/host.c" $cflags $libs -Wl,-rpath,"$prefix/lib" \
  -o "$work/host-pkg-config"
# A host's run: its last line (the kit may print before it) must name the clip's size.
run_host() {
  local out
  out=$("$1" "$url") || { echo "$out"; fail "$1 got no frame"; }
  out=$(tail -n 1 <<<"$out")
  [[ "$out" == *" frames, the first 320x240" ]] || fail "$1 printed '$out'"
  echo "$2 host: $out"
}
run_host "$work/host-pkg-config" pkg-config

# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror -fno-toplevel-reorder "${flags[@]}" "$here/plain_names_host.c" $cflags $libs \
  -Wl,-rpath,"$prefix/lib" -o "$work/plain-names-host"
out=$("$work/plain-names-host") || fail "a host's own globals changed when the library loaded: $out"
echo "plain names host: $out"

cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="-std=c11 -Wall -Wextra -Werror ${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" \
  >"$work/consumer.log" || { cat "$work/consumer.log"; fail "the host project does not configure"; }
cmake --build "$work/consumer" >>"$work/consumer.log" || { cat "$work/consumer.log"; fail "the host project does not build"; }
run_host "$work/consumer/host" find_package
