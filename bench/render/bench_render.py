#!/usr/bin/env python3
"""The whole render_qnr4 call from Python, with the built-in qnr4-v1 Jinja template and with the
built-in Liquid template, next to Python's Jinja2 rendering the same Jinja source over the same
template variables (compiled once and cached, and compiled on every call), measured in one run
on a small and a realistic conversation; then the peak memory a large conversation takes on
top of what the process already held, as a multiple of the prompt's size; and the growth
of the call's time with the number of `additional_template_fields` keys (1x and 4x).

Every figure is the best of several runs, in microseconds per call. Before timing, each
conversation is rendered by all three and the prompts must be equal byte for byte: that is
what shows that Jinja2 was handed the same variables.

Usage: python3 bench/render/bench_render.py [--no-memory]
The module is taken from PYTHONPATH, else build/bench/python (Release), else build/default/python.
"""
import json
import os
import subprocess
import sys
import timeit

import jinja2

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
for _build in ("bench", "default"):
    sys.path.append(os.path.join(ROOT, "build", _build, "python"))

from vantor_tarvik import render_qnr4  # noqa: E402

with open(os.path.join(ROOT, "src", "templating", "templates", "qnr4-v1.jinja"), encoding="utf-8") as _f:
    JINJA_SOURCE = _f.read()


# ---- Conversations ----

TOOLS = [
    {"name": "web_search", "description": "Search the web for pages that answer a query",
     "parameters": {"type": "object", "properties": {"query": {"type": "string",
                    "description": "What to search for"}}, "required": ["query"]}},
    {"name": "get_weather", "description": "The \"current\" weather of a city",
     "parameters": {"type": "object", "properties": {"city": {"type": "string"},
                    "units": {"type": "string", "enum": ["metric", "imperial"]}},
                    "required": ["city"]}},
    {"name": "read_calendar", "description": "Events of the user's calendar on a day",
     "parameters": {"type": "object", "properties": {"date": {"type": "string",
                    "format": "date"}}, "required": ["date"]}},
    {"name": "send_email", "description": "Send an email on the user's behalf",
     "parameters": {"type": "object", "properties": {"to": {"type": "string"},
                    "subject": {"type": "string"}, "body": {"type": "string"}},
                    "required": ["to", "subject", "body"]}},
]

SENTENCE = ("The committee met on Tuesday to review the budget, the timetable and the open "
            "questions from the last meeting, and agreed to publish its notes by Friday. ")


def text(t):
    return [{"type": "text", "text": t}]


def document(i, size):
    return {"title": f"Report {i}", "url": f"https://example.com/reports/{i}",
            "snippet": (SENTENCE * (size // len(SENTENCE) + 1))[:size]}


def conversation(turns, answer_size, documents, document_size):
    """A system message, then `turns` rounds of question, tool call, tool result and answer."""
    messages = [{"role": "system", "content": text("You are a helpful assistant for a small team.")}]
    for i in range(turns):
        messages.append({"role": "user", "content": text(
            f"Question {i}: what did the committee decide about item {i}, and when is it due?")})
        call_id = f"call_{i}"
        messages.append({"role": "chatbot", "content": text("I will search the notes first."),
                         "tool_calls": [{"id": call_id, "name": "web_search",
                                         "parameters": json.dumps({"query": f"committee item {i}"})}]})
        messages.append({"role": "tool", "tool_call_id": call_id, "content": [
            {"type": "document", "document": {"title": f"Notes {i}", "text": SENTENCE * 2}}]})
        messages.append({"role": "chatbot", "content": text((SENTENCE * (answer_size // len(SENTENCE) + 1))[:answer_size])})
    messages.append({"role": "user", "content": text("Thanks. Summarise everything in one line.")})
    return {
        "messages": messages,
        "documents": [document(i, document_size) for i in range(documents)],
        "available_tools": TOOLS,
        "dev_instruction": "Answer briefly and cite your sources.",
    }


def small():
    return {"messages": [
        {"role": "system", "content": text("You are a helpful assistant.")},
        {"role": "user", "content": text("What is the capital of France?")},
    ]}


def realistic():
    # 1 + 7 * 4 + 1 = 30 messages, 4 tools, 3 documents.
    return conversation(turns=7, answer_size=1050, documents=3, document_size=1500)


def large():
    # 1 + 289 * 4 + 1 = 1,158 messages less the last answer: 1,157.
    config = conversation(turns=289, answer_size=4000, documents=100, document_size=100_000)
    config["messages"].pop(-2)
    return config


# ---- The variables the library hands to the Jinja template, built here for Jinja2 ----

def json_escape(s):
    return json.dumps(s, ensure_ascii=False)[1:-1]


def spaced(v):
    return json.dumps(v, ensure_ascii=False, separators=(", ", ": "))


def jinja_context(config):
    """The template variables of a Jinja render_qnr4 call, for the kinds of message the
    conversations above hold (no citations, no escaping table, no images)."""
    counter = 1 if config.get("documents") else 0
    numbers = {}
    out = []
    for m in config["messages"]:
        if m["role"] == "tool":
            number = numbers.setdefault(m["tool_call_id"], counter)
            if number == counter:
                counter += 1
            content = []
            for item in m["content"]:
                data = {"content": item["text"]} if item["type"] == "text" else item["document"]
                content.append({"type": "document", "document": {"data": data}})
            if out and out[-1]["role"] == "tool" and out[-1]["tool_call_id"] == number:
                out[-1]["content"].extend(content)
            else:
                out.append({"role": "tool", "tool_call_id": number, "content": content})
            continue
        calls = []
        for call in m.get("tool_calls", []):
            numbers[call["id"]] = counter
            calls.append({"id": str(counter), "type": "function", "function": {
                "name": json_escape(call["name"]), "arguments": json.loads(call["parameters"])}})
            counter += 1
        content = []
        for k, item in enumerate(m["content"]):
            kind = "thinking" if (item["type"] == "text" and k == 0 and calls) else item["type"]
            data = item.get("text", item.get("thinking"))
            content.append({"type": kind, "data": data, kind: data})
        out.append({"role": m["role"].upper(), "tool_calls": calls, "content": content,
                    "tool_results": []})
    tools = [{"type": "function", "function": {"name": json_escape(t["name"]),
              "description": json_escape(t["description"]), "parameters": t["parameters"]}}
             for t in config.get("available_tools", [])]
    return {
        "developer_instruction": config.get("dev_instruction"),
        "platform_instruction_override": None,
        "messages": out,
        "documents": config.get("documents", []),
        "available_tools": tools,
        "grounding": "ENABLED",
        "response_prefix": "",
        "json_schema": None,
        "json_mode": False,
        "add_generation_prompt": True,
        "bos_token": "<BOS_TOKEN>",
        "regen_tool_call_ids": False,
        "convert_first_system_msg": False,
        "tools": tools,
        "developer_preamble": config.get("dev_instruction"),
        "enable_citations": True,
    }


def environment():
    env = jinja2.Environment(trim_blocks=True, lstrip_blocks=True)
    env.filters["tojson"] = spaced
    return env


# ---- Timing ----

def best_us(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=7)) / number * 1e6


def measure(name, config):
    jinja_config = dict(config, use_jinja=True)
    context = jinja_context(config)
    cached = environment().from_string(JINJA_SOURCE)

    ours_jinja = render_qnr4(jinja_config)
    ours_liquid = render_qnr4(config)
    reference = cached.render(**context)
    if not (ours_jinja == ours_liquid == reference):
        sys.exit(f"{name}: the three prompts differ; the benchmark would compare different work")

    number = max(5, int(20_000 / (len(reference) / 100 + 50)))
    figures = {
        "ours, Jinja": best_us(lambda: render_qnr4(jinja_config), number),
        "ours, Liquid": best_us(lambda: render_qnr4(config), number),
        "Jinja2 cached": best_us(lambda: cached.render(**context), number),
        "Jinja2 compiling": best_us(lambda: environment().from_string(JINJA_SOURCE).render(**context),
                                    max(3, number // 20)),
    }
    return len(config["messages"]), len(reference.encode()), figures


def peak_memory(use_jinja):
    """Runs in a child process: resets the peak resident size, renders the large conversation
    once and prints the peak minus what was resident before, over the prompt's size."""
    code = f"""
import sys; sys.path[:0] = {sys.path!r}
sys.argv = ['']
import bench_render as b
config = b.large()
config['use_jinja'] = {use_jinja!r}
def status(key):
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')
before = status('VmRSS:')
prompt = b.render_qnr4(config)
peak = status('VmHWM:')
print(len(config['messages']), sum(len(d['snippet']) for d in config['documents']),
      len(prompt.encode()), peak - before)
"""
    out = subprocess.run([sys.executable, "-c", code], cwd=HERE, check=True,
                         capture_output=True, text=True).stdout.split()
    return [int(x) for x in out]


def main():
    print(f"Jinja2 {jinja2.__version__}; times in microseconds per call, best of 7 runs\n")
    header = (f"{'conversation':<34}{'prompt':>9}{'ours Jinja':>12}{'ours Liquid':>13}"
              f"{'J2 cached':>11}{'J2 compiling':>14}{'Jinja/cached':>14}{'Liquid/cached':>15}"
              f"{'J2 compiling/ours Jinja':>25}")
    print(header)
    for name, config in (("2 messages", small()),
                         ("30 messages, 4 tools, 3 documents", realistic())):
        messages, size, f = measure(name, config)
        print(f"{name:<34}{size:>8}B{f['ours, Jinja']:>12.1f}{f['ours, Liquid']:>13.1f}"
              f"{f['Jinja2 cached']:>11.1f}{f['Jinja2 compiling']:>14.1f}"
              f"{f['ours, Jinja'] / f['Jinja2 cached']:>13.2f}x"
              f"{f['ours, Liquid'] / f['Jinja2 cached']:>14.2f}x"
              f"{f['Jinja2 compiling'] / f['ours, Jinja']:>24.1f}x")
    print()
    for engine, use_jinja in (("Jinja", True), ("Liquid", False)):
        times = []
        for keys in (20_000, 80_000):
            config = {"messages": [], "use_jinja": use_jinja,
                      "additional_template_fields": {f"field{i}": i for i in range(keys)}}
            times.append(best_us(lambda: render_qnr4(config), 1) / 1e3)
        print(f"additional_template_fields, {engine}: 20,000 keys {times[0]:.1f} ms, 80,000 keys "
              f"{times[1]:.1f} ms: {times[1] / times[0]:.1f}x for 4x the keys")
    if "--no-memory" in sys.argv:
        return
    print()
    for engine, use_jinja in (("Jinja", True), ("Liquid", False)):
        messages, documents, prompt, extra = peak_memory(use_jinja)
        print(f"large conversation, {engine}: {messages} messages, {documents / 1e6:.1f} MB of "
              f"documents, prompt {prompt / 1e6:.1f} MB; peak extra memory {extra / 1e6:.1f} MB "
              f"= {extra / prompt:.1f}x the prompt")


if __name__ == "__main__":
    main()
