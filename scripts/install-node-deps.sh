#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the npm packages the tests and benchmarks run against (tools/node, pinned by its
# lock file) into a folder of the build tree:
#   install-node-deps.sh DIR
# Nothing is installed when DIR already holds exactly this lock file's packages.
set -euo pipefail
dir=$1
src=$(cd "$(dirname "$0")/../tools/node" && pwd)
if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing: install the Debian packages nodejs and npm (make deps)" >&2
  exit 1
fi
mkdir -p "$dir"
if cmp -s "$src/package-lock.json" "$dir/package-lock.json" && [ -d "$dir/node_modules" ]; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dir/"
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error
