#!/bin/sh
# Android.bp checked on the host: bpfmt finds no syntax error and no
# formatting difference; Debian's mini-soong turns it into a Makefile whose
# sources are exactly the ones CMake builds; that Makefile builds a library
# that exports exactly what the CMake-built one does.
# Usage: test_android_bp.sh SOURCE_DIR CMAKE_LIBRARY HOST_PROPERTIES_LIBRARY SOURCE...
set -u
src=$1 cmake_lib=$2 props_lib=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() {
  if eval "$2"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1"; fi
}

check "bpfmt: no syntax error and no formatting difference" \
  '[ -z "$(bpfmt -d "$src/Android.bp" 2>&1)" ]'

ln -s "$src/Android.bp" "$src/lib" "$src/include" "$work/"
(cd "$work" && mini-soong > Makefile.soong 2>mini-soong.err)
check "mini-soong converts Android.bp" '[ -s "$work/Makefile.soong" ]'
bp_sources=$(sed -n 's/^libglintbeacon_SRCS *= *//p' "$work/Makefile.soong" | tr ' ' '\n' | grep . | sort)
cmake_sources=$(for s in "$@"; do echo "lib/$s"; done | sort)
check "Android.bp lists exactly the sources CMake builds" '[ "$bp_sources" = "$cmake_sources" ]'

# libcutils is our host stand-in for the property calls.
ln -s "$props_lib" "$work/libcutils.so"
(cd "$work" && make -f Makefile.soong CXXFLAGS="-std=c++17 -fno-exceptions" \
   CPPFLAGS="-I$src/platform/host/include -I/usr/include/android" \
   LDFLAGS="-L$work -L/usr/lib/$(gcc -print-multiarch)/android" build >make.log 2>&1)
check "the generated Makefile builds the library" '[ -f "$work/libglintbeacon.so.0.0.0" ] || { cat "$work/make.log"; false; }'
exports() { nm -D --defined-only "$1" | awk '{print $3}' | sort; }
check "it exports exactly what the CMake build exports" \
  '[ "$(exports "$work/libglintbeacon.so.0.0.0")" = "$(exports "$cmake_lib")" ]'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
