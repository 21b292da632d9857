"""Renders large inputs under address-space limits (RLIMIT_AS), through Python, C and the C++
door, both formats and both engines, and checks that every run ends cleanly: with a prompt,
or MemoryError (Python), or the out-of-memory record (C), or std::bad_alloc caught by the
host (C++). An abort, a signal or any other exit (glibc's 127 when a thread cannot get its
thread-local storage) is a fault.

Usage: memory_limit_sweep.py C_HOST CPP_HOST PYTHON_CHILD [--fine] [HEADROOM_MB ...]
The Python child imports vantor_tarvik, so PYTHONPATH must reach the built module.

Without --fine (as ctest runs it) each workload is tried at a few headrooms: where the input
is still being read, where the template variables are built or rendered, and where the call
finishes. --fine tries every workload at steps of 1 or 2 MB over the band where freeing a
value could still meet exhausted memory (several minutes; run by hand). Headrooms given on
the command line replace both sets.
"""
import itertools
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# What a run may print: the prompt, or the out-of-memory ending of its host.
CLEAN = {"prompt", "MemoryError", "oom"}


def band(first, last, step):
    return list(range(first, last + 1, step))


# (formats, engines, workload, hosts, coarse headrooms, fine headrooms). The workloads:
# documents: 100,000 documents of 1 KB; messages: 170,000 messages; tools: 45,000 rounds of a
# question, a tool call and its result; schemas: 5,000 tools of 40 parameters each; numbers:
# one document of a million numbers (Python) or of 60 MB (C); tokens: 300,000 escaped special
# tokens; deep: 3,000 documents nested 250 (C) or 200 (C++) levels deep; fields: 200,000
# objects in additional_template_fields.
WORKLOADS = [
    (("qnr3", "qnr4"), ("liquid", "jinja"), "documents", ("C", "Python"), [40, 200, 2000], []),
    (("qnr3", "qnr4"), ("jinja",), "messages", ("C", "Python"), [40, 200, 2000], []),
    (("qnr4",), ("liquid", "jinja"), "tools", ("C", "Python"), [40, 200, 2000], []),
    (("qnr4",), ("jinja",), "schemas", ("C",), [40, 130, 2000], band(100, 200, 2)),
    (("qnr4",), ("jinja",), "schemas", ("Python",), [210], band(186, 266, 2)),
    (("qnr4",), ("liquid",), "numbers", ("Python",), [2], band(0, 40, 1)),
    (("qnr4",), ("liquid",), "numbers", ("C",), [340], band(300, 400, 2)),
    (("qnr4",), ("liquid", "jinja"), "tokens", ("C",), [40, 70, 2000], band(50, 90, 1)),
    (("qnr4",), ("jinja",), "deep", ("C",), [60, 2000], band(10, 150, 2)),
    (("qnr3", "qnr4"), ("liquid", "jinja"), "fields", ("C++",), [20, 50, 2000], band(0, 80, 2)),
    (("qnr3", "qnr4"), ("liquid", "jinja"), "deep", ("C++",), [10, 2000], band(0, 80, 2)),
]


def run(command):
    proc = subprocess.run(command, capture_output=True, text=True, timeout=300)
    lines = proc.stdout.strip().splitlines()
    printed = lines[-1] if lines else ""
    if proc.returncode != 0 or printed not in CLEAN:
        tail = proc.stderr.strip().splitlines()[-1:] or [""]
        return False, f"exit {proc.returncode} {printed or tail[0]}"[:60]
    return True, printed


def main():
    c_host, cpp_host, python_child = sys.argv[1:4]
    args = sys.argv[4:]
    fine = "--fine" in args
    given = [int(a) for a in args if a != "--fine"]
    commands = {"C": [c_host], "C++": [cpp_host], "Python": [sys.executable, python_child]}
    rows = []
    for formats, engines, workload, hosts, coarse, fine_band in WORKLOADS:
        headrooms = given or (fine_band if fine and fine_band else coarse)
        for fmt, engine, host in itertools.product(formats, engines, hosts):
            rows.append(((fmt, engine, workload, host), headrooms))
    runs = [(row, h, commands[row[3]] + [*row[:3], str(h)]) for row, headrooms in rows for h in headrooms]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda r: run(r[2]), runs))
    faults = 0
    at = 0
    for row, headrooms in rows:
        cells = results[at : at + len(headrooms)]
        at += len(headrooms)
        faults += sum(not ok for ok, _ in cells)
        print(f"{' '.join(row):32}", end="")
        if fine:
            # One letter a run: p prompt, M MemoryError, o out-of-memory record, X a fault.
            letters = "".join(("X" if not ok else {"prompt": "p", "MemoryError": "M", "oom": "o"}[text])
                              for ok, text in cells)
            print(f" {headrooms[0]}..{headrooms[-1]} MB: {letters}")
            for (ok, text), h in zip(cells, headrooms):
                if not ok:
                    print(f"    {h} MB: {text}")
        else:
            print(" ".join(f"{h:>5}MB {text:>11}" for (_, text), h in zip(cells, headrooms)))
    print(f"{len(runs)} runs")
    if faults:
        print(f"{faults} run(s) did not end cleanly")
        return 1
    return 0


sys.exit(main())
