"""PyFilterOptions: an immutable builder, and the argument rules its methods share."""

import unittest

from vantor_tarvik import PyFilter, PyFilterOptions


def content_of(opts, pieces):
    """Content emitted for each piece by a filter built from `opts`."""
    f = PyFilter(opts)
    return [f.write_decoded(p).content for p in pieces]


def full_text(opts, text):
    return PyFilter(opts).process_full_text(text).content


class Texts:
    """A sequence by item access only (no __iter__), with an optional broken __len__."""

    def __init__(self, items, length_error=None):
        self.items = list(items)
        self.length_error = length_error

    def __len__(self):
        if self.length_error is not None:
            raise self.length_error
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class Lying(Texts):
    def __len__(self):
        return 10**15


class BuilderTest(unittest.TestCase):
    def test_constructor_and_representation(self):
        self.assertEqual(repr(PyFilterOptions()), "PyFilterOptions(...)")
        self.assertEqual(repr(PyFilterOptions().qnr3().with_chunk_size(3)), "PyFilterOptions(...)")
        for args, kwargs in (((1,), {}), ((), {"size": 1})):
            with self.assertRaises(TypeError):
                PyFilterOptions(*args, **kwargs)

    def test_builders_never_change_the_object_called_on(self):
        base = PyFilterOptions()
        derived = base.qnr3()
        self.assertIsNot(derived, base)
        for method in ("qnr4", "rag", "multi_hop", "search_query", "with_left_trimmed",
                       "with_right_trimmed", "stream_tool_actions", "stream_processed_params",
                       "stream_non_grounded_answer", "no_tools"):
            getattr(base, method)()
        base.with_chunk_size(5)
        base.with_exclusive_stops(["o"])
        # Still the default options: no special tokens, no stops, every piece plain content.
        self.assertEqual(full_text(base, "<|START_THINKING|>hmm o"), "<|START_THINKING|>hmm o")
        self.assertEqual(full_text(derived, "<|START_THINKING|>hmm<|END_THINKING|>yes"), "yes")

    def test_settings_compose_in_call_order(self):
        for opts in (PyFilterOptions().with_chunk_size(3).qnr3(),
                     PyFilterOptions().qnr3().with_chunk_size(3)):
            self.assertEqual(content_of(opts, ["a", "b", "c"]), [None, None, "abc"])

    def test_stop_lists_are_replaced(self):
        text = "1a2b3"
        cases = [
            (PyFilterOptions().with_inclusive_stops(["a"]).with_inclusive_stops(["b"]), "1a2b"),
            (PyFilterOptions().with_inclusive_stops(["a"]).with_inclusive_stops([]), "1a2b3"),
            (PyFilterOptions().with_exclusive_stops(("b",)), "1a2"),
            (PyFilterOptions().with_exclusive_stops(Texts(["b"])), "1a2"),
            (PyFilterOptions().with_exclusive_stops(Texts(["b"], ValueError("no len"))), "1a2"),
            (PyFilterOptions().with_exclusive_stops(Lying(["b"])), "1a2"),
            (PyFilterOptions().with_exclusive_stops([type("S", (str,), {})("b")]), "1a2"),
        ]
        for opts, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(full_text(opts, text), expected)

    def test_remove_token_and_no_tools(self):
        opts = PyFilterOptions().qnr3().remove_token("<|START_THINKING|>")
        self.assertEqual(full_text(opts, "a<|START_THINKING|>b"), "a<|START_THINKING|>b")
        self.assertEqual(full_text(opts.remove_token(token="absent"), "a<|END_RESPONSE|>b"), "a")
        self.assertEqual(full_text(PyFilterOptions().no_tools(), "x"), "x")
        no_tools = PyFilterOptions().qnr3().no_tools()
        result = PyFilter(no_tools).process_full_text(
            '<|START_ACTION|>[{"tool_call_id": "0", "tool_name": "s", "parameters": {}}]')
        self.assertEqual(result.tool_calls, [])


class ArgumentTest(unittest.TestCase):
    def test_chunk_size_values(self):
        class Index:
            def __index__(self):
                return 3

        for value in (0, 1, True, Index(), 2**64 - 1):
            with self.subTest(value=value):
                self.assertIsInstance(PyFilterOptions().with_chunk_size(value), PyFilterOptions)
        self.assertEqual(content_of(PyFilterOptions().with_chunk_size(size=Index()),
                                    ["a", "b", "c"]), [None, None, "abc"])

    def test_chunk_size_refusals(self):
        cases = [
            (-1, OverflowError),
            (2**64, OverflowError),
            (1.5, TypeError),
            ("3", TypeError),
            (None, TypeError),
        ]
        for value, error in cases:
            with self.subTest(value=value):
                with self.assertRaises(error) as caught:
                    PyFilterOptions().with_chunk_size(value)
                if error is TypeError:
                    self.assertIn("'size'", str(caught.exception))
                else:
                    self.assertNotIn("'size'", str(caught.exception))

    def test_stops_refusals(self):
        def texts():
            yield "a"

        cases = [
            ("ab", TypeError),
            (type("S", (str,), {})("ab"), TypeError),
            (["a", 1], TypeError),
            ({"a": 1}, TypeError),
            ({"a"}, TypeError),
            (iter(["a"]), TypeError),
            (texts(), TypeError),
            (None, TypeError),
            (["ok", "\ud800"], UnicodeEncodeError),
        ]
        for value, error in cases:
            with self.subTest(value=value):
                with self.assertRaises(error) as caught:
                    PyFilterOptions().with_inclusive_stops(value)
                if error is TypeError:
                    self.assertIn("'stops'", str(caught.exception))

    def test_errors_raised_by_a_callers_sequence(self):
        class Broken(Texts):
            def __getitem__(self, i):
                raise self.items[0]

        with self.assertRaises(TypeError) as caught:
            PyFilterOptions().with_exclusive_stops(Broken([TypeError("bad item")]))
        self.assertIn("'stops'", str(caught.exception))
        self.assertIn("bad item", str(caught.exception))
        with self.assertRaises(KeyError):
            PyFilterOptions().with_exclusive_stops(Broken([KeyError("other")]))

    def test_token_refusals(self):
        with self.assertRaises(TypeError) as caught:
            PyFilterOptions().remove_token(5)
        self.assertIn("'token'", str(caught.exception))
        with self.assertRaises(UnicodeEncodeError):
            PyFilterOptions().remove_token("\udfff")

    def test_argument_count_and_names(self):
        opts = PyFilterOptions()
        calls = [
            lambda: opts.with_chunk_size(),
            lambda: opts.with_chunk_size(1, 2),
            lambda: opts.with_chunk_size(1, size=2),
            lambda: opts.with_chunk_size(chunk=2),
            lambda: opts.qnr3(1),
            lambda: opts.with_exclusive_stops(stop=["a"]),
        ]
        for i, call in enumerate(calls):
            with self.subTest(case=i):
                self.assertRaises(TypeError, call)
        self.assertIsInstance(opts.with_exclusive_stops(stops=["a"]), PyFilterOptions)


if __name__ == "__main__":
    unittest.main()
