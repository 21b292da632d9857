"""Leak check: streams qnr4 outputs through fresh filters for a few hundred thousand
write_decoded calls, reading every attribute of every result, and prints the resident set
size and the interpreter's count of allocated memory blocks along the way. A leak of even
one small object or C++ record per call shows as steady growth."""

import os
import sys

from common import qnr4_tokens

from vantor_tarvik import PyFilter, PyFilterOptions

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE // 1024


def read_all(result):
    n = len(result.content or "") + len(result.reasoning or "")
    for c in result.citations:
        n += c.start_index + c.end_index + len(c.text) + c.is_thinking
        for s in c.sources:
            n += s.tool_call_index + len(s.tool_result_indices)
    for t in result.tool_calls:
        n += t.index + len(t.id) + len(t.name) + len(t.arguments)
        n += sum(len(p.name) + len(p.value_delta) for p in t.processed_params)
    for q in result.search_queries:
        n += q.index + len(q.text)
    return n


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 400_000
    tokens = qnr4_tokens(20)
    opts = PyFilterOptions().qnr4().stream_processed_params()
    tool = ['<|START_ACTION|>', '[{"tool_call_id": "0", "tool_name": "search", ',
            '"parameters": {"query": "weather', ' in Paris", "n": 3}}]', '<|END_ACTION|>']
    done, checkpoints = 0, []
    step = calls // 8
    while done < calls:
        f = PyFilter(opts) if done % 2 else PyFilter.qnr4(1)
        for token in tool + tokens:
            read_all(f.write_decoded(token))
            done += 1
            if done % step == 0:
                checkpoints.append((done, rss_kib(), sys.getallocatedblocks()))
        read_all(f.flush_partials())
        repr(f)
    for n, kib, blocks in checkpoints:
        print(f"{n:>9} calls  rss {kib:>7} KiB  python blocks {blocks:>7}")
    growth = checkpoints[-1][1] - checkpoints[1][1]
    block_growth = checkpoints[-1][2] - checkpoints[1][2]
    print(f"growth after the first {checkpoints[1][0]} calls: {growth} KiB, "
          f"{block_growth} blocks")
    return 0 if growth < 1024 and block_growth < 1000 else 1


if __name__ == "__main__":
    sys.exit(main())
