#!/usr/bin/env python3
"""Renders the engine's test cases with Python's Jinja2 and writes tests/golden/jinja/cases.json.

Each case is a template and a context; the golden file records Jinja2's output, or that it
failed (at compile or at render time). Cases marked "ours": "error" are ones our engine rejects
on purpose although Jinja2 accepts them; the file keeps Jinja2's output beside that mark.

Run from anywhere:  python3 tests/jinja/generate_golden.py
"""
import json
import os

import jinja2

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "golden", "jinja", "cases.json")

MESSAGES = [
    {"role": "system", "content": "You are helpful."},
    {"role": "user", "content": "Hi"},
    {"role": "assistant", "content": "Hello!", "tool_calls": [
        {"id": "1", "type": "function", "function": {"name": "search", "arguments": {"q": "x,y"}}}]},
    {"role": "tool", "tool_call_id": 1, "content": [{"type": "text", "text": "result"}]},
    {"role": "user", "content": [{"type": "text", "text": "A"}, {"type": "image", "data": ""},
                                 {"type": "text", "text": "B"}]},
]

CHAT_TEMPLATE = """{{- bos_token }}
{%- if messages[0]['role'] == 'system' %}
    {%- set system_message = messages[0]['content'] %}
    {%- set loop_messages = messages[1:] %}
{%- else %}
    {%- set system_message = 'You are a helpful assistant.' %}
    {%- set loop_messages = messages %}
{%- endif %}
<|im_start|>system
{{ system_message }}
{%- if tools is defined and tools is not none %}

# Tools
{%- for tool in tools %}
{{ tool | tojson }}
{%- endfor %}
{%- endif %}<|im_end|>
{% for message in loop_messages %}
    {%- if message.role == 'user' or message.role == 'assistant' and not message.tool_calls %}
        {{- '<|im_start|>' + message.role + '\n' }}
        {%- if message.content is string %}
            {{- message.content }}
        {%- else %}
            {%- for part in message.content %}
                {%- if part.type == 'text' %}{{ part.text }}{% elif part.type == 'image' %}<image>{% endif %}
            {%- endfor %}
        {%- endif %}
        {{- '<|im_end|>\n' }}
    {%- elif message.role == 'assistant' %}
        {{- '<|im_start|>assistant' }}
        {%- for tool_call in message.tool_calls %}
            {{- '\n<tool_call>\n{"name": "' }}{{ tool_call.function.name }}{{ '", "arguments": ' }}{{ tool_call.function.arguments | tojson }}{{ '}\n</tool_call>' }}
        {%- endfor %}
        {{- '<|im_end|>\n' }}
    {%- elif message.role == 'tool' %}
        {%- if loop.index0 == 0 or loop_messages[loop.index0 - 1].role != 'tool' %}
            {{- '<|im_start|>user' }}
        {%- endif %}
        {{- '\n<tool_response>\n' }}{{ message.content[0].text }}{{ '\n</tool_response>' }}
        {%- if loop.last or loop_messages[loop.index0 + 1].role != 'tool' %}
            {{- '<|im_end|>\n' }}
        {%- endif %}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\n' }}
{%- endif %}
"""

# (name, template, context) or (name, template, context, {"ours": "error"})
CASES = [
    # --- text, whitespace control, comments ---
    ("plain text", "Hello world", {}),
    ("trailing newline dropped", "Hello\n", {}),
    ("only one trailing newline dropped", "Hello\n\n", {}),
    ("crlf normalised", "a\r\nb\rc\r\n", {}),
    ("trim_blocks drops newline after block", "{% if true %}\nyes\n{% endif %}\nafter", {}),
    ("lstrip_blocks strips indentation", "  {% if true %}\n  x\n  {% endif %}\n", {}),
    ("lstrip does not apply to variables", "  {{ 'v' }}\n", {}),
    ("lstrip needs only whitespace before tag", "a {% if true %}b{% endif %}", {}),
    ("minus strips both sides", "a  \n {%- if true -%}  \n b {%- endif -%} \n c", {}),
    ("minus on variables", "a \n {{- 'x' -}} \n b", {}),
    ("plus disables lstrip", "  {%+ if true %}x{% endif %}", {}),
    ("plus disables trim", "{% if true +%}\nx{% endif %}", {}),
    ("comment removed", "a{# comment #}b", {}),
    ("comment trimmed like block", "a\n  {# c #}\nb", {}),
    ("comment with minus", "a  {#- c -#}  b", {}),
    ("multiline comment", "a{# x\ny\nz #}b", {}),
    ("unterminated comment", "a{# x", {}),
    ("comment opener at the very end", "a{#", {}),
    ("raw opener at the very end", "a{% raw %}", {}),
    ("raw block", "{% raw %}{{ x }}{% if %}{% endraw %}", {}),
    ("raw block with whitespace control", "a {%- raw -%} {{ y }} {%- endraw -%} b", {}),
    ("lstrip before raw and endraw", "  {% raw %}\nX\n  {% endraw %}\nY", {}),
    ("tabs stripped by lstrip", "\t\t{% if true %}t{% endif %}", {}),
    ("lstrip after variable on same line", "{{ 1 }}  {% if true %}x{% endif %}", {}),
    ("lstrip at start after block newline", "{% if true %}\n   {% if true %}y{% endif %}{% endif %}", {}),
    ("unicode whitespace stripped by minus", "a\u00a0\u2003{{- 'b' }}", {}),
    ("block end minus eats unicode space", "{% if true -%}\u3000 x{% endif %}", {}),
    ("brace text kept", "a { b } {x} %} }}", {}),
    ("lone brace at end", "abc{", {}),

    # --- literals and printing ---
    ("integers", "{{ 1 }} {{ -5 }} {{ 1_000 }} {{ 0x1F }} {{ 0o17 }} {{ 0b101 }} {{ 0 }} {{ 0_0 }} {{ 0X1f }}", {}),
    ("integer with leading zero fails", "{{ 007 }}", {}),
    ("number followed by name", "{{ 0b2 }}", {}),
    ("floats", "{{ 1.0 }} {{ 1.5 }} {{ 0.1 }} {{ 1e3 }} {{ 2.5E-3 }} {{ 1_0.5 }} {{ 1e16 }} {{ 1e15 }}", {}),
    ("float repr edge", "{{ 0.0001 }} {{ 0.00001 }} {{ 123456789012345678.0 }} {{ 1e22 }} {{ 1.5e300 * 1e300 }} {{ -0.0 }} {{ 1/3 }}", {}),
    ("float literal range", "{{ 5e-324 }} {{ 1e-400 }} {{ 1e400 }} {{ 1.8e308 }} {{ " + "1" * 400 + ".0 }} {{ 0." + "0" * 400 + "1 }} {{ " + "1" * 400 + "e-100 }}", {}),
    ("float from context", "{{ a }} {{ b }} {{ c }}", {"a": 3.0, "b": 1e-7, "c": 2.675}),
    ("booleans and none", "{{ true }} {{ false }} {{ True }} {{ False }} {{ none }} {{ None }}", {}),
    ("strings both quotes", "{{ 'single' }} {{ \"double\" }} {{ 'a' 'b' \"c\" }}", {}),
    ("string escapes", r"{{ 'a\nb\tc\\d\'e\"f' }}|{{ '\x41\101\u00e9\U0001F600' }}|{{ 'q\qz' }}", {}),
    ("escape before non-ascii", "{{ '\\é' }}", {}),
    ("truncated hex escape", r"{{ '\x4' }}", {}),
    ("list literal", "{{ [1, 'a', none, true, 1.5, [2], {'k': 'v'}] }}", {}),
    ("dict literal", "{{ {'a': 1, 'b': [1, 2], 3: 'x', none: 1} }}", {}),
    ("dict duplicate key keeps first position", "{{ {'a': 1, 'b': 2, 'a': 3} }}", {}),
    ("dict int and bool key merge", "{{ {1: 'a', true: 'b', 1.0: 'c'} }}", {}),
    ("trailing commas", "{{ [1, 2,] }} {{ {'a': 1,} }}", {}),
    ("empty containers", "{{ [] }} {{ {} }}", {}),
    ("string repr quotes", "{{ [\"it's\", 'say \"hi\"', 'both \\' \"', 'back\\\\slash'] }}", {}),
    ("string repr control and unicode", "{{ ['\\x00\\x1f\\x7f\\n\\r\\t', '\\u00a0\\u00e9\\u200b\\u2028', '\\U0001F600\\U000E0001'] }}", {}),
    ("context values printed", "{{ s }}|{{ i }}|{{ f }}|{{ b }}|{{ n }}|{{ l }}|{{ d }}", {"s": "str", "i": 42, "f": 0.5, "b": True, "n": None, "l": [1, "two", None, False], "d": {"k": "v", "n": {"x": [1]}}}),
    ("unicode text in context", "{{ s }}|{{ [s] }}", {"s": "h\u00e9llo \u4e16\u754c \U0001F600"}),
    ("big int context", "{{ n }} {{ n + 1 }}", {"n": 9007199254740993}),

    # --- undefined ---
    ("undefined prints empty", "[{{ missing }}]", {}),
    ("undefined is false", "{% if missing %}yes{% else %}no{% endif %}", {}),
    ("undefined iterates empty", "{% for x in missing %}x{% endfor %}done", {}),
    ("attribute of undefined fails", "{{ missing.attr }}", {}),
    ("item of undefined fails", "{{ missing[0] }}", {}),
    ("missing dict key is undefined", "[{{ d.nope }}][{{ d['nope'] }}]", {"d": {"a": 1}}),
    ("attribute of missing key fails", "{{ d.nope.deeper }}", {"d": {"a": 1}}),
    ("attribute of none is undefined", "[{{ n.x }}]", {"n": None}),
    ("undefined in list repr", "{{ [missing] }}", {}),
    ("undefined equality", "{{ missing == missing }} {{ missing == none }} {{ missing != 1 }}", {}),
    ("undefined arithmetic fails", "{{ missing + 1 }}", {}),
    ("undefined concat", "[{{ missing ~ 'x' }}]", {}),
    ("undefined call fails", "{{ missing() }}", {}),
    ("undefined in", "{{ 'a' in missing }} {{ missing in [1] }}", {}),
    ("undefined comparison fails", "{{ missing < 1 }}", {}),
    ("undefined negation fails", "{{ -missing }}", {}),
    ("not undefined", "{{ not missing }}", {}),

    # --- attributes, subscripts, slices ---
    ("attribute and item access", "{{ m.role }} {{ m['content'] }} {{ l[0] }} {{ l[-1] }} {{ l.1 }}", {"m": {"role": "user", "content": "c"}, "l": [10, 20, 30]}),
    ("out of range index undefined", "[{{ l[5] }}][{{ l[-9] }}]", {"l": [1]}),
    ("string indexing by character", "{{ s[0] }}{{ s[1] }}{{ s[-1] }}", {"s": "\u00e9a\U0001F600"}),
    ("slices of lists", "{{ l[1:] }} {{ l[:2] }} {{ l[::2] }} {{ l[::-1] }} {{ l[-2:] }} {{ l[1:-1] }} {{ l[5:] }} {{ l[3:1] }} {{ l[3:1:-1] }}", {"l": [0, 1, 2, 3, 4]}),
    ("slices of strings", "{{ s[1:] }}|{{ s[:2] }}|{{ s[::-1] }}|{{ s[::2] }}|{{ u[1:3] }}|{{ u[::-1] }}", {"s": "abcdef", "u": "\u00e9\u00e8\u00ea\u00eb"}),
    ("slice extreme bounds", "{{ l[-100:100] }} {{ l[100:-100:-1] }} {{ l[::-100] }}", {"l": [1, 2, 3]}),
    ("slice step zero fails", "{{ [1, 2][::0] }}", {}),
    ("constant slice with bad index", "[{{ [1, 2, 3][1.5:] }}]", {}, {"ours": "error"}),
    ("slice with float index fails", "{{ l[1.5:] }}", {"l": [1, 2]}),
    ("slice with text index fails", "{{ s['a':] }}", {"s": "abc"}),
    ("slice of dict fails", "{{ d[0:1] }}", {"d": {"a": 1}}),
    ("slice of none fails", "{{ n[1:] }}", {"n": None}),
    ("slice with none bounds", "{{ l[n:n] }} {{ l[n::n] }}", {"l": [1, 2], "n": None}),
    ("constant slice of a dict", "[{{ {}[::-1] }}]", {}, {"ours": "error"}),
    ("constant slice of a number", "[{{ 0.1[:2] }}]", {}, {"ours": "error"}),
    ("constant list key fails even unevaluated", "{% if x %}{{ 1 if y else {[1] * 2: 2} }}{% endif %}", {}),
    ("dict literal with list key fails", "{% if x %}{{ 1 if y else {[1]: 2} }}{% endif %}", {}),
    ("dict item by int key", "{% set d = {1: 'a'} %}{{ d[1] }} {{ d[1.0] }} {{ d[true] }} [{{ d['1'] }}]", {}),
    ("list index with bool", "{{ l[true] }} {{ l[false] }}", {"l": ["a", "b"]}),
    ("subscript with float undefined", "[{{ [1, 2][1.0] }}]", {}),
    ("key lookup in json object", "{{ d['a b'] }} {{ d.a }}", {"d": {"a": 1, "a b": 2}}),
    ("nested access chain", "{{ messages[2].tool_calls[0].function.arguments.q }}", {"messages": MESSAGES}),
    ("dict method attribute rejected", "{{ d.items }}", {"d": {"items": 1}}, {"ours": "error"}),
    ("dict key named like a method via subscript", "{{ d['items'] }}", {"d": {"items": 1}}),
    ("string method rejected", "{{ 'a'.upper() }}", {}, {"ours": "error"}),
    ("int attribute rejected", "{{ (5).real }}", {}, {"ours": "error"}),
    ("unknown string attribute undefined", "[{{ 'abc'.nope }}]", {}),

    # --- operators ---
    ("integer arithmetic", "{{ 7 + 3 }} {{ 7 - 10 }} {{ 7 * 3 }} {{ 7 / 2 }} {{ 7 // 2 }} {{ 7 % 3 }} {{ 6 / 3 }}", {}),
    ("floor division and modulo signs", "{{ -7 // 2 }} {{ 7 // -2 }} {{ -7 // -2 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ -7 % -3 }}", {}),
    ("float floor division and modulo", "{{ 7.5 // 2 }} {{ -7.5 // 2 }} {{ 7.5 % 2 }} {{ -7.5 % 2 }} {{ 7.5 % -2 }} {{ -0.0 % 5 }} {{ 5 % -1.0 }}", {}),
    ("mixed int float", "{{ 1 + 1.5 }} {{ 3 * 0.5 }} {{ 2 - 0.5 }} {{ 1 == 1.0 }} {{ true + 1 }} {{ true * 3 }}", {}),
    ("division by zero fails", "{{ 1 / 0 }}", {}),
    ("floor division by zero fails", "{{ 1 // 0 }}", {}),
    ("modulo by zero fails", "{{ 1 % 0 }}", {}),
    ("float modulo by zero fails", "{{ 1.5 % 0.0 }}", {}),
    ("string concatenation", "{{ 'a' + 'b' }} {{ 'a' ~ 1 ~ none ~ true ~ [1] }}", {}),
    ("list concatenation", "{{ [1] + [2, 3] }} {{ l + [4] }}", {"l": [1, 2]}),
    ("repetition", "{{ 'ab' * 3 }}|{{ 3 * 'x' }}|{{ [1, 2] * 2 }}|{{ 'a' * 0 }}|{{ 'a' * -1 }}|{{ [1] * true }}", {}),
    ("unary", "{{ -(3) }} {{ +3 }} {{ - -3 }} {{ -1.5 }} {{ -true }}", {}),
    ("unary minus applies to subscript", "{{ -l[0] }} {{ -l[0] * 2 }}", {"l": [3]}),
    ("string plus int fails", "{{ 'a' + 1 }}", {}),
    ("list minus fails", "{{ [1] - [1] }}", {}),
    ("unary minus on string fails", "{{ -'a' }}", {}),
    ("string formatting rejected", "{{ '%s' % 1 }}", {}, {"ours": "error"}),
    ("power rejected", "{{ 2 ** 3 }}", {}, {"ours": "error"}),
    ("precedence", "{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 2 * 3 ~ 4 }} {{ 10 - 2 - 3 }} {{ 2 * 3 % 4 }}", {}),
    ("test binds tighter than arithmetic", "{{ 1 + 'a' is string }}", {}),
    ("integer overflow is an error", "{{ 18446744073709551615 + 1 }}", {}, {"ours": "error"}),
    ("negative overflow is an error", "{{ -9223372036854775807 - 2 }}", {}, {"ours": "error"}),
    ("product overflow is an error", "{{ u * u }}", {"u": 2**64 - 1}, {"ours": "error"}),
    ("negating a high integer is an error", "{{ -u }}", {"u": 2**63 + 1}, {"ours": "error"}),
    ("big literal is an error", "{{ 99999999999999999999 }}", {}, {"ours": "error"}),
    # Integers from 2^63 to 2^64-1 (a JSON context may hold them) are carried exactly.
    ("high integers print", "{{ u }} {{ [u] }} {{ {'k': u} }} {{ 18446744073709551615 }} {{ 9223372036854775808 }}",
     {"u": 2**64 - 1}),
    ("high integers compare", "{{ u == 18446744073709551615 }} {{ u > h }} {{ h < u }} {{ h == 9223372036854775807 + 1 }} "
     "{{ u == 18446744073709551616.0 }} {{ h == 9223372036854775808.0 }} {{ u < 1e30 }} {{ u > 1.8e19 }} "
     "{{ h != u }} {{ u in [1, u] }} {{ u >= u }}",
     {"u": 2**64 - 1, "h": 2**63}),
    ("high integers in arithmetic", "{{ u - 1 }} {{ u // 2 }} {{ u % 10 }} {{ h - 1 + h }} {{ u - h - h }} {{ -h }} "
     "{{ u / 3 }} {{ u / 1 }} {{ h / 7 }} {{ u * 0.5 }} {{ u // -1 if false else -(u // 2) }} {{ -h // 3 }} {{ u % -7 }}",
     {"u": 2**64 - 1, "h": 2**63}),
    ("high integers as keys and in tojson", "{{ d[u] }} {{ {u: 1, 18446744073709551615: 2} }} {{ {u: 'a'}|tojson }} "
     "{{ [u, -h]|tojson }} {{ m|tojson }} {{ m['18446744073709551615'] }}",
     {"u": 2**64 - 1, "h": 2**63, "d": {}, "m": {"18446744073709551615": 2**64 - 1}}),
    ("high integer indexes and repeats", "[{{ l[u] is defined }}] {{ 'ab'[h] is defined }} {{ l[1:u] }} {{ l[::h] }} "
     "{{ 'abc'[-h:] }}", {"u": 2**64 - 1, "h": 2**63, "l": [1, 2, 3]}),
    ("true division of large integers", "{{ 9007199254740993 / 1 }} {{ 18446744073709551615 / 18446744073709551614 }} "
     "{{ 12345678901234567891 / 3 }} {{ -9223372036854775807 / 10 }} {{ 9007199254740993 / 9007199254740992 }} "
     "{{ 0 / h }} {{ 0 / -h }} {{ 0 / u }} {{ 1 / h }}", {"u": 2**64 - 1, "h": 2**63}),

    # --- comparisons, logic ---
    ("comparisons", "{{ 1 < 2 }} {{ 2 <= 2 }} {{ 3 > 4 }} {{ 'a' < 'b' }} {{ [1, 2] < [1, 3] }} {{ [1] < [1, 0] }} {{ 1 == 1 }} {{ 'a' != 'a' }}", {}),
    ("chained comparison", "{{ 1 < 2 < 3 }} {{ 1 < 3 < 2 }} {{ 1 == 1 == 1.0 }}", {}),
    ("equality across kinds", "{{ 1 == '1' }} {{ [1, 2] == [1, 2] }} {{ {'a': 1, 'b': 2} == {'b': 2, 'a': 1} }} {{ none == none }} {{ l == [1, 'x'] }} {{ d == {'k': 1} }}", {"l": [1, "x"], "d": {"k": 1}}),
    ("ordering mixed kinds fails", "{{ 1 < 'a' }}", {}),
    ("unicode string ordering", "{{ '\u00e9' > 'z' }} {{ '\U0001F600' > '\uffff' }}", {}),
    ("in and not in", "{{ 'b' in 'abc' }} {{ '' in 'abc' }} {{ 2 in [1, 2] }} {{ 'k' in d }} {{ 'z' not in d }} {{ 1.0 in [1] }} {{ 3 not in [1, 2] }}", {"d": {"k": 1}}),
    ("in with int on string fails", "{{ 1 in 'abc' }}", {}),
    ("in on int fails", "{{ 1 in 5 }}", {}),
    ("in with list key on dict fails", "{{ [1] in {} }}", {}),
    ("and or return operands", "{{ 1 and 2 }} {{ 0 and 2 }} {{ 0 or 'x' }} {{ '' or [] }} {{ none or 0 }} {{ 'a' and '' }}", {}),
    ("not", "{{ not 0 }} {{ not 'a' }} {{ not [] }} {{ not not 1 }}", {}),
    ("not binds looser than comparison", "{{ not 1 == 2 }} {{ not 'a' in 'abc' }}", {}),
    ("truthiness", "{% for v in [0, 1, 0.0, 0.5, '', 'a', [], [0], {}, {'a': 1}, none, true, false] %}{{ 'T' if v else 'F' }}{% endfor %}", {}),
    ("inline if", "{{ 'y' if true else 'n' }} {{ 'y' if false else 'n' }} [{{ 'y' if false }}] {{ 1 if false else 2 if true else 3 }}", {}),
    ("inline if in filter argument", "{{ x | default('a' if true else 'b') }}", {}),

    # --- tests ---
    ("tests", "{{ s is string }} {{ 1 is string }} {{ d is mapping }} {{ l is mapping }} {{ x is defined }} {{ x is undefined }} {{ s is defined }} {{ n is none }} {{ 0 is none }}", {"s": "a", "d": {}, "l": [], "n": None}),
    ("is not", "{{ s is not string }} {{ x is not defined }} {{ n is not none }}", {"s": "a", "n": 1}),
    ("number and sequence tests", "{{ 1 is number }} {{ 1.5 is number }} {{ true is number }} {{ 'a' is number }} {{ 'a' is sequence }} {{ [1] is sequence }} {{ {} is sequence }} {{ 1 is sequence }} {{ x is sequence }} {{ none is sequence }}", {}),
    ("test in condition", "{% if m.content is string %}S{% else %}L{% endif %}", {"m": {"content": [1]}}),
    ("test of missing attribute", "{{ d.x is defined }} {{ d.k is defined }}", {"d": {"k": 0}}),
    ("test on attribute of undefined fails", "{{ x.y is defined }}", {}),
    ("test we lack", "{{ 1 is odd }}", {}, {"ours": "error"}),
    ("unknown test", "{{ 1 is frobnicated }}", {}),
    # Jinja2 parses a test's argument (bare or in parentheses) and fails only when the test runs.
    ("test argument in a branch never run", "{% if false %}{{ x is none not in [] }}{{ 1 is string(2) }}{% endif %}ok", {}),
    ("test argument fails when run", "{{ x is none 1 }}", {}),
    ("test argument in parentheses fails when run", "{{ x is defined(k=1) }}", {}),
    ("test with empty parentheses", "{{ x is none() }} {{ 1 is number() }} {{ 1 is not string() }}", {"x": None}),
    # The unused read of x makes the top level resolve x from the context, so the macro sees it.
    ("test argument is a read", "{% macro m() %}[{{ x }}]{% endmacro %}{% if false %}{{ 1 is none x }}{% endif %}{{ m() }}{% set x = 3 %}{{ m() }}", {"x": "c"}),
    ("test chained after an argument", "{{ x is none 1 is none }}", {}),
    ("namespace is not mapping", "{% set ns = namespace(a=1) %}{{ ns is mapping }} {{ ns is sequence }} {{ ns is defined }}", {}),

    # --- filters ---
    ("lower upper", "{{ 'HeLLo'|lower }} {{ 'hello'|upper }} {{ 5|upper }} {{ none|lower }} {{ [1, 'a']|upper }} [{{ x|upper }}]", {}),
    ("unicode case mapping", "{{ 'STRASSE \u00c9T\u00c9 \u0130'|lower }}|{{ 'stra\u00dfe \u00e9t\u00e9 \ufb01 \u0149'|upper }}", {}),
    ("final sigma", "{{ '\u039f\u0394\u039f\u03a3 \u03a3 A\u03a3. \u03a3\u03a3'|lower }}", {}),
    ("default filter", "{{ x|default('d') }} {{ ''|default('d') }} {{ ''|default('d', true) }} {{ 0|default('d', boolean=true) }} {{ none|default('d') }} {{ x|d('short') }} [{{ x|default }}]", {}),
    ("default keeps value", "{{ s|default('d') }} {{ l|default([1]) }}", {"s": "v", "l": []}),
    ("default on missing attribute", "{{ m.name|default('anon') }}", {"m": {}}),
    ("chained filters", "{{ 'Ab'|lower|upper }} {{ x|default('Q')|lower }}", {}),
    ("filter precedence over unary", "{{ -1|upper }}", {}),
    ("unknown filter", "{{ 1|nofilter }}", {}),
    ("builtin filter we lack", "{{ [1, 2]|length }}", {}, {"ours": "error"}),
    ("tojson filter", "{{ d|tojson }} {{ 'a\"b<c>&\\n'|tojson }} {{ [1, 'x,y', none, true, 1.5]|tojson }}", {"d": {"a": [1, "x,y"], "b": {"c": None}}}),
    ("tojson of undefined fails", "{{ x|tojson }}", {}),
    ("tojson inside loop", "{% for m in messages %}{% if m.tool_calls %}{% for c in m.tool_calls %}{{ c.function.arguments|tojson }}{% endfor %}{% endif %}{% endfor %}", {"messages": MESSAGES}),

    # --- for loops ---
    ("for over list with loop vars", "{% for x in l %}{{ loop.index0 }}{{ loop.index }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}:{{ x }};{% endfor %}", {"l": ["a", "b", "c"]}),
    ("for over string", "{% for c in 'h\u00e9!' %}[{{ c }}]{% endfor %}", {}),
    ("for over dict keys", "{% for k in d %}{{ k }}={{ d[k] }};{% endfor %}", {"d": {"z": 1, "a": 2, "m": 3}}),
    ("for over dict literal", "{% for k in {'b': 1, 'a': 2} %}{{ k }}{% endfor %}", {}),
    ("for else", "{% for x in [] %}x{% else %}empty{% endfor %}|{% for x in [1] %}x{% else %}empty{% endfor %}", {}),
    ("for else after break or continue", "{% for x in [1, 2] %}{{ x }}{% continue %}{% else %}E{% endfor %}|{% for x in [1, 2] %}{{ x }}{% break %}{% else %}E{% endfor %}|{% for x in [1, 2] %}{% if x == 2 %}{% continue %}{% endif %}{{ x }}{% else %}E{% endfor %}", {}),
    ("nested loops and loop shadowing", "{% for a in [1, 2] %}{% for b in 'xy' %}{{ a }}{{ b }}{{ loop.index }}{% endfor %}/{{ loop.index }} {% endfor %}", {}),
    ("break", "{% for x in [1, 2, 3, 4] %}{% if x == 3 %}{% break %}{% endif %}{{ x }}{% endfor %}", {}),
    ("continue", "{% for x in [1, 2, 3, 4] %}{% if x is number and x % 2 == 0 %}{% continue %}{% endif %}{{ x }}{% endfor %}", {}),
    ("break in nested loop", "{% for a in [1, 2] %}{% for b in [1, 2, 3] %}{% if b == 2 %}{% break %}{% endif %}{{ a }}{{ b }} {% endfor %}{% endfor %}", {}),
    ("break outside loop", "{% break %}", {}),
    ("loop variable does not leak", "{% for x in [1] %}{% endfor %}[{{ x }}]", {}),
    ("loop outside loop is undefined", "[{{ loop }}]", {}),
    ("loop repr", "{% for i in 'ab' %}{{ loop }}{% endfor %}", {}),
    ("for over int fails", "{% for x in 5 %}{% endfor %}", {}),
    ("for over none fails", "{% for x in n %}{% endfor %}", {"n": None}),
    ("loop target named loop fails", "{% for loop in [1] %}{% endfor %}", {}),
    ("loop over messages", "{% for m in messages %}{{ m.role }}:{% if m.content is string %}{{ m.content }}{% else %}{% for c in m.content %}{{ c.type }}{% endfor %}{% endif %}|{% endfor %}", {"messages": MESSAGES}),

    # --- set and scoping ---
    ("set", "{% set x = 5 %}{{ x }}{% set x = x + 1 %}{{ x }}", {}),
    ("set shadows context", "{{ x }}{% set x = 'local' %}{{ x }}", {"x": "ctx"}),
    ("set in if leaks", "{% if true %}{% set x = 3 %}{% endif %}{{ x }}", {}),
    ("block set in a for body reads its own name as undefined", "{% for i in [1] %}{% set x %}[{{ x }}]{% endset %}{{ x }}{% endfor %}", {"x": "ctx"}),
    ("set in for does not leak", "{% set x = 1 %}{% for i in [1, 2] %}{{ x }}{% set x = i + 5 %}{{ x }}{% endfor %}{{ x }}", {}),
    ("set in for resets each iteration", "{% for i in [1, 2] %}[{{ y }}]{% set y = i %}{% endfor %}", {}),
    ("block set", "{% set b %}x{{ 1 + 1 }}y{% endset %}[{{ b }}]", {}),
    ("namespace", "{% set ns = namespace(a=1, b='x') %}{{ ns.a }}{{ ns.b }}{% set ns.a = ns.a + 1 %}{{ ns.a }}{% set ns.c = [1] %}{{ ns.c }} {{ ns }}", {}),
    ("namespace survives loop", "{% set ns = namespace(found=false, n=0) %}{% for x in [1, 2, 3] %}{% if x == 2 %}{% set ns.found = true %}{% endif %}{% set ns.n = ns.n + x %}{% endfor %}{{ ns.found }} {{ ns.n }}", {}),
    ("namespace from mapping", "{% set ns = namespace({'a': 1}, b=2) %}{{ ns.a }}{{ ns.b }}{{ ns.zz }}", {}),
    ("namespace self reference repr", "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}", {}),
    ("set attribute of non namespace fails", "{% set x = 2 %}{% set x.a = 1 %}", {}),
    ("namespace overridden by context", "{{ namespace }}", {"namespace": 5}),
    ("namespace global repr", "{{ namespace }}", {}),
    ("set to constant name fails", "{% set true = 1 %}", {}),
    ("range global rejected", "{% for i in range(3) %}{{ i }}{% endfor %}", {}, {"ours": "error"}),
    ("tuple rejected", "{{ 1, 2 }}", {}, {"ours": "error"}),

    # --- macros ---
    ("macro basic", "{% macro greet(name) %}Hello {{ name }}!{% endmacro %}{{ greet('A') }} {{ greet(name='B') }}", {}),
    ("macro defaults", "{% macro m(a, b=2, c='x') %}{{ a }}{{ b }}{{ c }}{% endmacro %}{{ m(1) }} {{ m(1, 3) }} {{ m(1, c='z') }} {{ m(c=4, a=5) }}", {}),
    ("macro default refers to itself", "{% macro m(q=q) %}[{{ q }}]{% endmacro %}{{ m() }}{{ m(1) }}", {"q": "c"}),
    ("macro default refers to later param", "{% macro m(a=b, b=2) %}[{{ a }}{{ b }}]{% endmacro %}{{ m() }}{{ m(b=5) }}", {"b": "c"}),
    ("macro default refers to earlier param", "{% macro m(a, b=a) %}{{ a }}{{ b }}{% endmacro %}{{ m(7) }}", {}),
    ("macro missing argument is undefined", "{% macro m(a, b) %}[{{ a }}][{{ b }}]{% endmacro %}{{ m(1) }}", {}),
    ("macro too many arguments", "{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", {}),
    ("macro unknown keyword", "{% macro m(a) %}{% endmacro %}{{ m(b=1) }}", {}),
    ("macro positional and keyword clash", "{% macro m(a) %}{% endmacro %}{{ m(1, a=2) }}", {}),
    ("macro reads globals at call time", "{% macro m() %}{{ x }}{% endmacro %}{{ m() }}{% set x = 3 %}{{ m() }}", {"x": "c"}),
    ("macro local set does not leak", "{% macro m() %}{{ x }}{% set x = 5 %}{{ x }}{% endmacro %}{% set x = 3 %}{{ m() }}{{ x }}", {}),
    ("macro sees top-level variable not yet set as undefined", "{% macro m() %}[{{ x }}]{% endmacro %}{{ m() }}{% set x = 3 %}{{ m() }}", {"x": "c"}),
    ("macro sees context when top level only reads", "{% macro m() %}[{{ x }}]{% endmacro %}{{ m() }}{{ x }}", {"x": "c"}),
    ("loop body sees top-level variable not yet set", "{% for i in [1] %}[{{ x }}]{% endfor %}{% set x = 3 %}{{ x }}", {"x": "c"}),
    ("set in if branch falls back to context", "{% if false %}{% set x = 3 %}{% endif %}{% for i in [1] %}[{{ x }}]{% endfor %}", {"x": "c"}),
    ("read before set at top level uses context", "{% for i in [1] %}[{{ x }}]{% endfor %}{{ x }}{% set x = 3 %}{{ x }}", {"x": "c"}),
    ("loop body assigns before reading", "{% for i in [1, 2] %}{% if i == 2 %}[{{ y }}]{% endif %}{% set y = i %}{% endfor %}", {"y": "c"}),
    ("loop body stores then reads in branch", "{% for i in [1, 2] %}{% set z = i %}{% if true %}{{ z }}{% endif %}{% endfor %}[{{ z }}]", {"z": "c"}),
    ("macro assigns before reading", "{% macro m() %}{% set w = 1 %}{{ w }}{% endmacro %}{{ m() }}[{{ w }}]", {"w": "c"}),
    ("macro parameter shadows context", "{% macro m(v) %}[{{ v }}]{% endmacro %}{{ m() }}", {"v": "c"}),
    ("block set body scope", "{% set b %}{% set q = 1 %}{{ q }}{% endset %}{{ b }}[{{ q }}]", {"q": "c"}),
    ("macro does not see caller locals", "{% macro m() %}[{{ i }}]{% endmacro %}{% for i in [1] %}{{ m() }}{% endfor %}", {}),
    ("macro recursion", "{% macro f(n) %}{% if n > 0 %}{{ n }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(5) }}", {}),
    ("macro result is a string", "{% macro m() %}ab{% endmacro %}{{ m() ~ 'c' }} {{ m() is string }} {{ m()|upper }} {{ m() == 'ab' }}", {}),
    ("macro with loop and namespace", "{% macro render(msgs) %}{% set ns = namespace(n=0) %}{% for m in msgs %}{% set ns.n = ns.n + 1 %}{{ m.role|upper }}{% if not loop.last %},{% endif %}{% endfor %}={{ ns.n }}{% endmacro %}{{ render(messages) }}", {"messages": MESSAGES}),
    ("macro repr", "{% macro m() %}{% endmacro %}{{ m }}", {}),
    ("macro called before definition fails", "{{ m() }}{% macro m() %}x{% endmacro %}", {}),
    ("macro non-default after default", "{% macro m(a=1, b) %}{% endmacro %}", {}),
    ("macro trailing comma", "{% macro m(a, ) %}{{ a }}{% endmacro %}{{ m(1, ) }}", {}),
    ("macro subscript by a number", "{% macro m() %}{% endmacro %}[{{ m[0] }}][{{ m[none] is defined }}][{{ namespace[0] }}]", {}),
    ("macro subscript by a text rejected", "{% macro m() %}{% endmacro %}[{{ m['name'] }}]", {}, {"ours": "error"}),
    ("macro whitespace", "{% macro m(x) %}\n  <{{ x }}>\n{% endmacro %}\n{{ m(1) }}{{ m(2) }}", {}),
    ("call of non callable fails", "{{ 'a'() }}", {}),

    # --- a whole chat template ---
    ("chat template", CHAT_TEMPLATE, {"bos_token": "<s>", "messages": MESSAGES, "add_generation_prompt": True,
                                      "tools": [{"type": "function", "function": {"name": "search", "parameters": {"q": {"type": "string"}}}}]}),
    ("chat template without system or tools", CHAT_TEMPLATE, {"bos_token": "", "messages": MESSAGES[1:3]}),

    # --- syntax errors ---
    ("unclosed if", "{% if true %}x", {}),
    ("unclosed variable", "{{ x ", {}),
    ("unknown tag", "{% frobnicate %}", {}),
    ("endfor without for", "{% endfor %}", {}),
    ("unbalanced bracket", "{{ [1, 2 }}", {}),
    ("unexpected closing bracket", "{{ 1 ] }}", {}),
    ("unexpected char", "{{ 1 $ 2 }}", {}),
    ("empty expression", "{{ }}", {}),
    ("unterminated string", "{{ 'abc }}", {}),
    ("missing operand", "{{ 1 + }}", {}),
    ("error line number", "line1\nline2\n{{ 1 +* 2 }}", {}),
    ("colon after statement", "{% if true: %}ok{% endif %}", {}),
    ("elif chain", "{% for x in [1, 2, 3] %}{% if x == 1 %}a{% elif x == 2 %}b{% else %}c{% endif %}{% endfor %}", {}),
    ("expression spanning lines", "{{ [\n1,\n2\n] }}", {}),
    ("dict braces inside print", "{{ {'a': {'b': 1}} }}", {}),
]


def tojson(value, **kwargs):
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "))


def make_env():
    env = jinja2.Environment(trim_blocks=True, lstrip_blocks=True,
                             extensions=["jinja2.ext.loopcontrols"])
    env.filters["tojson"] = tojson
    return env


def run(template, context):
    env = make_env()
    try:
        tmpl = env.from_string(template)
    except Exception as e:  # noqa: BLE001 - every failure is recorded
        return {"error": "compile", "message": f"{type(e).__name__}: {e}"}
    try:
        return {"output": tmpl.render(**context)}
    except Exception as e:  # noqa: BLE001
        return {"error": "render", "message": f"{type(e).__name__}: {e}"}


def main():
    cases = []
    names = set()
    for entry in CASES:
        name, template, context = entry[:3]
        extra = entry[3] if len(entry) > 3 else {}
        assert name not in names, name
        names.add(name)
        case = {"name": name, "template": template, "context": context}
        case.update(run(template, context))
        case.update(extra)
        cases.append(case)
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump({"generator": f"jinja2 {jinja2.__version__}", "cases": cases}, f,
                  ensure_ascii=False, indent=1)
        f.write("\n")


main()
