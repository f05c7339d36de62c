#!/usr/bin/python3
"""Lists the GoogleTest cases that skipped in the last ctest run of a build folder.

Usage: check_skips.py BUILD_DIR

Reads BUILD_DIR/test-results/<entry>/*.xml (the reports of each ctest entry's GoogleTest processes) and prints every skipped case
with its reason. Under CI (CI=true) a skipped case fails the run (exit 1) unless its name
matches a line of tests/allowed_skips.txt, which holds the few cases this machine cannot run,
each with the reason.
"""
import fnmatch
import glob
import os
import sys
import xml.etree.ElementTree as ET

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "ci")

allowed = []
with open(os.path.join(root, "tests", "allowed_skips.txt"), encoding="utf-8") as f:
    for line in f:
        line = line.strip()
        if line and not line.startswith("#"):
            pattern, _, reason = line.partition(" ")
            allowed.append((pattern, reason.strip()))

skipped = []
unreadable = 0
for path in sorted(glob.glob(os.path.join(build, "test-results", "**", "*.xml"), recursive=True)):
    entry = os.path.basename(os.path.dirname(path))
    try:
        tree = ET.parse(path)
    except ET.ParseError as e:
        # A report cut short (its process crashed) hides its skips.
        print(f"check_skips: {path}: {e}")
        unreadable += 1
        continue
    for case in tree.iter("testcase"):
        node = case.find("skipped")
        if case.get("result") != "skipped" and node is None:
            continue
        name = f"{case.get('classname')}.{case.get('name')}"
        why = (node.get("message") if node is not None else "") or ""
        skipped.append((entry, name, why.strip().replace("\n", " ")))

ci = os.environ.get("CI") == "true"
bad = 0
if skipped:
    print(f"skipped cases ({len(skipped)}):")
for entry, name, why in skipped:
    ok = any(fnmatch.fnmatchcase(name, p) for p, _ in allowed)
    mark = "allowed" if ok else ("FAIL under CI" if ci else "skipped")
    print(f"  [{mark}] {entry}: {name}: {why}")
    if ci and not ok:
        bad += 1
if bad:
    print(f"check_skips: {bad} case(s) skipped under CI and are not in tests/allowed_skips.txt")
if ci and unreadable:
    print(f"check_skips: {unreadable} report(s) could not be read")
if bad or (ci and unreadable):
    sys.exit(1)
