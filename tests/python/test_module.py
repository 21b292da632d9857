"""The module object, its classes and the result objects handed out by the filter."""

import gc
import importlib
import os
import sys
import textwrap
import unittest
import weakref

import vantor_tarvik
from vantor_tarvik import PyFilter, PyFilterOptions

from samples import QNR3_CITED, QNR3_TOOL_CALL, SEARCH_QUERIES

PUBLIC_CLASSES = [
    "PyFilterOptions",
    "PyFilter",
    "AccumulatedToolCall",
    "FilterAggregatedResult",
    "SearchQueryDelta",
]
PUBLIC = PUBLIC_CLASSES + ["render_qnr3", "render_qnr4"]


def cited_result():
    return PyFilter.qnr3().process_full_text(QNR3_CITED)


def tool_call_result(processed):
    opts = PyFilterOptions().qnr3()
    if processed:
        opts = opts.stream_processed_params()
    return PyFilter(opts).process_full_text(QNR3_TOOL_CALL)


def all_classes():
    """The eight classes, the three hidden ones reached through result values."""
    citation = cited_result().citations[0]
    parameter = tool_call_result(processed=True).tool_calls[0].processed_params[0]
    return [getattr(vantor_tarvik, name) for name in PUBLIC_CLASSES] + [
        type(citation),
        type(citation.sources[0]),
        type(parameter),
    ]


class ModuleTest(unittest.TestCase):
    def test_namespace(self):
        self.assertEqual(vantor_tarvik.__all__, PUBLIC)
        self.assertEqual(vantor_tarvik.__doc__, "")
        for name in PUBLIC:
            self.assertEqual(getattr(vantor_tarvik, name).__name__, name)
        for hidden in ("FilterCitation", "Source", "FilterToolParameter"):
            self.assertFalse(hasattr(vantor_tarvik, hidden), hidden)
        public_exceptions = [
            v for v in vars(vantor_tarvik).values()
            if isinstance(v, type) and issubclass(v, BaseException)
        ]
        self.assertEqual(public_exceptions, [])

    def test_second_import_returns_the_same_module(self):
        first = sys.modules.pop("vantor_tarvik")
        try:
            again = importlib.import_module("vantor_tarvik")
            self.assertIs(again, first)
            self.assertIs(again.PyFilter, PyFilter)
            self.assertEqual(again.__all__, PUBLIC)
        finally:
            sys.modules["vantor_tarvik"] = first

    def test_sub_interpreter_is_refused(self):
        try:
            import _testcapi
        except ImportError:
            self.skipTest("_testcapi is not available")
        read_fd, write_fd = os.pipe()
        code = textwrap.dedent(f"""
            import os, sys
            sys.path[:0] = {sys.path!r}
            try:
                import vantor_tarvik
                message = "imported"
            except ImportError as e:
                message = "ImportError: " + str(e)
            os.write({write_fd}, message.encode())
        """)
        try:
            self.assertEqual(_testcapi.run_in_subinterp(code), 0)
            os.close(write_fd)
            write_fd = -1
            with os.fdopen(read_fd, "rb") as pipe:
                read_fd = -1
                message = pipe.read().decode()
        finally:
            for fd in (read_fd, write_fd):
                if fd >= 0:
                    os.close(fd)
        self.assertTrue(message.startswith("ImportError: "), message)
        self.assertIn("sub-interpreters", message)
        # The first interpreter's module is unaffected.
        self.assertEqual(PyFilter.qnr3().write_decoded("hi").content, "hi")


class ClassTest(unittest.TestCase):
    def test_classes_cannot_be_subclassed_and_hold_no_dict_or_weakrefs(self):
        for cls in all_classes():
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__bases__, (object,))
                self.assertEqual(cls.__module__, "vantor_tarvik")
                with self.assertRaises(TypeError):
                    type("Sub", (cls,), {})
                self.assertFalse(hasattr(cls, "__dict__") and "__dict__" in cls.__dict__)
                self.assertNotIn("__weakref__", dir(cls))

    def test_instances_refuse_new_attributes_and_weak_references(self):
        for obj in (PyFilterOptions(), PyFilter.qnr3(), cited_result(),
                    cited_result().citations[0]):
            with self.subTest(type=type(obj).__name__):
                with self.assertRaises(AttributeError):
                    obj.extra = 1
                with self.assertRaises(TypeError):
                    weakref.ref(obj)

    def test_result_classes_cannot_be_called(self):
        for cls in all_classes()[2:]:
            with self.subTest(cls=cls.__name__):
                with self.assertRaises(TypeError):
                    cls()

    def test_docstrings_and_text_signatures(self):
        cases = [
            (PyFilterOptions, "()", "Configuration builder for creating filters.\n"),
            (PyFilter, "(options)", "Streaming filter for parsing Vantor model outputs.\n"),
            (PyFilter.qnr3, "(chunk_size=None)", "Create a filter for Quenor 3 format.\n"),
            (PyFilter.qnr4, "(chunk_size=None)", "Create a filter for Quenor 4 format.\n"),
            (PyFilter.write_decoded, "($self, decoded_token)",
             "Process a decoded token and return an aggregated result."),
            (PyFilter.flush_partials, "($self)", "Flush any buffered partial outputs."),
            (PyFilter.process_full, "($self, token_strings)",
             "Process a complete output token-by-token and return a single result\n"
             "with fully accumulated tool calls."),
            (PyFilter.process_full_text, "($self, text)",
             "Process a complete model output string in one call.\n\n"),
            (PyFilter.classify_content_chunks, "($self, token_strings)",
             "Classify decoded chunks by whether they emit content."),
            (PyFilterOptions.with_chunk_size, "($self, size)",
             "Set the chunk size for output batching."),
            (PyFilterOptions.with_exclusive_stops, "($self, stops)",
             "Add exclusive stop sequences."),
            (PyFilterOptions.remove_token, "($self, token)",
             "Remove a special token from the token map."),
            (PyFilterOptions.no_tools, "($self)",
             "Disable tool call parsing by removing the action tokens."),
        ]
        for obj, signature, doc_start in cases:
            with self.subTest(obj=obj.__name__):
                self.assertEqual(obj.__text_signature__, signature)
                self.assertTrue(obj.__doc__.startswith(doc_start), obj.__doc__)

    def test_result_class_docstrings(self):
        classes = {cls.__name__: cls for cls in all_classes()}
        self.assertEqual(
            classes["FilterAggregatedResult"].__doc__,
            "Aggregated result from filter processing, separating content, reasoning,\n"
            "tool calls, citations, and search queries.")
        self.assertEqual(classes["AccumulatedToolCall"].__doc__,
                         "A tool call accumulated from one or more deltas.")
        self.assertEqual(classes["SearchQueryDelta"].__doc__,
                         "A search query delta extracted from the stream.")
        for name in ("FilterAggregatedResult", "FilterCitation", "Source"):
            self.assertIsNone(classes[name].__text_signature__)
        self.assertTrue(classes["FilterCitation"].__doc__.startswith(
            "A citation parsed from the model output with source attribution.\n\n"))
        self.assertIn("\n# Format Support\n\n- **Legacy format**: `<co: 1,2>text</co: 1,2>`",
                      classes["FilterCitation"].__doc__)
        self.assertEqual(
            classes["FilterCitation"].start_index.__doc__,
            "Character index where the citation starts in the overall text output.\n"
            'For example, in "Hello world", if "world" is cited, `start_index` would be 6.')
        self.assertEqual(classes["Source"].tool_call_index.__doc__,
                         "Index of the tool call that produced these results")


class ResultObjectTest(unittest.TestCase):
    def test_citation_fields(self):
        result = cited_result()
        self.assertEqual(result.content, "Hello world")
        self.assertIsNone(result.reasoning)
        [citation] = result.citations
        self.assertEqual(type(citation).__name__, "FilterCitation")
        self.assertEqual((citation.start_index, citation.end_index), (6, 11))
        self.assertEqual(citation.text, "world")
        self.assertIs(citation.is_thinking, False)
        [source] = citation.sources
        self.assertEqual(source.tool_call_index, 0)
        self.assertEqual(source.tool_result_indices, [1, 2])

        thinking = PyFilter.qnr4().process_full_text(
            "<|START_THINKING|>Per <co>the docs</co: 0:[2]>.<|END_THINKING|>")
        self.assertEqual(thinking.reasoning, "Per the docs.")
        self.assertIs(thinking.citations[0].is_thinking, True)

    def test_tool_call_fields(self):
        [call] = tool_call_result(processed=False).tool_calls
        self.assertEqual((call.index, call.id, call.name), (0, "0", "search"))
        self.assertEqual(call.arguments, '{"query": "x", "n": 3}')
        self.assertEqual(call.processed_params, [])

        [call] = tool_call_result(processed=True).tool_calls
        names = [p.name for p in call.processed_params]
        values = [p.value_delta for p in call.processed_params]
        self.assertEqual((names, values), (["query", "n"], ['"x"', "3"]))
        self.assertEqual(type(call.processed_params[0]).__name__, "FilterToolParameter")

    def test_search_query_fields(self):
        result = PyFilter(PyFilterOptions().search_query()).process_full_text(SEARCH_QUERIES)
        self.assertEqual([(q.text, q.index) for q in result.search_queries],
                         [("a", 0), ("b", 1)])
        self.assertEqual(type(result.search_queries[0]), vantor_tarvik.SearchQueryDelta)

    def test_empty_result_reads_none_and_empty_lists(self):
        result = PyFilter.qnr3().flush_partials()
        self.assertIsInstance(result, vantor_tarvik.FilterAggregatedResult)
        self.assertIsNone(result.content)
        self.assertIsNone(result.reasoning)
        self.assertEqual(
            (result.tool_calls, result.citations, result.search_queries), ([], [], []))

    def test_results_of_pieces_that_produce_nothing_stay_apart(self):
        f = PyFilter.qnr3()
        first = f.write_decoded("<|START_RESPONSE|>")
        self.assertIsNot(f.write_decoded(""), f.write_decoded(""))
        first.tool_calls.append("junk")
        first.citations.append("junk")
        second = PyFilter.qnr4().flush_partials()
        for result in (first, second, f.write_decoded("")):
            self.assertIsInstance(result, vantor_tarvik.FilterAggregatedResult)
            self.assertEqual((result.content, result.reasoning, result.tool_calls,
                              result.citations, result.search_queries),
                             (None, None, [], [], []))
            with self.assertRaises(AttributeError):
                result.content = "x"
        self.assertIsNone(first.content)

    def test_every_read_converts_anew(self):
        result = cited_result()
        self.assertIsNot(result.content, result.content)
        calls = tool_call_result(processed=True).tool_calls
        self.assertIsNot(calls[0].name, calls[0].name)
        self.assertIsNot(calls[0].processed_params[0], calls[0].processed_params[0])
        first, second = result.citations, result.citations
        self.assertIsNot(first, second)
        self.assertIsNot(first[0], second[0])
        self.assertIsNot(first[0].sources, second[0].sources)
        first.append("junk")
        first[0].sources[0].tool_result_indices.append(99)
        self.assertEqual(len(result.citations), 1)
        self.assertEqual(result.citations[0].sources[0].tool_result_indices, [1, 2])

    def test_elements_outlive_the_result_they_came_from(self):
        calls = tool_call_result(processed=True).tool_calls
        param = calls[0].processed_params[1]
        source = cited_result().citations[0].sources[0]
        del calls
        gc.collect()
        self.assertEqual((param.name, param.value_delta), ("n", "3"))
        self.assertEqual(source.tool_result_indices, [1, 2])

    def test_attributes_are_read_only(self):
        result = cited_result()
        citation = result.citations[0]
        for obj, name in ((result, "content"), (result, "tool_calls"),
                          (citation, "start_index"), (citation.sources[0], "tool_call_index")):
            with self.subTest(attribute=name):
                before = getattr(obj, name)
                with self.assertRaises(AttributeError):
                    setattr(obj, name, "other")
                with self.assertRaises(AttributeError):
                    delattr(obj, name)
                self.assertEqual(getattr(obj, name), before)


if __name__ == "__main__":
    unittest.main()
