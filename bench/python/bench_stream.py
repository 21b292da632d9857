"""Cost of the per-token path from Python, with the baselines measured in the same run.

1. Streaming one long qnr4 output through write_decoded, at 1x and 2x its length, next to a
   loop that calls a trivial built-in (len) on the same tokens: the time per call must not grow.
2. Realistic outputs (reasoning, tool calls, cited answer; 3-5 byte pieces): write_decoded
   plus reading `content` and `reasoning`, against a bound C method (dict.get) called on the
   same tokens in the same kind of loop.
3. The same outputs, reading also the arguments of every tool call on every piece, against
   reading only `content` and `reasoning`; and reading every attribute (tool calls,
   citations, search queries too) against reading none. Then the same for one long tool
   call in 4-byte pieces, where every piece brings a piece of arguments.

The variants of one comparison are timed in turn, repeatedly, and the best time of each is
kept, so that a busy machine disturbs the ratios as little as it can.
"""

import sys
from functools import partial

import common
from common import qnr4_outputs, qnr4_tokens, split_tokens

from vantor_tarvik import PyFilter, PyFilterOptions

REPEATS = 5
INTERLEAVED_REPEATS = 15


def best_ns(run, data):
    return common.best_of_each([partial(run, data)], REPEATS)[0]


def best_of_each(runs, data):
    """Best time of each run on `data`, the runs timed in turn INTERLEAVED_REPEATS times."""
    return common.best_of_each([partial(run, data) for run in runs], INTERLEAVED_REPEATS)


def stream(tokens):
    f = PyFilter.qnr4()
    write = f.write_decoded
    for token in tokens:
        write(token)
    f.flush_partials()


def baseline(tokens):
    for token in tokens:
        len(token)


OPTIONS = PyFilterOptions().qnr4().stream_tool_actions()
TOOL_CALL = ('<|START_ACTION|>[{"tool_call_id": "0", "tool_name": "web_search", "parameters": '
             '{"query": "' + "weather in Paris today " * 200 + '"}}]<|END_ACTION|>')


def write_only(outputs):
    for tokens in outputs:
        write = PyFilter(OPTIONS).write_decoded
        for token in tokens:
            write(token)


def write_and_read_texts(outputs):
    for tokens in outputs:
        write = PyFilter(OPTIONS).write_decoded
        for token in tokens:
            r = write(token)
            r.content
            r.reasoning


def dict_get(outputs):
    get = {}.get
    for tokens in outputs:
        PyFilter(OPTIONS)
        for token in tokens:
            r = get(token)
            r
            r


def write_and_read_arguments(outputs):
    for tokens in outputs:
        write = PyFilter(OPTIONS).write_decoded
        for token in tokens:
            r = write(token)
            r.content
            r.reasoning
            for call in r.tool_calls:
                call.arguments


def write_and_read_all(outputs):
    for tokens in outputs:
        write = PyFilter(OPTIONS).write_decoded
        for token in tokens:
            r = write(token)
            r.content
            r.reasoning
            for call in r.tool_calls:
                call.arguments
            r.citations
            r.search_queries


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

    outputs = qnr4_outputs(200)
    n = sum(len(tokens) for tokens in outputs)
    get, bare, texts, arguments, everything = best_of_each(
        (dict_get, write_only, write_and_read_texts, write_and_read_arguments,
         write_and_read_all), outputs)
    print()
    print(f"200 qnr4 outputs, {n} pieces, ns per piece:")
    print(f"  dict.get                                {get / n:>7.1f}")
    print(f"  write_decoded                           {bare / n:>7.1f}")
    print(f"  write_decoded, content and reasoning    {texts / n:>7.1f}"
          f"   {texts / get:.2f}x dict.get")
    print(f"  ... and every tool call's arguments     {arguments / n:>7.1f}"
          f"   {arguments / texts:.2f}x content and reasoning alone")
    print(f"  write_decoded, every attribute          {everything / n:>7.1f}"
          f"   {everything / bare:.2f}x write_decoded alone")

    call = [split_tokens(TOOL_CALL, 4)] * 20
    n = sum(len(tokens) for tokens in call)
    texts, arguments = best_of_each((write_and_read_texts, write_and_read_arguments), call)
    print()
    print(f"one tool call, {n // len(call)} pieces of 4 bytes, ns per piece:")
    print(f"  write_decoded, content and reasoning    {texts / n:>7.1f}")
    print(f"  ... and every tool call's arguments     {arguments / n:>7.1f}"
          f"   {arguments / texts:.2f}x content and reasoning alone")

if __name__ == "__main__":
    main()
