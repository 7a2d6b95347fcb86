#!/usr/bin/python3
"""ctest-skips.py BUILD_DIR JUNIT_XML: what a ctest run skipped, and why, one line each.

Reads the run's JUnit report (ctest --output-junit) and prints, tab-separated:
  the test's name, "skipped" or "partly skipped", "unprivileged" when the test carries that label
  (else "-"), and the reason the test printed.
A test skipped as a whole exited with its SKIP_RETURN_CODE (77) or was a GoogleTest case that
called GTEST_SKIP; "partly skipped" is a test that passed with some of its cases skipped (Python's
unittest, "skipped 'reason'"), which ctest cannot tell apart from a full pass.
"""
import json
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree


def labels_by_test(build_dir):
    shown = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build_dir, capture_output=True, text=True,
                           check=True).stdout
    labels = {}
    for test in json.loads(shown).get("tests", []):
        for prop in test.get("properties", []):
            if prop.get("name") == "LABELS":
                labels[test["name"]] = prop.get("value", [])
    return labels


def reason_of(output, ctest_says):
    """The reason a skipping test gave: a "skipped: ..." line, or GoogleTest's message after "Skipped";
    failing those, what ctest says (a missing program, say)."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("skipped: "):
            return line[len("skipped: "):]
        if line.endswith(": Skipped") and i + 1 < len(lines) and lines[i + 1].strip():
            return lines[i + 1].strip()
    return "(the test printed no reason; ctest: %s)" % (ctest_says or "not run")


def main():
    build_dir, junit = sys.argv[1], sys.argv[2]
    labels = labels_by_test(build_dir)
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        name = case.get("name")
        output = "".join(node.text or "" for node in case.iter("system-out"))
        unprivileged = "unprivileged" if "unprivileged" in labels.get(name, []) else "-"
        skipped = case.find("skipped")
        if skipped is not None:
            print("%s\tskipped\t%s\t%s" % (name, unprivileged, reason_of(output, skipped.get("message"))))
        elif case.get("status") == "run":
            reasons = re.findall(r"^(\S+) \(.*?\) \.\.\. skipped '(.*)'$", output, re.MULTILINE)
            for method, reason in reasons:
                print("%s\tpartly skipped\t%s\t%s: %s" % (name, unprivileged, method, reason))


if __name__ == "__main__":
    main()
