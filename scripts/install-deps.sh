#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build needs, and only those that are missing.
# Runs apt-get update at most once per call; uses sudo only when not root.
#   install-deps.sh [--check] [full|demo] [EXTRA-PACKAGE...]
# full (the default) is everything the tests, benchmarks, sanitizer and fuzz runs need;
# demo only what `make demo` builds: the library, the command line and the server.
# With --check it installs nothing: it prints what is missing and exits 0 all the same.
set -euo pipefail

check_only=0
if [ "${1:-}" = "--check" ]; then
  check_only=1
  shift
fi
profile=full
case "${1:-}" in
  full | demo)
    profile=$1
    shift
    ;;
esac

# The compilers and the libraries the library, the command line and the server link.
demo_packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libcurl4-openssl-dev libsqlite3-dev
  nlohmann-json3-dev libcpp-httplib-dev libcli11-dev
  libp11-kit-dev libsystemd-dev libpq-dev
)

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev clang-format clang-tidy
  libssl-dev libcurl4-openssl-dev libsqlite3-dev
  nlohmann-json3-dev libcpp-httplib-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcbor-dev
  openssl doxygen util-linux iproute2
  python3 python3-selenium chromium chromium-driver
  libp11-kit-dev p11-kit
  debhelper dpkg-dev fakeroot lintian abigail-tools
  zsh fish bash-completion man-db groff-base
  softhsm2 swtpm swtpm-tools tpm2-abrmd libtss2-tcti-tabrmd0 libtss2-tcti-swtpm0 libtpm2-pkcs11-1 libtpm2-pkcs11-tools tpm2-tools dbus
  libsystemd-dev systemd
  postgresql-15 libpq-dev
  nodejs
  libpsl-dev libpam0g-dev libpam-modules
  python3-fido2 python3-pytest python3-cffi
)
if [ "$profile" = demo ]; then
  packages=("${demo_packages[@]}")
fi
# Extra packages a target asks for (for example librsvg2-bin for the README picture).
packages+=("$@")
# Debian's npm only where the machine has none of its own: a newer npm installed beside
# nodejs must not be replaced.
if [ "$profile" = full ] && ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ $check_only -eq 1 ]; then
  echo "Missing Debian packages (make deps installs them): ${missing[*]}" >&2
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
