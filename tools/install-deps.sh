#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing:
# as root directly, otherwise through sudo. Prints what it runs.
set -eu

packages="cmake g++ make libgtest-dev libgmock-dev android-liblog-dev libcli11-dev nlohmann-json3-dev libinih-dev libeigen3-dev libfuse3-dev fuse3 binutils python3 python3-jsonschema blueprint-tools mini-soong"
for extra in "$@"; do
  packages="$packages $extra"
done

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  run() { echo "+ $*"; "$@"; }
else
  run() { echo "+ sudo $*"; sudo "$@"; }
fi
# Packages named with an architecture (android-liblog-dev:armhf) need it
# enabled first.
for p in $missing; do
  case "$p" in
    *:*)
      arch=${p#*:}
      if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        run dpkg --add-architecture "$arch"
      fi
      ;;
  esac
done
run apt-get update
run env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
