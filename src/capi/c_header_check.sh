#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The C headers compile as strict C99 under gcc and clang, warnings as errors, and from C++.
# usage: c_header_check.sh INCLUDE_DIR SCRATCH
set -euo pipefail
include=$1 scratch=$2
mkdir -p "$scratch"
cat >"$scratch/probe.c" <<'PROBE'
#include <orvane/orvane_c.h>
#include <orvane/testing/orvane_testing_c.h>
#include <orvane/orvane_c.h> /* twice: the guard holds */
int main(void) {
  orvane_client_config config = ORVANE_CLIENT_CONFIG_INIT;
  orvane_call_options options = ORVANE_CALL_OPTIONS_INIT;
  orvane_register_options registration = ORVANE_REGISTER_OPTIONS_INIT;
  orvane_error_kind kind = ORVANE_ERROR_CREDENTIAL_UNKNOWN;
  (void)config;
  (void)options;
  (void)registration;
  /* Names from both headers reach the object, so their linkage can be checked. */
  orvane_fake_server_destroy(orvane_fake_server_create(NULL));
  return kind == 16 && orvane_version() != NULL ? 0 : 1;
}
PROBE
cp "$scratch/probe.c" "$scratch/probe.cc"
failed=0
for cc in gcc clang; do
  command -v "$cc" >/dev/null || { echo "missing compiler: $cc (Debian package $cc)" >&2; exit 1; }
  if ! "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$include" -c "$scratch/probe.c" -o "$scratch/probe-$cc.o"; then
    echo "FAIL: $cc -std=c99" >&2
    failed=1
  fi
done
for cxx in g++ clang++; do
  command -v "$cxx" >/dev/null || { echo "missing compiler: $cxx" >&2; exit 1; }
  if ! "$cxx" -std=c++11 -Wall -Wextra -Wpedantic -Werror -I"$include" -c "$scratch/probe.cc" -o "$scratch/probe-$cxx.o"; then
    echo "FAIL: $cxx -std=c++11" >&2
    failed=1
  fi
done
# Every function is plain C: no mangled name comes out of a C++ compile of the header.
nm "$scratch/probe-g++.o" | grep -q ' U orvane_version$' || { echo "FAIL: the probe references no C name" >&2; failed=1; }
if nm "$scratch/probe-g++.o" | grep -q ' U _Z.*orvane'; then
  echo "FAIL: a C++ name in the C header" >&2
  failed=1
fi
[ $failed -eq 0 ] && echo "the C headers compile as C99 (gcc, clang) and as C++ (g++, clang++)"
exit $failed
