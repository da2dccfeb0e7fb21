#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Reads a /metrics scrape on standard input and checks it as Prometheus reads it.

The text is parsed by Prometheus's own parser (prometheus_client.parser), then held to the
rules of the text exposition format 0.0.4 that the parser forgives: every line a HELP, a TYPE
or a sample; a family typed once, before its samples; no series twice; histogram buckets
cumulative, with +Inf equal to _count. Prints one JSON object: {"problems": [...],
"samples": {"name{label=\"value\",...}": value}} with labels sorted by name.
"""
import json
import math
import re
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("missing package python3-prometheus-client (Python module prometheus_client)", file=sys.stderr)
    sys.exit(3)

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"'
SAMPLE = re.compile(rf"^({NAME})(\{{{LABEL}(?:,{LABEL})*\}})? (\S+)$")
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}
HISTOGRAM_SUFFIXES = ("_bucket", "_sum", "_count")


def key(name, labels):
    return name + "{" + ",".join(f'{k}="{labels[k]}"' for k in sorted(labels)) + "}"


def main():
    text = sys.stdin.read()
    problems = []
    if text and not text.endswith("\n"):
        problems.append("the text does not end with a line feed")
    typed = {}
    sampled = set()
    for number, line in enumerate(text.split("\n")[:-1], 1):
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            parts = line.split(" ", 3)
            if len(parts) < 4 or not re.fullmatch(NAME, parts[2]):
                problems.append(f"line {number}: malformed {line!r}")
                continue
            if parts[1] == "TYPE":
                if parts[3] not in TYPES:
                    problems.append(f"line {number}: unknown type {parts[3]!r}")
                if parts[2] in typed:
                    problems.append(f"line {number}: {parts[2]} typed twice")
                if parts[2] in sampled:
                    problems.append(f"line {number}: {parts[2]} typed after its samples")
                typed[parts[2]] = parts[3]
            continue
        if line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        if not match:
            problems.append(f"line {number}: not a sample {line!r}")
            continue
        name = match.group(1)
        family = name
        for suffix in HISTOGRAM_SUFFIXES:
            if name.endswith(suffix) and typed.get(name[: -len(suffix)]) == "histogram":
                family = name[: -len(suffix)]
        if family not in typed:
            problems.append(f"line {number}: {name} has no TYPE before it")
        sampled.add(family)
        try:
            float(match.group(3))
        except ValueError:
            problems.append(f"line {number}: value {match.group(3)!r} is not a number")

    samples = {}
    histograms = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            k = key(sample.name, sample.labels)
            if k in samples:
                problems.append(f"series {k} appears twice")
            samples[k] = sample.value
            if family.type == "histogram":
                labels = {n: v for n, v in sample.labels.items() if n != "le"}
                entry = histograms.setdefault(key(family.name, labels), {"buckets": [], "count": None})
                if sample.name.endswith("_bucket"):
                    entry["buckets"].append((float(sample.labels["le"]), sample.value))
                elif sample.name.endswith("_count"):
                    entry["count"] = sample.value
    for name, entry in histograms.items():
        buckets = sorted(entry["buckets"])
        values = [v for _, v in buckets]
        if values != sorted(values):
            problems.append(f"{name}: buckets are not cumulative")
        if not buckets or not math.isinf(buckets[-1][0]):
            problems.append(f"{name}: no +Inf bucket")
        elif buckets[-1][1] != entry["count"]:
            problems.append(f"{name}: +Inf bucket {buckets[-1][1]} is not _count {entry['count']}")
    print(json.dumps({"problems": problems, "samples": samples}))


if __name__ == "__main__":
    main()
