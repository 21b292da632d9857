"""Shared by the Python benchmark scripts: finding the built module, qnr4 outputs, and timing
runs in turn."""

import os
import re
import sys
import time

# PYTHONPATH wins; otherwise the release build of the bench preset, then the default build.
_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
for _build in ("bench", "default"):
    sys.path.append(os.path.join(_ROOT, "build", _build, "python"))

_THINKING = "The user asks about the weather. The search results say it is sunny and warm. "
_ANSWER = ("It is <co>sunny</co: 0:[0]> in Paris today, with a high of <co>24 degrees</co: "
           "0:[1],1:[0]>, and a light breeze from the west. ")


_ACTION = ('[{"tool_call_id": "0", "tool_name": "web_search", "parameters": {"query": '
           '"weather in Paris today", "max_results": 5}}, {"tool_call_id": "1", "tool_name": '
           '"calendar", "parameters": {"date": "2024-06-01", "time_zone": "Europe/Paris"}}]')


def qnr4_tokens(paragraphs, size=4):
    """A qnr4 output with `paragraphs` paragraphs of reasoning and of cited answer, split
    like a tokenizer would: special tokens whole, other text in short pieces."""
    text = ("<|START_THINKING|>" + _THINKING * paragraphs + "<|END_THINKING|>"
            + "<|START_TEXT|>" + _ANSWER * paragraphs + "<|END_TEXT|>")
    return split_tokens(text, size)


def qnr4_outputs(count, paragraphs=3):
    """`count` qnr4 outputs as token lists, each with reasoning, two tool calls and a cited
    answer, in pieces of 3 to 5 bytes like a tokenizer's."""
    text = ("<|START_THINKING|>" + _THINKING * paragraphs + "<|END_THINKING|>"
            + "<|START_ACTION|>" + _ACTION + "<|END_ACTION|>"
            + "<|START_TEXT|>" + _ANSWER * paragraphs + "<|END_TEXT|>")
    return [split_tokens(text, 3 + i % 3) for i in range(count)]


def split_tokens(text, size):
    """Special tokens whole, other text in pieces of `size` characters."""
    tokens = []
    for part in re.split(r"(<\|[A-Z_]+\|>)", text):
        if part.startswith("<|"):
            tokens.append(part)
        else:
            tokens.extend(part[i:i + size] for i in range(0, len(part), size))
    return tokens


def best_of_each(runs, repeats):
    """Best time in nanoseconds of each run (a callable without arguments), the runs timed in
    turn `repeats` times, so that a busy machine disturbs their ratios as little as it can."""
    best = [None] * len(runs)
    for _ in range(repeats):
        for i, run in enumerate(runs):
            start = time.perf_counter_ns()
            run()
            elapsed = time.perf_counter_ns() - start
            best[i] = elapsed if best[i] is None else min(best[i], elapsed)
    return best
