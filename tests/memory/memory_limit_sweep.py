"""Renders large conversations under address-space limits (RLIMIT_AS), through Python and
through C, both formats and both engines, and checks that every run ends cleanly: with a
prompt, or MemoryError (Python), or the out-of-memory record (C). An abort, a signal or any
other exit (glibc's 127 when a thread cannot get its thread-local storage) is a fault.

Usage: memory_limit_sweep.py C_HOST PYTHON_CHILD [HEADROOM_MB ...]
The Python child imports vantor_tarvik, so PYTHONPATH must reach the built module.
"""
import itertools
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# What a run may print: the prompt, or the out-of-memory ending of its host.
CLEAN = {"prompt", "MemoryError", "oom"}

# Headrooms above the address space in use once the input is built: the small ones run out
# while the config is converted, the middle ones while the context is built or rendered, and
# the largest finishes.
DEFAULT_HEADROOMS = [40, 200, 2000]

# (format, engine, workload): 100,000 documents of 1 KB through every format and engine,
# 170,000 messages through Jinja, and 45,000 rounds of a question, a tool call and its
# result through both engines.
COMBINATIONS = (
    [(f, e, "documents") for f in ("qnr3", "qnr4") for e in ("liquid", "jinja")]
    + [(f, "jinja", "messages") for f in ("qnr3", "qnr4")]
    + [("qnr4", e, "tools") for e in ("liquid", "jinja")]
)


def run(command):
    proc = subprocess.run(command, capture_output=True, text=True, timeout=300)
    lines = proc.stdout.strip().splitlines()
    printed = lines[-1] if lines else ""
    if proc.returncode != 0 or printed not in CLEAN:
        tail = proc.stderr.strip().splitlines()[-1:] or [""]
        return False, f"exit {proc.returncode} {printed or tail[0]}"[:60]
    return True, printed


def main():
    c_host, python_child = sys.argv[1], sys.argv[2]
    headrooms = [int(a) for a in sys.argv[3:]] or DEFAULT_HEADROOMS
    runs = []
    for (fmt, engine, workload), host, headroom in itertools.product(COMBINATIONS, ("C", "Python"), headrooms):
        command = [c_host] if host == "C" else [sys.executable, python_child]
        runs.append(((fmt, engine, workload, host, headroom), command + [fmt, engine, workload, str(headroom)]))
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda r: run(r[1]), runs))
    faults = 0
    print(f"{'format':6} {'engine':6} {'workload':9} {'host':6} " + " ".join(f"{h:>6}MB" for h in headrooms))
    for i in range(0, len(runs), len(headrooms)):
        fmt, engine, workload, host, _ = runs[i][0]
        cells = results[i : i + len(headrooms)]
        faults += sum(not ok for ok, _ in cells)
        print(f"{fmt:6} {engine:6} {workload:9} {host:6} " + " ".join(f"{text:>8}" for _, text in cells))
    if faults:
        print(f"{faults} run(s) did not end cleanly")
        return 1
    return 0


sys.exit(main())
