"""The Python side of memory_limit_sweep.py: renders one large conversation in a new thread
under an address-space limit set, once the config is built, `headroom` MB above the address
space in use. Prints "prompt", "MemoryError" or "error: <text>"; anything else is a fault.

Usage: python_child.py qnr3|qnr4 liquid|jinja documents|messages|tools|schemas|numbers HEADROOM_MB
"""
import resource
import sys
import threading

import vantor_tarvik as vt

# As many messages of one text item as the conversion's bound on values (2^20) lets through.
MESSAGES = 170000
# Rounds of a question, a tool call and its result, within the same bound.
ROUNDS = 45000
# Tools with a schema of forty parameters each, and one document of a million numbers.
TOOLS = 5000
PARAMETERS = 40
NUMBERS = 1000000


def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    fmt, engine, workload, headroom = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    # One short message, unless the workload is the conversation itself.
    config = {"use_jinja": engine == "jinja", "messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}]}
    if workload == "messages":
        line = "A line of a long conversation, forty-odd bytes."
        config["messages"] = [
            {"role": "user" if i % 2 == 0 else "chatbot", "content": [{"type": "text", "text": line}]}
            for i in range(MESSAGES)
        ]
    elif workload == "tools":
        config["messages"] = []
        for r in range(ROUNDS):
            config["messages"] += [
                {"role": "user", "content": [{"type": "text", "text": "What is the weather?"}]},
                {"role": "chatbot", "tool_calls": [
                    {"id": f"call{r}", "name": "search", "parameters": '{"query": "weather", "days": [1, 2, 3]}'}]},
                {"role": "tool", "tool_call_id": f"call{r}", "content": [
                    {"type": "document", "document": {"title": "Forecast", "text": "Sunny, then rain."}}]},
            ]
    elif workload == "schemas":
        names = [f"param_{j}" for j in range(PARAMETERS)]
        config["available_tools"] = [
            {"name": f"tool_{i}", "description": "A tool that takes forty parameters.", "parameters": {
                "type": "object",
                "properties": {n: {"type": "string", "description": f"The parameter {n}."} for n in names},
                "required": names}}
            for i in range(TOOLS)
        ]
    elif workload == "numbers":
        config["documents"] = [{"title": "Numbers", "numbers": list(range(NUMBERS))}]
    else:
        config["documents"] = [{"text": chr(ord("a") + i % 26) * 1000} for i in range(100000)]
    render = vt.render_qnr4 if fmt == "qnr4" else vt.render_qnr3
    outcome = []
    go = threading.Event()

    # The render runs on a thread of its own, whose first C++ exception may well be the
    # out-of-memory one; the thread is started before the limit so that its stack exists.
    def work():
        go.wait()
        try:
            render(config)
            outcome.append("prompt")
        except MemoryError:
            outcome.append("MemoryError")
        except Exception as e:  # any other clean error is reported, and fails the sweep
            outcome.append(f"error: {type(e).__name__}: {e}")

    thread = threading.Thread(target=work)
    thread.start()
    limit = address_space() + headroom * 1024 * 1024
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    go.set()
    thread.join()
    print(outcome[0] if outcome else "no outcome", flush=True)


main()
