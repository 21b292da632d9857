"""Time per write_decoded call when streaming a long qnr4 output through PyFilter, next to
a baseline loop that calls a trivial built-in (len) on the same tokens in the same run."""

import sys
import time

from common import qnr4_tokens

from vantor_tarvik import PyFilter

REPEATS = 5


def best_ns(run, tokens):
    best = None
    for _ in range(REPEATS):
        start = time.perf_counter_ns()
        run(tokens)
        elapsed = time.perf_counter_ns() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def stream(tokens):
    f = PyFilter.qnr4()
    write = f.write_decoded
    for token in tokens:
        write(token)
    f.flush_partials()


def baseline(tokens):
    for token in tokens:
        len(token)


def main():
    paragraphs = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    print(f"{'tokens':>8} {'filter ns/call':>15} {'len ns/call':>12} {'ratio':>7} {'total ms':>9}")
    for scale in (1, 2):
        tokens = qnr4_tokens(paragraphs * scale)
        filtered = best_ns(stream, tokens)
        base = best_ns(baseline, tokens)
        n = len(tokens)
        print(f"{n:>8} {filtered / n:>15.1f} {base / n:>12.1f} {filtered / base:>7.1f} "
              f"{filtered / 1e6:>9.1f}")


if __name__ == "__main__":
    main()
