#!/usr/bin/env python3
"""Writes a starting corpus for fuzz_render_json: every golden prompt case's options, with
the choice byte that renders its template, and the same options with small caller templates.

    make_seeds.py CORPUS_DIR
"""
import json
import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CASES = os.path.join(ROOT, "tests", "golden", "prompts", "cases.json")

# Template file -> choice bits 1..3 (see fuzz_render_json.cpp).
CHOICES = {"liquid": 1, "v1": 4, "v2": 5, "v3": 6}
CALLER_TEMPLATES = [
    (2, "{% for m in messages %}{{ m.role | downcase }}: {{ m.content[0].data }}\n{% endfor %}"),
    (3, "{% for m in messages %}{{ m.role }}: {{ m | tojson }}\n{% endfor %}{{ documents | length }}"),
]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(CASES, encoding="utf-8") as f:
        cases = json.load(f)
    for case in cases:
        format_bit = 0 if case["format"] == "qnr3" else 1
        kind = case["template"].rsplit(".", 1)[0].split("-")[-1]
        kind = "liquid" if case["template"].endswith(".liquid") else kind
        options = json.dumps(case["options"], ensure_ascii=False).encode("utf-8")
        seeds = [(CHOICES[kind], b"")]
        seeds += [(choice, b"\0" + source.encode("utf-8")) for choice, source in CALLER_TEMPLATES]
        for choice, tail in seeds:
            name = "%s-%d" % (case["name"], choice)
            with open(os.path.join(out, name), "wb") as f:
                f.write(bytes([format_bit | (choice << 1)]) + options + tail)


main()
