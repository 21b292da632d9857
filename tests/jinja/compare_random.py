#!/usr/bin/env python3
"""Randomized comparison with Python's Jinja2: random templates (expressions of every operator,
filters, tests, subscripts and slices, if/elif/else, for, set) rendered by our engine through
the Python module and by Jinja2 over the same variables, among them integers at both ends of
the 64-bit ranges. Prints each template whose outputs differ where both render, and a summary.
Where only our engine fails, the template uses something listed as unsupported in
src/jinja/environment.h (or leaves the integer range); that is expected.

Usage: python3 tests/jinja/compare_random.py BUILD_PYTHON_DIR [COUNT] [SEED]
  (BUILD_PYTHON_DIR holds the built module, e.g. build/default/python)
"""
import json, random, signal, sys
class Slow(Exception):
    """Jinja2 itself can take very long on some generated templates; those are skipped."""
def on_alarm(*a): raise Slow()
signal.signal(signal.SIGALRM, on_alarm)
import warnings
import jinja2
warnings.simplefilter("ignore", SyntaxWarning)
if len(sys.argv) < 2:
    sys.exit(__doc__)
sys.path.insert(0, sys.argv[1])
from vantor_tarvik import render_qnr3

VARS = {"a": 7, "b": -3, "u": 2**64 - 1, "h": 2**63, "f": 2.5, "z": 0, "s": "Héllo", "t": "ab",
        "l": [1, 2, 3], "m": {"k": 1, "j": "x"}, "n": None, "e": [], "g": 1e16, "bt": True}

def atom(r, d):
    c = r.randrange(12)
    if c == 0: return str(r.choice([0, 1, 2, -1, 10, 9223372036854775807, 18446744073709551615, 9223372036854775808]))
    if c == 1: return r.choice(["1.5", "0.1", "1e16", "2.0", "1e-5", "123456789.125"])
    if c == 2: return r.choice(["'x'", "'ab'", "''", "'Ä'"])
    if c == 3: return r.choice(["true", "false", "none"])
    if c <= 8: return r.choice(list(VARS))
    if c == 9 and d < 3: return "[" + ", ".join(expr(r, d + 1) for _ in range(r.randrange(3))) + "]"
    if c == 10 and d < 3: return "{" + ", ".join(f"{r.choice(['1', chr(39)+'k'+chr(39), 'true', 'u'])}: {expr(r, d+1)}" for _ in range(r.randrange(3))) + "}"
    return "(" + expr(r, d + 1) + ")"

def expr(r, d=0):
    if d > 3: return atom(r, d)
    c = r.randrange(14)
    x = lambda: expr(r, d + 1)
    if c < 4: return atom(r, d)
    if c == 4: return f"{x()} {r.choice(['+', '-', '*', '/', '//', '%'])} {x()}"
    if c == 5: return f"{x()} {r.choice(['==', '!=', '<', '<=', '>', '>=', 'in', 'not in'])} {x()}"
    if c == 6: return f"{x()} {r.choice(['and', 'or'])} {x()}"
    if c == 7: return f"{r.choice(['not ', '-', '+'])}{atom(r, d)}"
    if c == 8: return f"{x()} if {x()} else {x()}"
    if c == 9: return f"{atom(r, d)} ~ {atom(r, d)}"
    if c == 10: return f"{atom(r, d)}|{r.choice(['lower', 'upper', 'default(1)', 'd', 'tojson'])}"
    if c == 11: return f"{atom(r, d)} is {r.choice(['defined', 'undefined', 'none', 'string', 'mapping', 'number', 'sequence'])}"
    if c == 12: return f"{atom(r, d)}[{r.choice(['0', '-1', '1:', ':2', '::-1', 'u', 'h', chr(39)+'k'+chr(39)])}]"
    return f"{atom(r, d)}.{r.choice(['k', 'j', 'x'])}"

def stmt(r):
    c = r.randrange(4)
    if c == 0: return "{{ " + expr(r) + " }}"
    if c == 1: return "{% if " + expr(r) + " %}Y{% elif " + expr(r) + " %}E{% else %}N{% endif %}"
    if c == 2: return "{% for i in " + r.choice(["l", "s", "m", "e", "[u, h]"]) + " %}{{ i }}{{ loop.index }}{% endfor %}"
    return "{% set q = " + expr(r) + " %}{{ q }}"

def tojson(v, **kw): return json.dumps(v, ensure_ascii=False, separators=(", ", ": "))
env = jinja2.Environment(trim_blocks=True, lstrip_blocks=True, extensions=["jinja2.ext.loopcontrols"])
env.filters["tojson"] = tojson

def main(n, seed):
    r = random.Random(seed)
    same = both_fail = differ = ours_only_fail = theirs_only_fail = 0
    for k in range(n):
        t = "".join(stmt(r) for _ in range(r.randrange(1, 4)))
        try:
            signal.alarm(2)
            exp = env.from_string(t).render(**VARS); perr = None
        except Slow:
            continue
        except Exception as e:
            exp = None; perr = e
        finally:
            signal.alarm(0)
        try:
            got = render_qnr3({"template": t, "use_jinja": True, "template_jinja": t, "additional_template_fields": VARS})
            oerr = None
        except Exception as e:
            got = None; oerr = e
        if perr is None and oerr is None:
            if got == exp: same += 1
            else:
                differ += 1
                if differ <= 10: print("DIFF", repr(t), repr(got), repr(exp))
        elif perr is not None and oerr is not None: both_fail += 1
        elif oerr is not None:
            ours_only_fail += 1
            if ours_only_fail <= 5: print("OURS FAIL", repr(t), oerr, repr(exp)[:80])
        else:
            theirs_only_fail += 1
            if theirs_only_fail <= 5: print("THEIRS FAIL", repr(t), perr, repr(got)[:80])
    print(f"{n} templates: {same} same output, {both_fail} both fail, {differ} differ, ours only fail {ours_only_fail}, Jinja2 only fail {theirs_only_fail}")

main(int(sys.argv[2]) if len(sys.argv) > 2 else 2000, int(sys.argv[3]) if len(sys.argv) > 3 else 1)
