#!/usr/bin/env python3
"""Feeds the same random model outputs to the output filter of two builds and compares every
call's result. Usage: compare_filter_builds.py OLD_PYTHON_DIR NEW_PYTHON_DIR [STREAMS] [SEED]
(the directories hold the built vantor_tarvik module, e.g. build/default/python)."""
import json
import random
import subprocess
import sys

PIECES = [
    "<|START_RESPONSE|>", "<|END_RESPONSE|>", "<|START_THINKING|>", "<|END_THINKING|>",
    "<|START_ACTION|>", "<|END_ACTION|>", "<|START_TEXT|>", "<|END_TEXT|>",
    "Grounded answer:", "Answer:", "Plan:", "Reflection:", "Action:", "Relevant Documents:",
    "Cited Documents:", "Search:", "|||", "\n", "STOP", "<|END",
    "<co>", "</co: 0:[1,2]>", "<co: 1,2>", "</co: 1,2>", "</co: 1:[0],0:[x]>", "<code>", "<", ">",
    '{"tool_call_id": "c1", "tool_name": "web", "parameters": {"q": "a b", "n": [1, {"x": 2}]}}',
    '[{"tool_name": "calc", "parameters": {"e": "1+1"}}]', '"tool_name":', '"parameters":',
    "{", "}", "[", "]", '"', ",", ":", "\\", " ", "  ", "\t", "\u3000", "\u00a0",
    "word", "wörd", "日本語", "🙂", "x", "yes", "no", "Answer: x ", "A", "nswer:",
]


def random_text(rng):
    parts = [rng.choice(PIECES) for _ in range(rng.randint(1, 40))]
    return "".join(parts)


def cuts(rng, text):
    out, i = [], 0
    while i < len(text):
        n = rng.choice([1, 1, 2, 3, 5, 8, 20])
        out.append(text[i:i + n])
        i += n
    if rng.random() < 0.1:
        out.insert(rng.randint(0, len(out)), "")
    return out


def dump(r):
    def obj(x):
        if isinstance(x, (str, int, float, bool)) or x is None:
            return x
        if isinstance(x, (list, tuple)):
            return [obj(v) for v in x]
        return {k: obj(getattr(x, k)) for k in dir(x) if not k.startswith("_") and not callable(getattr(x, k))}
    return obj(r)


def child(streams, seed):
    import vantor_tarvik as vt
    for case in range(streams):
        rng = random.Random(seed * 1000003 + case)
        presets = [p for p in ["rag", "multi_hop", "search_query", "qnr3", "qnr4"] if rng.random() < 0.3]
        text = random_text(rng)
        pieces = cuts(rng, text)
        chosen = rng.random()
        orng = random.Random(seed * 7 + case)
        o = vt.PyFilterOptions()
        for p in presets:
            o = getattr(o, p)() or o
        o = options_rest(o, orng)
        f = vt.PyFilter(o)
        if chosen < 0.1:
            print(json.dumps([case, "full_text", dump(f.process_full_text(text))]))
            continue
        if chosen < 0.15:
            print(json.dumps([case, "full", dump(f.process_full(pieces))]))
            continue
        for i, p in enumerate(pieces):
            print(json.dumps([case, i, dump(f.write_decoded(p))]))
        print(json.dumps([case, "flush", dump(f.flush_partials())]))


def options_rest(o, rng):
    steps = [
        lambda o: o.with_chunk_size(rng.choice([0, 1, 2, 3, 5])),
        lambda o: o.with_left_trimmed(),
        lambda o: o.with_right_trimmed(),
        lambda o: o.stream_tool_actions(),
        lambda o: o.stream_processed_params(),
        lambda o: o.stream_non_grounded_answer(),
        lambda o: o.with_exclusive_stops(rng.sample(["STOP", "no", "x" * 40, "</co"], 1)),
        lambda o: o.with_inclusive_stops(rng.sample(["STOP", "<|END", "yes"], 1)),
        lambda o: o.no_tools(),
    ]
    for step in steps:
        if rng.random() < 0.3:
            o = step(o) or o
    return o


def main():
    if sys.argv[1] == "--child":
        child(int(sys.argv[2]), int(sys.argv[3]))
        return 0
    old, new = sys.argv[1], sys.argv[2]
    streams = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    outs = []
    for path in (old, new):
        env = {"PYTHONPATH": path, "PATH": "/usr/bin:/bin"}
        outs.append(subprocess.run([sys.executable, __file__, "--child", str(streams), str(seed)],
                                   env=env, capture_output=True, text=True, check=True).stdout.splitlines())
    diffs = 0
    for a, b in zip(*outs):
        if a != b:
            diffs += 1
            if diffs <= 5:
                print("old:", a[:400], "\nnew:", b[:400])
    if len(outs[0]) != len(outs[1]):
        print("different number of calls", len(outs[0]), len(outs[1]))
        diffs += 1
    print(f"{len(outs[0])} calls over {streams} streams, {diffs} differing")
    return 1 if diffs else 0


if __name__ == "__main__":
    sys.exit(main())
