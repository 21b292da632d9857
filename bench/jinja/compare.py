#!/usr/bin/env python3
"""Runs the Jinja benchmark templates through our engine (bench_jinja) and Python's Jinja2 in the
same run, checks that both write the same prompts, and prints the times and their ratios: the
chat template, then the built-in qnr4-v1 and qnr3-v1 templates on a 2-message and a 30-message
conversation, where ours compiles afresh on every call and Jinja2 renders a cached template.

Usage: python3 bench/jinja/compare.py path/to/bench_jinja
"""
import json
import os
import subprocess
import sys
import timeit

import jinja2

HERE = os.path.dirname(os.path.abspath(__file__))


def tojson(value):
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "))


def make_env():
    env = jinja2.Environment(trim_blocks=True, lstrip_blocks=True,
                             extensions=["jinja2.ext.loopcontrols"])
    env.filters["tojson"] = tojson
    return env


def best_time(fn, number):
    """Best of five runs, in microseconds per call."""
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e6


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    with open(os.path.join(HERE, "chat_template.jinja"), encoding="utf-8") as f:
        source = f.read()
    with open(os.path.join(HERE, "context.json"), encoding="utf-8") as f:
        context = json.load(f)

    expected = make_env().from_string(source).render(**context)
    ours = subprocess.run([binary, "--print-output"], check=True, capture_output=True).stdout
    same = ours == expected.encode("utf-8")
    print(f"template {len(source.encode())} bytes, {len(context['messages'])} messages, "
          f"prompt {len(expected.encode())} bytes; outputs identical: {'yes' if same else 'NO'}")

    run = subprocess.run([binary, "--benchmark_format=json", "--benchmark_filter=BM_CompileAndRender|BM_Render/1$"],
                         check=True, capture_output=True, text=True)
    results = {b["name"]: b["real_time"] for b in json.loads(run.stdout)["benchmarks"]}
    ours_full = results["BM_CompileAndRender"]
    ours_render = results["BM_Render/1"]

    py_full = best_time(lambda: make_env().from_string(source).render(**context), 20)
    compiled = make_env().from_string(source)
    py_render = best_time(lambda: compiled.render(**context), 50)

    print(f"{'':28}{'ours (us)':>12}{'Jinja2 (us)':>14}{'speed-up':>10}")
    print(f"{'compile + render':28}{ours_full:12.1f}{py_full:14.1f}{py_full / ours_full:9.1f}x")
    print(f"{'render (compiled template)':28}{ours_render:12.1f}{py_render:14.1f}{py_render / ours_render:9.1f}x")

    print()
    print(f"{'built-in template':28}{'ours: compile':>14}{'render':>8}{'both':>8}"
          f"{'Jinja2 cached':>15}{'ratio':>7}")
    run = subprocess.run([binary, "--benchmark_format=json", "--benchmark_filter=BM_Qnr"],
                         check=True, capture_output=True, text=True)
    times = {b["name"]: b["real_time"] for b in json.loads(run.stdout)["benchmarks"]}
    for which, (name, path) in enumerate([("qnr4", "qnr4-v1.jinja"), ("qnr3", "qnr3-v1.jinja")]):
        with open(os.path.join(HERE, "..", "..", "src", "templating", "templates", path),
                  encoding="utf-8") as f:
            qnr_source = f.read()
        compiled = make_env().from_string(qnr_source)
        for size, label in enumerate(["small", "realistic"]):
            printed = subprocess.run([binary, "--print-qnr", name, label], check=True,
                                     capture_output=True).stdout
            prompt, _, ctx = printed.partition(b"\0")
            ctx = json.loads(ctx)
            expected = compiled.render(**ctx)
            if prompt != expected.encode("utf-8"):
                print(f"{name} {label}: outputs differ")
                same = False
            py_cached = best_time(lambda: compiled.render(**ctx), 200)
            ours_compile = times[f"BM_QnrCompile/{which}"]
            ours_render = times[f"BM_QnrRender/{which}/{size}"]
            ours_both = times[f"BM_QnrCompileAndRender/{which}/{size}"]
            print(f"{path + ' ' + label:28}"
                  f"{ours_compile:14.1f}{ours_render:8.1f}{ours_both:8.1f}{py_cached:15.1f}"
                  f"{ours_both / py_cached:6.2f}x")
    if not same:
        sys.exit(1)


main()
