"""Streams a sample qnr4 model output through PyFilter in small pieces and prints what each
piece adds: reasoning, answer text and citations.

Run with the built module on the path, e.g. PYTHONPATH=build/default/python python3 examples/stream.py
"""

import os
import re
import sys

# Fall back to the default build directory when PYTHONPATH does not name the module.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                             "default", "python"))

from vantor_tarvik import PyFilter  # noqa: E402

OUTPUT = (
    "<|START_THINKING|>The user asks about the weather in Paris. The search result says it "
    "is sunny with a high of 24 degrees.<|END_THINKING|>"
    "<|START_TEXT|>It is <co>sunny</co: 0:[0]> in Paris today, with a high of "
    "<co>24 degrees</co: 0:[1]>.<|END_TEXT|>"
)


def pieces(text, size=4):
    """Splits like a tokenizer would: special tokens whole, other text in short pieces."""
    for part in re.split(r"(<\|[A-Z_]+\|>)", text):
        if part.startswith("<|"):
            yield part
        else:
            for i in range(0, len(part), size):
                yield part[i:i + size]


def show(label, result):
    if result.reasoning is not None:
        print(f"{label:>20}  reasoning {result.reasoning!r}")
    if result.content is not None:
        print(f"{label:>20}  content   {result.content!r}")
    for c in result.citations:
        sources = ", ".join(f"tool call {s.tool_call_index} results {s.tool_result_indices}"
                            for s in c.sources)
        print(f"{label:>20}  citation  {c.text!r} at characters {c.start_index}..{c.end_index}"
              f" ({sources})")


def main():
    f = PyFilter.qnr4()
    content, reasoning = [], []
    for piece in pieces(OUTPUT):
        result = f.write_decoded(piece)
        show(repr(piece), result)
        content.append(result.content or "")
        reasoning.append(result.reasoning or "")
    final = f.flush_partials()
    show("(flush)", final)
    content.append(final.content or "")
    print()
    print("reasoning:", "".join(reasoning))
    print("answer:   ", "".join(content))


if __name__ == "__main__":
    main()
