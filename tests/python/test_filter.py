"""PyFilter: construction, feeding and finishing calls, and exclusive borrowing."""

import threading
import unittest

from vantor_tarvik import FilterAggregatedResult, PyFilter, PyFilterOptions

QNR4_PIECES = [
    "<|START_THINKING|>", "Look", "ing it up.", "<|END_THINKING|>",
    "<|START_TEXT|>", "It is ", "<co>", "sunny", "</co: 0:[0]>", ".", "<|END_TEXT|>",
]


def snapshot(result):
    """A comparable view of a result object."""
    return (
        result.content,
        result.reasoning,
        [(c.index, c.id, c.name, c.arguments) for c in result.tool_calls],
        [(c.start_index, c.end_index, c.text, c.is_thinking,
          [(s.tool_call_index, s.tool_result_indices) for s in c.sources])
         for c in result.citations],
        [(q.index, q.text) for q in result.search_queries],
    )


EMPTY = (None, None, [], [], [])


class ConstructionTest(unittest.TestCase):
    def test_representation_shows_the_label(self):
        cases = [
            (PyFilter.qnr3(), 'PyFilter("qnr3")'),
            (PyFilter.qnr4(5), 'PyFilter("qnr4")'),
            (PyFilter(PyFilterOptions().qnr3()), 'PyFilter("custom")'),
            (PyFilter(options=PyFilterOptions()), 'PyFilter("custom")'),
        ]
        for f, expected in cases:
            self.assertEqual(repr(f), expected)

    def test_factories_match_the_options_they_stand_for(self):
        pieces = ["a", "b", "<|END_THINKING|>", "c", "d", "e"]
        for factory, preset in ((PyFilter.qnr3, "qnr3"), (PyFilter.qnr4, "qnr4")):
            for args, kwargs, chunk in (((), {}, None), ((None,), {}, None),
                                        ((), {"chunk_size": 3}, 3), ((0,), {}, 0)):
                with self.subTest(preset=preset, args=args, kwargs=kwargs):
                    opts = getattr(PyFilterOptions(), preset)()
                    if chunk is not None:
                        opts = opts.with_chunk_size(chunk)
                    made, reference = factory(*args, **kwargs), PyFilter(opts)
                    for piece in pieces:
                        self.assertEqual(snapshot(made.write_decoded(piece)),
                                         snapshot(reference.write_decoded(piece)))
        # A static method: reachable from an instance, which it never touches.
        self.assertEqual(repr(PyFilter.qnr3().qnr4()), 'PyFilter("qnr4")')

    def test_argument_errors(self):
        cases = [
            (lambda: PyFilter(5), TypeError, "'options'"),
            (lambda: PyFilter(PyFilter.qnr3()), TypeError, "'options'"),
            (lambda: PyFilter(), TypeError, None),
            (lambda: PyFilter(PyFilterOptions(), 1), TypeError, None),
            (lambda: PyFilter.qnr3(-1), OverflowError, None),
            (lambda: PyFilter.qnr4(chunk_size=1.0), TypeError, "'chunk_size'"),
            (lambda: PyFilter.qnr3(size=1), TypeError, None),
        ]
        for i, (call, error, fragment) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaises(error) as caught:
                    call()
                if fragment:
                    self.assertIn(fragment, str(caught.exception))


class StreamTest(unittest.TestCase):
    def test_qnr4_stream(self):
        f = PyFilter.qnr4()
        results = [f.write_decoded(piece) for piece in QNR4_PIECES]
        self.assertTrue(all(type(r) is FilterAggregatedResult for r in results))
        reasoning = "".join(r.reasoning or "" for r in results)
        content = "".join(r.content or "" for r in results)
        self.assertEqual(reasoning, "Looking it up.")
        self.assertEqual(content, "It is sunny.")
        citations = [c for r in results for c in r.citations]
        self.assertEqual(len(citations), 1)
        self.assertEqual((citations[0].start_index, citations[0].end_index), (6, 11))
        self.assertEqual([(s.tool_call_index, s.tool_result_indices)
                          for s in citations[0].sources], [(0, [0])])
        self.assertEqual(snapshot(f.flush_partials()), EMPTY)

    def test_stopped_filter_returns_empty_results(self):
        f = PyFilter.qnr3()
        self.assertEqual(f.write_decoded("Hello").content, "Hello")
        self.assertEqual(snapshot(f.flush_partials()), EMPTY)
        self.assertEqual(snapshot(f.write_decoded("more")), EMPTY)
        self.assertEqual(f.classify_content_chunks(["a", "b"]), [False, False])
        self.assertEqual(snapshot(f.process_full_text("again")), EMPTY)

    def test_text_with_nul_characters(self):
        f = PyFilter(PyFilterOptions())
        self.assertEqual(f.write_decoded("a\0b").content, "a\0b")
        self.assertEqual(f.write_decoded(decoded_token="\0").content, "\0")

    def test_whole_output_calls(self):
        cases = [
            (lambda f: f.process_full(QNR4_PIECES), PyFilter.qnr4),
            (lambda f: f.process_full(tuple(QNR4_PIECES)), PyFilter.qnr4),
            (lambda f: f.process_full_text("".join(QNR4_PIECES)), PyFilter.qnr4),
            (lambda f: f.process_full_text(text="".join(QNR4_PIECES)), PyFilter.qnr4),
        ]
        for i, (call, factory) in enumerate(cases):
            with self.subTest(case=i):
                result = call(factory())
                self.assertEqual(result.reasoning, "Looking it up.")
                self.assertEqual(result.content, "It is sunny.")
                self.assertEqual(len(result.citations), 1)

    def test_classify_content_chunks_advances_like_write_decoded(self):
        pieces = ["<|START_THINKING|>", "hm", "<|END_THINKING|>", "Yes", " ", "<|END_RESPONSE|>", "x"]
        classified, streamed = PyFilter.qnr3(), PyFilter.qnr3()
        flags = classified.classify_content_chunks(pieces)
        expected = [isinstance(streamed.write_decoded(p).content, str) for p in pieces]
        self.assertEqual(flags, expected)
        self.assertIn(True, flags)
        self.assertEqual(snapshot(classified.flush_partials()), snapshot(streamed.flush_partials()))

    def test_failed_conversion_leaves_the_filter_unchanged(self):
        def texts():
            yield "a"

        calls = [
            lambda f: f.process_full(["Hello", 1]),
            lambda f: f.process_full(texts()),
            lambda f: f.process_full("Hello"),
            lambda f: f.classify_content_chunks("Hello"),
            lambda f: f.classify_content_chunks(token_strings=[b"x"]),
            lambda f: f.write_decoded(b"Hello"),
            lambda f: f.write_decoded("\ud800"),
            lambda f: f.process_full_text(["Hello"]),
            lambda f: f.process_full(["ok", "\udc00"]),
        ]
        for i, call in enumerate(calls):
            with self.subTest(case=i):
                f = PyFilter.qnr3()
                f.write_decoded("Hi ")
                with self.assertRaises((TypeError, UnicodeEncodeError)) as caught:
                    call(f)
                if isinstance(caught.exception, TypeError):
                    self.assertRegex(str(caught.exception),
                                     "'(token_strings|decoded_token|text)'")
                self.assertEqual(f.classify_content_chunks([]), [])
                # The held-back space and the stream go on as if nothing had happened.
                self.assertEqual(f.write_decoded("there").content, " there")


class BorrowTest(unittest.TestCase):
    def test_reentrant_call_from_a_callers_sequence_is_refused(self):
        f = PyFilter.qnr3()
        seen = []

        class Reentrant:
            def __len__(self):
                try:
                    repr(f)
                except RuntimeError as e:
                    seen.append(("repr", str(e)))
                return 2

            def __getitem__(self, i):
                if i >= 2:
                    raise IndexError(i)
                for name, call in (("write_decoded", lambda: f.write_decoded("X")),
                                   ("flush_partials", f.flush_partials),
                                   ("process_full", lambda: f.process_full(["X"]))):
                    try:
                        call()
                        seen.append((name, "succeeded"))
                    except RuntimeError as e:
                        seen.append((name, str(e)))
                return ["Hello", " world"][i]

        result = f.process_full(Reentrant())
        self.assertEqual(result.content, "Hello world")
        self.assertEqual([name for name, _ in seen],
                         ["repr"] + ["write_decoded", "flush_partials", "process_full"] * 2)
        for name, message in seen:
            self.assertIn("already borrowed", message, name)
        # Released after the call; the outer call finished the stream.
        self.assertEqual(repr(f), 'PyFilter("qnr3")')
        self.assertIsNone(f.write_decoded("more").content)

    def test_options_and_other_filters_are_not_blocked(self):
        opts = PyFilterOptions().qnr3()
        f, other = PyFilter(opts), PyFilter(opts)
        made = []

        class Texts:
            def __len__(self):
                return 1

            def __getitem__(self, i):
                if i:
                    raise IndexError(i)
                made.append(PyFilter(opts.with_chunk_size(2)))
                made.append(other.write_decoded("other").content)
                return "mine"

        self.assertEqual(f.classify_content_chunks(Texts()), [True])
        self.assertEqual(made[1], "other")

    def test_threads_contending_for_one_filter(self):
        # Whatever the interleaving, every call either succeeds or is refused whole.
        f = PyFilter(PyFilterOptions())
        barrier = threading.Barrier(4)
        outcomes = []

        class Slow:
            def __len__(self):
                return 50

            def __getitem__(self, i):
                if i >= 50:
                    raise IndexError(i)
                return "a"

        def work():
            barrier.wait()
            for _ in range(20):
                try:
                    outcomes.append(f.classify_content_chunks(Slow()))
                except RuntimeError:
                    outcomes.append(None)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        done = [o for o in outcomes if o is not None]
        self.assertEqual(len(outcomes), 80)
        self.assertTrue(all(o == [True] * 50 for o in done))
        self.assertEqual(f.flush_partials().content, None)


if __name__ == "__main__":
    unittest.main()
