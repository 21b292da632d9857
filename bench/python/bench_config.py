"""Growth of the config path of render_qnr4 with the number of keys of one object: 1x and
4x keys (20,000 and 80,000 by default), key order as given.

- converter: the dict is converted whole, then reading stops at once at an unknown key, so
  the time is the conversion from Python objects;
- render: the same dict as `additional_template_fields` of a rendering with the built-in
  template, so conversion, reading and the context copies are all in it.

A linear path shows a ratio of about 4; a quadratic one about 16.
"""

import sys

import common  # also puts the built module on the path

from vantor_tarvik import render_qnr4

REPEATS = 7
MESSAGES = [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}]


def best_s(runs):
    """Best time of each run in seconds, the runs timed in turn."""
    return [ns / 1e9 for ns in common.best_of_each(runs, REPEATS)]


def many_keys(n):
    return {f"key_{i:07d}": i for i in range(n)}


def convert_only(fields):
    try:
        render_qnr4({"unknown_option": fields})
    except ValueError:
        pass
    else:
        raise AssertionError("the unknown option was accepted")


def render(fields):
    render_qnr4({"messages": MESSAGES, "additional_template_fields": fields})


def main():
    keys = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    small, large = many_keys(keys), many_keys(4 * keys)
    print(f"{'path':<10} {keys:>8} keys {4 * keys:>8} keys {'ratio':>7}")
    for name, run in (("converter", convert_only), ("render", render)):
        t1, t4 = best_s((lambda: run(small), lambda: run(large)))
        print(f"{name:<10} {t1 * 1e3:>10.1f} ms {t4 * 1e3:>10.1f} ms {t4 / t1:>7.2f}")


if __name__ == "__main__":
    main()
