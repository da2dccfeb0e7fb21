#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the API reference and the guide from the public headers, README.md and docs/guide
# into OUTDIR (default build/docs), and fails on any Doxygen warning (an undocumented public
# name among them) and on a README link or picture that would not resolve in the pages.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/docs}
command -v doxygen >/dev/null || { echo "doxygen is missing (package doxygen)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is missing (package python3)" >&2; exit 1; }
mkdir -p "$out"
{ cat docs/Doxyfile; echo "OUTPUT_DIRECTORY = $out"; } | doxygen -

# The README is the main page: its pictures and its links to files of the tree are relative
# to the tree, so those files go to the same paths beside the pages (Markdown pages are pages
# of their own).
python3 - "$out/html" <<'PY'
import os, re, shutil, sys
text = re.sub(r"^```.*?^```", "", open("README.md", encoding="utf-8").read(), flags=re.S | re.M)
text = re.sub(r"`[^`]*`", "", text)
targets = set(re.findall(r"\]\(([^)\s#]+)", text)) | set(re.findall(r'src="([^"]+)"', text))
missing = [t for t in sorted(targets) if not re.match(r"[a-z]+:", t) and not os.path.exists(t)]
for t in missing:
    print(f"README.md links to {t}, which does not exist", file=sys.stderr)
for t in sorted(targets - set(missing)):
    if re.match(r"[a-z]+:", t) or t.endswith(".md"):
        continue
    if os.path.isdir(t):  # a folder: its files, so the link shows them
        shutil.copytree(t, os.path.join(sys.argv[1], t), dirs_exist_ok=True)
    else:
        os.makedirs(os.path.join(sys.argv[1], os.path.dirname(t)), exist_ok=True)
        shutil.copyfile(t, os.path.join(sys.argv[1], t))
sys.exit(1 if missing else 0)
PY
echo "API reference: $out/html/index.html"
