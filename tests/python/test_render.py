"""render_qnr3 and render_qnr4: argument checks, config conversion, the three error stages."""

import collections.abc
import math
import unittest

import vantor_tarvik
from vantor_tarvik import render_qnr3, render_qnr4

HI = [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}]


def dump(value, render=render_qnr3):
    """The JSON text that a Jinja template's tojson writes for a converted value."""
    return render({
        "use_jinja": True,
        "template_jinja": "{{ x | tojson }}",
        "additional_template_fields": {"x": value},
    })


class Pairs(collections.abc.Mapping):
    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class Seq(collections.abc.Sequence):
    def __init__(self, *items):
        self._items = items

    def __getitem__(self, i):
        return self._items[i]

    def __len__(self):
        return len(self._items)


class BrokenMapping(Pairs):
    def __iter__(self):
        raise LookupError("no keys today")


class InterruptingSequence(Seq):
    def __len__(self):
        raise KeyboardInterrupt


def expected_doc(fmt, keys):
    lines = [
        f"Render a Quenor {fmt} format prompt.",
        "",
        "# Arguments",
        "",
        "* `config` - Dict with rendering options:",
    ]
    lines += [f"  - `{key}` ({mark}): {text}" for key, mark, text in keys]
    lines += [
        "",
        "# Returns",
        "",
        "The rendered prompt string.",
        "",
        "# Example",
        "",
        "```python",
        f'render_qnr{fmt}({{"messages": [{{"role": "user", "content": [{{"type": "text", "text": "Hi"}}]}}]}})',
        "```",
    ]
    return "\n".join(lines)


KEYS = {
    "messages": ("required", "List of message dicts to include in the prompt."),
    "dev_instruction": ("optional", "Developer instruction to include."),
    "platform_instruction": ("optional", "Platform instruction override."),
    "documents": ("optional", "Documents to include for grounding."),
    "available_tools": ("optional", "Tools available to the model."),
    "safety_mode": ("optional", "Safety mode configuration."),
    "citation_quality": ("optional", 'Citation quality setting (default: "on").'),
    "grounding": ("optional", 'Grounding configuration (default: "enabled").'),
    "reasoning_type": ("optional", "Reasoning/thinking mode configuration."),
    "skip_preamble": ("optional", "Whether to skip the preamble section (default: false)."),
    "response_prefix": ("optional", "Prefix for the response."),
    "json_schema": ("optional", "JSON schema for structured output."),
    "json_mode": ("optional", "Whether to enable JSON mode (default: false)."),
    "additional_template_fields": ("optional", "Additional fields to substitute in the template."),
    "escaped_special_tokens": ("optional", "Special tokens to escape in the output."),
}
QNR3_KEYS = ["messages", "dev_instruction", "documents", "available_tools", "safety_mode",
             "citation_quality", "reasoning_type", "skip_preamble", "response_prefix",
             "json_schema", "json_mode", "additional_template_fields", "escaped_special_tokens"]
QNR4_KEYS = ["messages", "dev_instruction", "platform_instruction", "documents",
             "available_tools", "grounding", "response_prefix", "json_schema", "json_mode",
             "additional_template_fields", "escaped_special_tokens"]


class FunctionsTest(unittest.TestCase):
    def test_signatures_and_docstrings(self):
        for fn, fmt, keys in ((render_qnr3, 3, QNR3_KEYS), (render_qnr4, 4, QNR4_KEYS)):
            self.assertEqual(fn.__name__, f"render_qnr{fmt}")
            self.assertEqual(fn.__text_signature__, "(config)")
            self.assertEqual(fn.__module__, "vantor_tarvik")
            self.assertEqual(fn.__doc__, expected_doc(fmt, [(k, *KEYS[k]) for k in keys]))
        self.assertEqual(vantor_tarvik.__all__[-2:], ["render_qnr3", "render_qnr4"])

    def test_arguments(self):
        for fn in (render_qnr3, render_qnr4):
            self.assertEqual(fn(config={"template": "k"}), "k")
            self.assertEqual(fn({"template": "p"}), "p")

            class SubDict(dict):
                pass

            self.assertEqual(fn(SubDict(template="s")), "s")
            for bad_call in (lambda: fn(), lambda: fn({}, {}), lambda: fn(cfg={})):
                self.assertRaises(TypeError, bad_call)
            for not_a_dict in ([], Pairs({}), "x", None):
                with self.assertRaises(TypeError) as cm:
                    fn(not_a_dict)
                self.assertIn("config", str(cm.exception))

    def test_renders_with_both_engines(self):
        config = {
            "messages": HI,
            "template": "{% for m in messages %}{{ m.role | downcase }}:{{ m.content[0].data }}{% endfor %}",
        }
        self.assertEqual(render_qnr3(config), "user:Hi")
        self.assertEqual(render_qnr4(config), "user:Hi")
        jinja = {"messages": HI, "use_jinja": True,
                 "template_jinja": "{{ messages[0].content[0].text }}{{ bos_token }}"}
        self.assertEqual(render_qnr3(jinja), "Hi<BOS_TOKEN>")
        self.assertEqual(render_qnr4(jinja), "Hi<BOS_TOKEN>")
        # A prompt holding NUL characters comes back whole.
        self.assertEqual(render_qnr3({"template": "a{{ x }}b",
                                      "additional_template_fields": {"x": "\0\0"}}), "a\0\0b")
        # No messages key: the default (empty) list is used.
        self.assertEqual(render_qnr4({"template": "{{ messages.size }}"}), "0")

    def test_long_prompts_come_back_whole(self):
        # Prompts far longer than one piece of the engines' output, ASCII or not, through both
        # engines; the Jinja one is written by a macro called as output.
        for word in ("abcdefgh", "\u00e9t\u00e9 \u20ac \U0001F600 "):
            texts = [f"{word}{i}" * 50 for i in range(2000)]
            messages = [{"role": "user", "content": [{"type": "text", "text": t}]} for t in texts]
            expected = "|".join(texts) + "|"
            liquid = {"messages": messages,
                      "template": "{% for m in messages %}{{ m.content[0].data }}|{% endfor %}"}
            jinja = {"messages": messages, "use_jinja": True,
                     "template_jinja": "{% macro all() %}{% for m in messages %}"
                                       "{{ m.content[0].text }}|{% endfor %}{% endmacro %}{{ all() }}"}
            for fn in (render_qnr3, render_qnr4):
                with self.subTest(word=word, fn=fn.__name__):
                    self.assertEqual(fn(liquid), expected)
                    self.assertEqual(fn(jinja), expected)

    def test_config_is_only_read(self):
        # The call hands its own copy of the config over to rendering; the caller's dict and
        # everything in it stay as they were, so the same dict renders the same prompt again.
        document = {"title": "<T>", "body": ["a", {"b": 1}]}
        config = {"messages": HI, "documents": [document], "escaped_special_tokens": {"<T>": "[T]"},
                  "additional_template_fields": {"x": [1, 2]},
                  "available_tools": [{"name": "t", "description": "d", "parameters": {}}]}
        before = repr(config)
        for render in (render_qnr3, render_qnr4):
            for use_jinja in (False, True):
                config["use_jinja"] = use_jinja
                first = render(config)
                self.assertEqual(render(config), first)
                self.assertIn("[T]", first)
        del config["use_jinja"]
        self.assertEqual(repr(config), before)


class ConversionTest(unittest.TestCase):
    def test_values(self):
        cases = [
            (None, "null"),
            (True, "true"),
            (-(2 ** 63), "-9223372036854775808"),
            (1.5, "1.5"),
            (math.nan, "null"),
            (-math.inf, "null"),
            ("é\n", '"é\\n"'),
            ((1, [2]), "[1, [2]]"),
            ({"b": 1, "a": 2}, '{"b": 1, "a": 2}'),
            (frozenset([3]), "[3]"),
            (Pairs({"k": (1,)}), '{"k": [1]}'),
            (Seq(1, "x"), '[1, "x"]'),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(dump(value), expected)
        # 2**64 - 1 still fits (as an unsigned integer).
        self.assertEqual(render_qnr3({"template": "{{ x }}",
                                      "additional_template_fields": {"x": 2 ** 64 - 1}}),
                         str(2 ** 64 - 1))

    def test_nan_reads_like_none(self):
        self.assertEqual(
            render_qnr3({"template": "{{ citation_mode }}", "citation_quality": math.nan}), "")
        self.assertEqual(
            render_qnr3({"template": "{{ citation_mode }}", "citation_quality": None}), "")
        self.assertEqual(render_qnr3({"template": "{{ citation_mode }}"}), "ON")

    def assertInvalidConfig(self, config, fragment=""):
        with self.assertRaises(ValueError) as cm:
            render_qnr3(config)
        text = str(cm.exception)
        self.assertTrue(text.startswith("Invalid config: "), text)
        self.assertIn(fragment, text)
        self.assertIsNone(cm.exception.__cause__)
        return text

    def test_unconvertible_values(self):
        for bad in (b"x", bytearray(b"x"), 2 ** 64, -(2 ** 63) - 1, object(), {1: "x"},
                    {"a": [{("t",): 1}]}, BrokenMapping({}), "\ud800"):
            with self.subTest(bad=repr(bad)):
                self.assertInvalidConfig({"additional_template_fields": {"x": bad}})
        self.assertInvalidConfig({"x": b""}, "bytes")
        self.assertInvalidConfig({"x": BrokenMapping({})}, "no keys today")

    def test_deep_and_cyclic_values_fail_cleanly(self):
        deep = []
        for _ in range(100000):
            deep = [deep]
        self.assertInvalidConfig({"additional_template_fields": {"x": deep}}, "nesting too deep")
        cyclic = []
        cyclic.append(cyclic)
        self.assertInvalidConfig({"additional_template_fields": {"x": cyclic}}, "nesting too deep")
        mapping = {}
        mapping["m"] = mapping
        self.assertInvalidConfig(mapping, "nesting too deep")

    def test_copies_of_shared_objects_are_bounded(self):
        # Every level reaches one object twice: 2**40 values once copied.
        shared = ["leaf"]
        for _ in range(40):
            shared = [shared, shared]
        # One text of 1 MiB reached 300 times.
        text = "x" * (1 << 20)
        for name, value in (("shared list", shared), ("shared text", [text] * 300)):
            with self.subTest(name):
                self.assertInvalidConfig({"additional_template_fields": {"x": value}},
                                         "config too large")

    def test_interrupt_passes_through(self):
        with self.assertRaises(KeyboardInterrupt):
            render_qnr3({"x": InterruptingSequence()})

    def test_reading_errors_name_the_field(self):
        text = self.assertInvalidConfig({"nonsense": 1})
        self.assertIn("nonsense", text)
        self.assertEqual(
            self.assertInvalidConfig({"messages": [{"role": "bogus"}]}),
            "Invalid config: messages[0].role: invalid Role 'bogus', expected one of: "
            "unknown, system, user, chatbot, tool")
        with self.assertRaises(ValueError) as cm:
            render_qnr4({"platform_instruction": 5, "use_jinja": True, "template_id": "bad"})
        self.assertTrue(str(cm.exception).startswith("Invalid config: platform_instruction: "))


class RenderErrorTest(unittest.TestCase):
    def assertRenderError(self, fn, config, expected):
        with self.assertRaises(ValueError) as cm:
            fn(config)
        self.assertEqual(str(cm.exception)[:len(expected)], expected)
        self.assertIsNone(cm.exception.__cause__)

    def test_errors(self):
        unknown = "Render error: Template validation error: unknown template id: "
        self.assertRenderError(render_qnr3, {"use_jinja": True, "template_id": "QNR3-V1"},
                               unknown + "QNR3-V1")
        self.assertRenderError(render_qnr4, {"use_jinja": True, "template_id": "qnr3-v1"},
                               unknown + "qnr3-v1")
        self.assertRenderError(
            render_qnr3, {"messages": [{"role": "user", "content": [{"type": "multipart"}]}]},
            "Render error: Template validation error: multipart content type is not supported "
            "for quenor 3")
        self.assertRenderError(render_qnr3, {"template": "{% if %}"},
                               "Render error: Template parsing error: ")
        self.assertRenderError(render_qnr4, {"use_jinja": True, "template_jinja": "{{ a.b.c }}"},
                               "Render error: Template parsing error: ")
        self.assertRenderError(
            render_qnr4,
            {"messages": [{"role": "chatbot",
                           "tool_calls": [{"id": "a", "name": "n", "parameters": "{"}]}]},
            "Render error: JSON serialization error: ")


if __name__ == "__main__":
    unittest.main()
