#!/usr/bin/env python3
"""Runaway caller templates: each one, passed to render_qnr4 as the caller's template, asks for
far more work or memory than a rendering may spend. Each runs in a fresh process; the table
prints the seconds until the call returned, the process's peak memory (VmHWM, which includes
the interpreter and the module, about 15 MB) and how the call ended. Every row should end
with the rendering's limit error or with the prompt, within 2 s and at most 1.25 x 256 MiB =
320 MiB; a row listed in ENDS_OTHERWISE may instead end with the outcome named there, within the
same bounds.

Usage: python3 bench/render/bench_runaway.py [--module-dir DIR] [--timeout S] [NAME...]
The module is taken from DIR, else build/bench/python (Release), else build/default/python.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")

MiB = 1 << 20
BIG = "a" * MiB                      # 1 MB of ASCII
GREEK = "\u0390" * (MiB // 2)        # 1 MB that triples when upper-cased
ACCENTED = "\u00e9" * (MiB // 2)     # 1 MB of two-byte letters
THOUSAND = list(range(1000))
# A namespace holding two lists that each round doubles by sharing: [a, a].
SHARED = ("{% set ns = namespace(a=[1], b=[1]) %}{% for i in 'x' * 40 %}"
          "{% set ns.a = [ns.a, ns.a] %}{% set ns.b = [ns.b, ns.b] %}{% endfor %}")


def dict_literal(n):
    return "{" + ", ".join(f"'k{i}': {i}" for i in range(n)) + "}"


# (name, engine, template, additional_template_fields)
CASES = [
    # Liquid
    ("liquid loops 4 deep", "liquid",
     "{% for a in l %}{% for b in l %}{% for c in l %}{% for d in l %}{% endfor %}{% endfor %}{% endfor %}{% endfor %}",
     {"l": THOUSAND}),
    ("liquid replace 1 MB x 1000 x 1000", "liquid",
     "{% for a in l %}{% for b in l %}{% assign x = big | replace: 'a', 'b' %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG}),
    ("liquid replace, no hit", "liquid",
     "{% for a in l %}{% for b in l %}{% assign x = big | replace: 'q', 'b' %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG}),
    ("liquid upcase non-ASCII", "liquid",
     "{% for a in l %}{% for b in l %}{% assign x = big | upcase %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": GREEK}),
    ("liquid downcase non-ASCII", "liquid",
     "{% for a in l %}{% for b in l %}{% assign x = big | downcase %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": ACCENTED}),
    ("liquid replace doubling", "liquid",
     "{% assign s = 'ab' %}{% for a in l %}{% assign s = s | replace: 'a', s %}{% endfor %}",
     {"l": THOUSAND}),
    ("liquid empty-pattern replace", "liquid",
     "{% for a in l %}{% assign x = big | replace: '', 'xy' %}{% endfor %}",
     {"l": THOUSAND, "big": BIG}),
    ("liquid capture doubling", "liquid",
     "{% assign s = 'x' %}{% for a in l %}{% capture s %}{{ s }}{{ s }}{% endcapture %}{% endfor %}",
     {"l": THOUSAND}),
    ("liquid capture in loops", "liquid",
     "{% for a in l %}{% for b in l %}{% capture c %}{{ big }}{% endcapture %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG}),
    ("liquid capture then print", "liquid",
     "{% capture c %}{% for a in l %}{{ big }}{% endfor %}{% endcapture %}{{ c }}{{ c }}",
     {"l": THOUSAND, "big": BIG}),
    ("liquid output loop", "liquid",
     "{% for a in l %}{% for b in l %}{{ big }}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG}),
    ("liquid contains on 1 MB", "liquid",
     "{% for a in l %}{% for b in l %}{% if big contains 'zz' %}{% endif %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG}),
    ("liquid size of 1 MB", "liquid",
     "{% for a in l %}{% for b in l %}{% if big.size > 1 %}{% endif %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": ACCENTED}),
    ("liquid compare 1 MB", "liquid",
     "{% for a in l %}{% for b in l %}{% if big == big2 %}{% endif %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG, "big2": BIG}),
    ("liquid object printed in a capture", "liquid",
     "{% for a in l %}{% for b in l %}{% capture c %}{{ o }}{% endcapture %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "o": {str(i): "v" * 100 for i in range(1000)}}),
    ("liquid 1 MB key missing", "liquid",
     "{% for a in l %}{% for b in l %}{% assign x = o[big] %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG, "o": {}}),
    ("liquid 1 MB key in a 100-key object", "liquid",
     "{% for a in l %}{% for b in l %}{% assign x = o[big] %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG, "o": {str(i): i for i in range(100)}}),
    ("liquid 1 MB variable name", "liquid",
     "{% for a in l %}{% for b in l %}{% assign x = [big] %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG}),
    ("liquid unclosed raw, 1M '{%'", "liquid",
     "{% raw %}" + "{% if a " * MiB,
     {}),
    ("liquid unclosed comment, 1M '{{'", "liquid",
     "{% comment %}" + "{{ a {% " * MiB,
     {}),
    ("liquid contains, near-miss needle", "liquid",
     "{% for a in l %}{% for b in l %}{% if big contains near %}{% endif %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG, "near": "a" * 1000 + "b"}),
    ("liquid contains, short near-miss needle", "liquid",
     "{% for a in l %}{% for b in l %}{% if big contains near %}{% endif %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG, "near": "a" * 63 + "b"}),
    ("liquid replace, near-miss needle", "liquid",
     "{% for a in l %}{% for b in l %}{% assign x = big | replace: near, 'b' %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG, "near": "a" * 1000 + "b"}),
    ("liquid 1M-item array printed 1,000 times", "liquid",
     "{% for a in l %}{{ items }}{% endfor %}",
     {"l": THOUSAND, "items": [""] * 1_000_000}),
    ("liquid two 100k-key objects compared", "liquid",
     "{% for a in l %}{% if o == o2 %}{% endif %}{% endfor %}",
     {"l": THOUSAND, "o": {str(i): i for i in range(100000)}, "o2": {str(i): i for i in range(100000)}}),
    # Jinja
    ("jinja loops 3 deep", "jinja",
     "{% for a in l %}{% for b in l %}{% for c in l %}{% endfor %}{% endfor %}{% endfor %}",
     {"l": THOUSAND}),
    ("jinja macro calling itself twice", "jinja",
     "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(60) }}",
     {}),
    ("jinja macro recursion with text", "jinja",
     "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{{ f(n - 1) }}{% else %}{{ big }}{% endif %}{% endmacro %}"
     "{% set x = f(60) %}",
     {"big": BIG}),
    ("jinja string doubling", "jinja",
     "{% set ns = namespace(s='x') %}{% for i in 'x' * 64 %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
     {}),
    ("jinja string + doubling", "jinja",
     "{% set ns = namespace(s='x') %}{% for i in 'x' * 64 %}{% set ns.s = ns.s + ns.s %}{% endfor %}",
     {}),
    ("jinja string multiplication", "jinja",
     "{% set s = 'x' * 200000000 %}{{ s }}{{ s }}",
     {}),
    ("jinja multiplication doubling", "jinja",
     "{% set ns = namespace(s='x') %}{% for i in 'x' * 64 %}{% set ns.s = ns.s * 2 %}{% endfor %}",
     {}),
    ("jinja list doubling", "jinja",
     "{% set ns = namespace(l=[1]) %}{% for i in 'x' * 64 %}{% set ns.l = ns.l + ns.l %}{% endfor %}",
     {}),
    ("jinja list multiplication", "jinja",
     "{% set l = [1, 2, 3, 4] * 100000000 %}",
     {}),
    ("jinja large range", "jinja",
     "{% for c in 'x' * 200000000 %}{% endfor %}",
     {}),
    ("jinja block set in loops", "jinja",
     "{% for a in l %}{% for b in l %}{% set c %}{{ big }}{% endset %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG}),
    ("jinja block set doubling", "jinja",
     "{% set ns = namespace(s='x') %}{% for i in 'x' * 64 %}{% set s %}{{ ns.s }}{{ ns.s }}{% endset %}"
     "{% set ns.s = s %}{% endfor %}",
     {}),
    ("jinja upper on 1 MB", "jinja",
     "{% for a in l %}{% for b in l %}{% set x = big | upper %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG}),
    ("jinja upper non-ASCII", "jinja",
     "{% for a in l %}{% for b in l %}{% set x = big | upper %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": GREEK}),
    ("jinja lower non-ASCII", "jinja",
     "{% for a in l %}{% for b in l %}{% set x = big | lower %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": ACCENTED}),
    ("jinja output loop", "jinja",
     "{% for a in l %}{% for b in l %}{{ big }}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG}),
    ("jinja built text then output", "jinja",
     "{% set s = big * 200 %}{% for a in l %}{{ s }}{% endfor %}",
     {"l": THOUSAND, "big": BIG}),
    ("jinja concat in loops", "jinja",
     "{% for a in l %}{% for b in l %}{% set x = big ~ a %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG}),
    ("jinja contains on 1 MB", "jinja",
     "{% for a in l %}{% for b in l %}{% if 'zz' in big %}{% endif %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG}),
    ("jinja compare 1 MB", "jinja",
     "{% for a in l %}{% for b in l %}{% if big == big2 %}{% endif %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG, "big2": BIG}),
    ("jinja slice 1 MB", "jinja",
     "{% for a in l %}{% for b in l %}{% set x = big[::-1] %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG}),
    ("jinja tojson in loops", "jinja",
     "{% for a in l %}{% for b in l %}{% set x = o | tojson %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "o": {str(i): "v" * 100 for i in range(1000)}}),
    ("jinja object printed in loops", "jinja",
     "{% for a in l %}{% for b in l %}{% set x %}{{ o }}{% endset %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "o": {str(i): "v" * 100 for i in range(1000)}}),
    # Lists that share their items: 40 rounds make 2^40 leaves, which a walk would visit.
] + [
    (f"jinja shared lists {what}", "jinja", SHARED + use, {})
    for what, use in [
        ("compared", "{{ ns.a == ns.b }}"),
        ("ordered", "{{ ns.a < ns.b }}"),
        ("in a list", "{{ ns.a in [ns.b] }}"),
        ("printed", "{{ ns.a }}"),
        ("concatenated", "{{ ns.a ~ '' }}"),
        ("lower-cased", "{{ ns.a | lower }}"),
        ("tojson", "{{ ns.a | tojson }}"),
        ("in a block set", "{% set s %}{{ ns.a }}{% endset %}"),
    ]
] + [
    ("jinja shared through namespaces printed", "jinja",
     "{% set ns = namespace(x=[1]) %}{% for i in 'x' * 40 %}{% set n = namespace(x=ns.x) %}"
     "{% set ns.x = [n, n] %}{% endfor %}{{ ns.x }}",
     {}),
    # Tables a template makes large, and long keys.
    ("jinja 3,000-key dict literal x 10k", "jinja",
     "{% for a in h %}{% for b in h %}{% set d = " + dict_literal(3000) + " %}{% endfor %}{% endfor %}",
     {"h": list(range(100))}),
    ("jinja missing key in 5,000-key dict x 1M", "jinja",
     "{% set d = " + dict_literal(5000) + " %}"
     "{% for a in l %}{% for b in l %}{% if d.missing %}{% endif %}{% endfor %}{% endfor %}",
     {"l": THOUSAND}),
    ("jinja last of 5,000 namespace attrs x 1M", "jinja",
     "{% set ns = namespace(" + ", ".join(f"a{i}=0" for i in range(5000)) + ") %}"
     "{% for a in l %}{% for b in l %}{% if ns.a4999 %}{% endif %}{% endfor %}{% endfor %}",
     {"l": THOUSAND}),
    ("jinja 200k distinct sets", "jinja",
     "".join(f"{{% set v{i} = 1 %}}" for i in range(200000)),
     {}),
    ("jinja 20,000th variable read 1M times", "jinja",
     "".join(f"{{% set v{i} = 1 %}}" for i in range(20000)) +
     "{% for a in l %}{% for b in l %}{% if v19999 %}{% endif %}{% endfor %}{% endfor %}",
     {"l": THOUSAND}),
    ("jinja 100k macro definitions", "jinja",
     "".join(f"{{% macro m{i}() %}}{{% endmacro %}}" for i in range(100000)),
     {}),
    ("jinja macro of 20k defaults x 1000", "jinja",
     "{% macro m(" + ", ".join(f"p{i}=0" for i in range(20000)) + ") %}{% endmacro %}"
     "{% for a in l %}{{ m() }}{% endfor %}",
     {"l": THOUSAND}),
    ("jinja 1 MB key missing x 1M", "jinja",
     "{% for a in l %}{% for b in l %}{% if o[big] %}{% endif %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG, "o": {"role": "user"}}),
    ("jinja 1 MB key in 100-key object x 1M", "jinja",
     "{% for a in l %}{% for b in l %}{% if o[big] %}{% endif %}{% endfor %}{% endfor %}",
     {"l": THOUSAND, "big": BIG, "o": {**{str(i): i for i in range(99)}, BIG: 1}}),
    # Built in the child: as JSON on its way there, the text would be six times its size.
    ("jinja tojson of 40M control characters", "jinja",
     "{{ s | tojson }}",
     {"s": {"repeat": "\x01", "times": 40_000_000}}),
]

# Rows whose template is refused or renders before any limit is reached: what they end with.
ENDS_OTHERWISE = {
    "liquid unclosed raw, 1M '{%'": "never closed",
    "liquid unclosed comment, 1M '{{'": "never closed",
}

CHILD = r"""
import json, resource, sys, time
# A runaway that escapes the limits meets the address-space limit instead of the machine's memory.
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
sys.path.insert(0, sys.argv[1])
from vantor_tarvik import render_qnr4
case = json.loads(sys.stdin.read())
fields = case["fields"]
for key, value in fields.items():
    if isinstance(value, dict) and set(value) == {"repeat", "times"}:
        fields[key] = value["repeat"] * value["times"]
config = {"messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}],
          "additional_template_fields": fields}
if case["engine"] == "jinja":
    config["use_jinja"] = True
    config["template_jinja"] = case["template"]
else:
    config["template"] = case["template"]
start = time.perf_counter()
try:
    prompt = render_qnr4(config)
    outcome = "rendered %d bytes" % len(prompt)
except Exception as e:
    outcome = "%s: ...%s" % (type(e).__name__, str(e)[-90:])
seconds = time.perf_counter() - start
peak = 0
with open("/proc/self/status") as f:
    for line in f:
        if line.startswith("VmHWM:"):
            peak = int(line.split()[1]) * 1024
print(json.dumps({"seconds": seconds, "peak": peak, "outcome": outcome}))
"""


def module_dir(given):
    if given:
        return given
    for build in ("bench", "default"):
        d = os.path.join(ROOT, "build", build, "python")
        if os.path.isdir(d):
            return d
    sys.exit("no built module: build the bench or default preset first")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    directory = module_dir(args.module_dir)
    cap = 1.25 * 256 * MiB
    failures = 0
    print(f"{'template':40} {'seconds':>8} {'peak MiB':>9}  outcome")
    for name, engine, template, fields in CASES:
        if args.names and not any(n in name for n in args.names):
            continue
        payload = json.dumps({"engine": engine, "template": template, "fields": fields})
        try:
            done = subprocess.run([sys.executable, "-c", CHILD, directory], input=payload, text=True,
                                  capture_output=True, timeout=args.timeout)
            result = json.loads(done.stdout) if done.returncode == 0 else {
                "seconds": float("nan"), "peak": 0, "outcome": f"exit {done.returncode}: {done.stderr[-200:]}"}
        except subprocess.TimeoutExpired:
            result = {"seconds": args.timeout, "peak": 0, "outcome": "still running at the timeout"}
        outcome = result["outcome"]
        ended = ("limit" in outcome or outcome.startswith("rendered")
                 or (name in ENDS_OTHERWISE and ENDS_OTHERWISE[name] in outcome))
        bounded = result["seconds"] <= 2 and result["peak"] <= cap and ended
        failures += not bounded
        print(f"{name:40} {result['seconds']:8.2f} {result['peak'] / MiB:9.0f}  "
              f"{'' if bounded else '!! '}{outcome}", flush=True)
    print(f"{failures} row(s) outside the bounds (2 s, 320 MiB, ending with the limit error, the prompt or as listed)")


if __name__ == "__main__":
    main()
