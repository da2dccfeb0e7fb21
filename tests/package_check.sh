#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks what each Debian package built by `make package` holds, prints its installed size,
# unpacks the packages into one scratch root with dpkg-deb -x, and builds the outside
# consumer against that root (CMake package and pkg-config, shared libraries).
# usage: package_check.sh PACKAGES_DIR SOURCE_DIR
set -euo pipefail
packages=$1
src=$2
command -v dpkg-deb >/dev/null || { echo "dpkg-deb not found: install the package dpkg" >&2; exit 1; }
command -v readelf >/dev/null || { echo "readelf not found: install the package binutils" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
mapfile -t debs < <(find "$packages" -maxdepth 1 \( -name '*.deb' -o -name '*.ddeb' \) | sort)
[ ${#debs[@]} -gt 0 ] || { echo "no package in $packages (make package)" >&2; exit 1; }

fail() { echo "$1" >&2; exit 1; }
# has DEB REGEX: the package holds a file whose path matches.
has() { grep -Eq "$2" <<<"$(dpkg-deb -c "$1" | awk '{print $6}')"; }
# stripped FILE: no debug information is left in an ELF file.
# Every check reads a command's whole output before grep sees it: under pipefail, `cmd | grep -q`
# fails whenever grep's early exit kills cmd with SIGPIPE, which made a present file look absent.
stripped() { ! grep -q '\.debug_info' <<<"$(readelf -S "$1")"; }

declare -A seen=()
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  seen[$name]=1
  depends=$(dpkg-deb -f "$deb" Depends)
  printf '%-28s %6s KiB installed, %6s KiB .deb; Depends: %s\n' "$name" "$(dpkg-deb -f "$deb" Installed-Size)" \
    "$(($(stat -c %s "$deb") / 1024))" "$depends"
  rm -rf "$work/one" && dpkg-deb -x "$deb" "$work/one"
  case "$name" in
    liborvane0.1 | liborvane-testing0.1)
      [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$name is not Multi-Arch: same"
      control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
      grep -qx './symbols' <<<"$control" || fail "$name has no symbols file"
      grep -q 'ldconfig' <<<"$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers)" || fail "$name does not trigger ldconfig"
      grep -q 'libc6' <<<"$depends" || fail "$name does not depend on libc6"
      libs=$(find "$work/one/usr/lib/$triplet" -name 'liborvane*.so.*' -type f)
      [ -n "$libs" ] || fail "$name has no library in usr/lib/$triplet"
      for lib in $libs; do stripped "$lib" || fail "$name: $(basename "$lib") is not stripped"; done
      ;;
    liborvane-dev)
      for want in "usr/include/orvane/orvane\.h$" "usr/lib/$triplet/liborvane\.so$" \
        "usr/lib/$triplet/pkgconfig/orvane\.pc$" "usr/lib/$triplet/cmake/OrvaneSDK/OrvaneSDKConfig\.cmake$"; do
        has "$deb" "$want" || fail "$name lacks $want"
      done
      ! has "$deb" '\.a$' || fail "$name holds a static archive"
      ;;
    orvane-cli)
      has "$deb" 'usr/bin/orvane$' || fail "$name lacks usr/bin/orvane"
      stripped "$work/one/usr/bin/orvane" || fail "$name: usr/bin/orvane is not stripped"
      echo "  usr/bin/orvane: $(stat -c %s "$work/one/usr/bin/orvane") bytes"
      grep -q 'libc6' <<<"$depends" || fail "$name does not depend on libc6"
      # --uv pam asks the service "orvane", which by default is the system's own authentication.
      has "$deb" 'etc/pam\.d/orvane$' || fail "$name lacks etc/pam.d/orvane"
      grep -q '^@include common-auth' "$work/one/etc/pam.d/orvane" || fail "$name: etc/pam.d/orvane lacks common-auth"
      ;;
    orvane-server)
      has "$deb" 'lib/systemd/system/orvane-server\.service$' || fail "$name lacks its service unit"
      grep -q 'orvane-cli' <<<"$depends" || fail "$name does not depend on orvane-cli"
      # Installed, the server is neither started nor enabled: it needs its origin first. An
      # enable behind `debian-installed` only keeps an administrator's own choice on upgrade.
      postinst=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst)
      ! grep -q 'deb-systemd-invoke' <<<"$postinst" || fail "$name starts its service at install"
      if grep -q 'deb-systemd-helper enable' <<<"$postinst" && ! grep -q 'deb-systemd-helper debian-installed' <<<"$postinst"; then
        fail "$name enables its service at install"
      fi
      ;;
    python3-orvane)
      [ "$(dpkg-deb -f "$deb" Architecture)" = all ] || fail "$name is not Architecture: all"
      for want in "usr/lib/python3/dist-packages/orvane/__init__\.py$" "usr/lib/python3/dist-packages/orvane/py\.typed$" \
        "usr/lib/python3/dist-packages/orvane/testing\.py$"; do
        has "$deb" "$want" || fail "$name lacks $want"
      done
      ! has "$deb" '__pycache__|\.pyc$' || fail "$name holds compiled Python files"
      grep -q 'liborvane0.1' <<<"$depends" || fail "$name does not depend on liborvane0.1"
      grep -Eq '(^|, )python3( |,|$)' <<<"$depends" || fail "$name does not depend on python3"
      ;;
    *-dbgsym)
      has "$deb" 'usr/lib/debug/\.build-id/.*\.debug$' || fail "$name holds no debug information"
      continue
      ;;
    *) fail "unexpected package $name" ;;
  esac
  dpkg-deb -x "$deb" "$work/root"
done
for want in liborvane0.1 liborvane-testing0.1 liborvane-dev orvane-cli orvane-server python3-orvane \
  liborvane0.1-dbgsym liborvane-testing0.1-dbgsym orvane-cli-dbgsym; do
  [ -n "${seen[$want]:-}" ] || fail "no package $want"
done
# The Python package finds the unpacked library as an installed one would be found, and
# works: the version, and a registration against the test kit's server.
ORVANE_LIBRARY="$work/root/usr/lib/$triplet/liborvane.so.0.1" \
  ORVANE_TESTING_LIBRARY="$work/root/usr/lib/$triplet/liborvane-testing.so.0.1" \
  LD_LIBRARY_PATH="$work/root/usr/lib/$triplet" PYTHONPATH="$work/root/usr/lib/python3/dist-packages" \
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - "$work/pystate" <<'PY' || fail "python3-orvane does not work"
import sys
import orvane
from orvane.testing import FakeServer
assert orvane.version() == "0.1.0", orvane.version()
with FakeServer() as server, server.client(state_directory=sys.argv[1], user_check="approve") as client:
    assert client.register(username="packaged").token
    assert client.login().token
print("  python3-orvane: imports, registers and logs in against liborvane", orvane.version())
PY
"$src/tests/consumer/check.sh" "$src" "$work/root/usr"
