#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the API reference from the public headers into OUTDIR (default build/docs), and
# fails on any Doxygen warning.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/docs}
command -v doxygen >/dev/null || { echo "doxygen is missing (package doxygen)" >&2; exit 1; }
mkdir -p "$out"
{ cat docs/Doxyfile; echo "OUTPUT_DIRECTORY = $out"; } | doxygen - 
echo "API reference: $out/html/index.html"
