#!/usr/bin/env python3
"""Renders the built-in Jinja templates with Python's Jinja2 over the contexts recorded in
tests/golden/prompts/cases.json and compares each prompt with its golden file.

The environment is the one the library builds: trim_blocks and lstrip_blocks on, no
auto-escaping, no extensions, and a `tojson` filter that writes compact JSON with one space after
every "," and ":" outside strings, non-ASCII characters unescaped.

Run from anywhere:  python3 tests/templating/check_jinja_templates.py
"""
import json
import os
import sys

import jinja2

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
PROMPTS = os.path.join(ROOT, "tests", "golden", "prompts")
TEMPLATES = os.path.join(ROOT, "src", "templating", "templates")


def tojson(value):
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "))


def environment():
    env = jinja2.Environment(trim_blocks=True, lstrip_blocks=True)
    env.filters["tojson"] = tojson
    return env


def main():
    with open(os.path.join(PROMPTS, "cases.json"), encoding="utf-8") as f:
        cases = json.load(f)
    env = environment()
    checked = failed = 0
    for case in cases:
        if not case["template"].endswith(".jinja"):
            continue
        with open(os.path.join(TEMPLATES, case["template"]), encoding="utf-8") as f:
            template = env.from_string(f.read())
        # Read as bytes so that a line break is compared exactly as it stands in the file.
        with open(os.path.join(PROMPTS, case["name"] + ".txt"), "rb") as f:
            expected = f.read().decode("utf-8")
        got = template.render(case["context"])
        checked += 1
        if got != expected:
            failed += 1
            at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                      min(len(got), len(expected)))
            print("FAIL %s: first difference at character %d: got %r, expected %r"
                  % (case["name"], at, got[at:at + 60], expected[at:at + 60]))
    print("%d Jinja cases checked against Jinja2 %s, %d failed" % (checked, jinja2.__version__, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
