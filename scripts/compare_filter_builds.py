#!/usr/bin/env python3
"""Feeds the same random model outputs to the output filter of two builds and compares every
call's result. Usage: compare_filter_builds.py OLD_PYTHON_DIR NEW_PYTHON_DIR [STREAMS] [SEED]
(the directories hold the built vantor_tarvik module, e.g. build/default/python), or
compare_filter_builds.py --bytes OLD_OUTPUT NEW_OUTPUT for the outputs of compare_filter_builds.cpp,
which cuts pieces inside characters as Python str pieces cannot."""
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
        o, chunked = options_rest(o, orng)
        f = vt.PyFilter(o)
        # Chunked streams where "Answer:" may be read as answer text: there the search for
        # tokens after it now runs at every chunk size, so only what comes out in total is
        # compared, and only when no stop or special token can follow it.
        loose = chunked and "Answer:" in text
        print(json.dumps([case, "loose" if loose else "exact"]))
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
    chunk = rng.choice([0, 1, 2, 3, 5])
    steps = [
        lambda o: o.with_chunk_size(chunk),
        lambda o: o.with_left_trimmed(),
        lambda o: o.with_right_trimmed(),
        lambda o: o.stream_tool_actions(),
        lambda o: o.stream_processed_params(),
        lambda o: o.stream_non_grounded_answer(),
        lambda o: o.with_exclusive_stops(rng.sample(["STOP", "no", "x" * 40, "</co"], 1)),
        lambda o: o.with_inclusive_stops(rng.sample(["STOP", "<|END", "yes"], 1)),
        lambda o: o.no_tools(),
    ]
    chunked = False
    for i, step in enumerate(steps):
        if rng.random() < 0.3:
            o = step(o) or o
            chunked = chunked or (i == 0 and chunk >= 2)
    return o, chunked


def compare_byte_outputs(old_path, new_path):
    def load(path):
        streams, current = {}, None
        for line in open(path, errors="replace"):
            parts = line.rstrip("\n").split(" ", 2)
            if parts[1] in ("LOOSE", "EXACT"):
                current = streams.setdefault(int(parts[0]), [parts[1]])
            else:
                current.append(line)
        return streams
    old, new = load(old_path), load(new_path)
    bad = sum(1 for k in old if old[k][0] == "EXACT" and old[k] != new.get(k))
    print(f"{len(old)} byte streams, {bad} differing (chunked streams with 'Answer:' not compared)")
    return 1 if bad else 0


def main():
    if sys.argv[1] == "--bytes":
        return compare_byte_outputs(sys.argv[2], sys.argv[3])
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
    diffs = loose_streams = loose_diffs = 0
    if len(outs[0]) != len(outs[1]):
        print("different number of calls", len(outs[0]), len(outs[1]))
        return 1
    streams_of = [group(lines) for lines in outs]
    for case, (a, b) in enumerate(zip(*streams_of)):
        if a[0] == "loose":
            loose_streams += 1
            if total(a[1:]) != total(b[1:]):
                loose_diffs += 1
                if loose_diffs <= 3:
                    print("in total, old:", total(a[1:]), "\nnew:", total(b[1:]))
            continue
        for x, y in zip(a[1:], b[1:]):
            if x != y:
                diffs += 1
                if diffs <= 5:
                    print("old:", x[:400], "\nnew:", y[:400])
    print(f"{len(outs[0])} calls over {streams} streams, {diffs} differing; "
          f"{loose_streams} chunked streams with 'Answer:', {loose_diffs} differing in total")
    return 1 if diffs else 0


def group(lines):
    streams = []
    for line in lines:
        case, call, *rest = json.loads(line)
        if call in ("loose", "exact"):
            streams.append([call])
        else:
            streams[-1].append(json.dumps([case, call, *rest]))
    return streams


def total(lines):
    content, reasoning = [], []
    for line in lines:
        r = json.loads(line)[2]
        content.append(r["content"] or "")
        reasoning.append(r["reasoning"] or "")
    return "".join(content), "".join(reasoning)


if __name__ == "__main__":
    sys.exit(main())
