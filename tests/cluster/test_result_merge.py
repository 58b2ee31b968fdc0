"""The merge of the tasks' result files (cluster/quillfinch_dask/results.py,
with the files' layouts in formats.py) and the runner's reading of the
result options, without Dask or the tool: each routine against a table of
small cases written out by hand."""

import json
import os
import pathlib
import sys
import tempfile
import unittest
from typing import Callable, Dict, List, Optional, Tuple

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "cluster"))
from quillfinch_dask import command_line, common, formats, results  # noqa: E402

HEX_A = "41" * 48            # 48 times 'A'
HEX_B = "42" * 48
HEX_C = "43" * 48
ALL_PASSES = list(range(1, 33))


def figure(number: int, windows: int, distinct: int) -> formats.PassFigure:
    return formats.PassFigure(number, windows, distinct, 226 * distinct)


def task_summary(passes: List[int], windows: int, distinct: int, singletons: int,
                 saturated: int = 0, written: int = 0, filtered: int = 0) -> formats.Summary:
    """A task's summary whose windows and blocks fall in its first pass."""
    figures = [figure(p, windows if i == 0 else 0, distinct if i == 0 else 0)
               for i, p in enumerate(passes)]
    return formats.Summary(version="2.0.0", arguments=[b"--passes=x"], passes=passes,
                           files=3, bytes=1000, windows=windows, distinct=distinct,
                           singletons=singletons, saturated=saturated, lines_written=written,
                           lines_filtered=filtered, min_count=1, max_count=9999999,
                           pass_figures=figures, seconds=9.5)


class JsonStrings(unittest.TestCase):

    def test_escaped_as_the_tool_escapes(self) -> None:
        cases = [
            # bytes, JSON text
            (b"", '""'),
            (b"corpus.lst", '"corpus.lst"'),
            (b'say "hi" \\ there', '"say \\"hi\\" \\\\ there"'),
            (b"\x00\x01\t\n\r\x1f\x7f", '"\\u0000\\u0001\\u0009\\u000A\\u000D\\u001F\\u007F"'),
            (b"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", '"caf\u00e9 \u20ac \U0001F600"'),
            (b"\x80", '"\\u0080"'),                       # a lone continuation byte
            (b"\xff\xfe", '"\\u00FF\\u00FE"'),            # never in UTF-8
            (b"\xc0\xaf", '"\\u00C0\\u00AF"'),            # overlong '/'
            (b"\xe0\x80\xaf", '"\\u00E0\\u0080\\u00AF"'),  # overlong, three bytes
            (b"\xed\xa0\x80", '"\\u00ED\\u00A0\\u0080"'),  # a surrogate
            (b"\xf4\x90\x80\x80", '"\\u00F4\\u0090\\u0080\\u0080"'),  # above U+10FFFF
            (b"ab\xe2\x82", '"ab\\u00E2\\u0082"'),        # cut short at the end
            (b"\xe2\x82x", '"\\u00E2\\u0082x"'),          # cut short by ASCII
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw):
                text = formats.json_string(raw)
                self.assertEqual(text, expected)
                json.loads(text)   # always valid JSON


class BlockText(unittest.TestCase):

    def test_bytes_written_as_text(self) -> None:
        cases = [
            # the block's bytes, its text
            (b"A" * 48, "A" * 48),
            (b" ~" * 24, " ~" * 24),
            (b"\\" * 48, "\\\\" * 48),
            (b"\n\r\t" * 16, "\\n\\r\\t" * 16),
            (bytes([0x00, 0x1F, 0x7F, 0x80, 0xAB, 0xFF]) * 8, "\\x00\\x1F\\x7F\\x80\\xAB\\xFF" * 8),
            (b'"' * 47 + b"\x0b", '"' * 47 + "\\x0B"),
        ]
        for block, expected in cases:
            with self.subTest(block=block):
                self.assertEqual(formats.block_text(block.hex().upper()), expected)

    def test_top_lines(self) -> None:
        self.assertEqual(formats.format_top([(12, HEX_A), (3, "00" * 47 + "5C")]),
                         ("12\t%s\t%s\n3\t%s\t%s\\\\\n" % (HEX_A, "A" * 48, "00" * 47 + "5C",
                                                           "\\x00" * 47)).encode())
        self.assertEqual(formats.format_top([]), b"")


class TopMerge(unittest.TestCase):

    def test_merged_and_cut(self) -> None:
        cases: List[Tuple[str, List[List[formats.TopBlock]], int, List[formats.TopBlock]]] = [
            # name, the tasks' lists, limit, merged
            ("counts interleave", [[(9, HEX_B), (2, HEX_A)], [(5, HEX_C)]], 10,
             [(9, HEX_B), (5, HEX_C), (2, HEX_A)]),
            ("ties across tasks in hex order", [[(4, HEX_C)], [(4, HEX_A), (1, HEX_B)]], 10,
             [(4, HEX_A), (4, HEX_C), (1, HEX_B)]),
            ("cut inside a tie", [[(4, HEX_C), (4, HEX_B)], [(4, HEX_A)]], 2,
             [(4, HEX_A), (4, HEX_B)]),
            ("hex digits before letters", [[(1, "A" + "0" * 95)], [(1, "9" + "F" * 95)]], 5,
             [(1, "9" + "F" * 95), (1, "A" + "0" * 95)]),
            ("fewer than asked", [[(1, HEX_A)], []], 1000000, [(1, HEX_A)]),
            ("no blocks", [[], []], 3, []),
        ]
        for name, lists, limit, merged in cases:
            with self.subTest(case=name):
                self.assertEqual(formats.merge_top(lists, limit), merged)

    def test_read_back(self) -> None:
        data = formats.format_top([(7, HEX_A), (7, "5C09" * 24)])
        self.assertEqual(formats.parse_top(data), [(7, HEX_A), (7, "5C09" * 24)])


class HistogramMerge(unittest.TestCase):

    def test_rows_summed_by_count_or_by_files(self) -> None:
        count, files = formats.parse_histogram, formats.parse_files_histogram
        cases = [
            # name, parser, the tasks' files, merged file
            ("overlapping counts", count, [b"1 10\n2 3\n", b"1 5\n7 1\n"],
             b"1 15\n2 3\n7 1\n"),
            ("saturated blocks last", count, [b"9999999 2\n", b"3 1\n9999999 1\n"],
             b"3 1\n9999999 3\n"),
            ("above the dense counts", count, [b"65535 1\n65536 1\n", b"65536 2\n"],
             b"65535 1\n65536 3\n"),
            ("empty tasks", count, [b"", b"4 2\n", b""], b"4 2\n"),
            ("no blocks", count, [b"", b""], b""),
            ("overlapping files rows", files, [b"1 10\n2 3\n", b"1 5\n7 1\n"],
             b"1 15\n2 3\n7 1\n"),
            ("files above the dense rows", files, [b"65535 1\n65536 1\n", b"65536 2\n"],
             b"65535 1\n65536 3\n"),
            ("empty files tasks", files, [b"", b"3 2\n", b""], b"3 2\n"),
            ("no files blocks", files, [b"", b""], b""),
        ]
        for name, parse, parts, merged in cases:
            with self.subTest(case=name):
                rows: Dict[int, int] = {}
                for data in parts:
                    formats.add_histogram(rows, parse(data))
                self.assertEqual(formats.format_histogram(rows), merged)


class UnreadableFiles(unittest.TestCase):

    def test_refused_with_a_reason(self) -> None:
        good_summary = formats.format_summary(task_summary([1], 4, 2, 1))
        cases = [
            # name, parser, bytes, words of the reason
            ("histogram: two spaces", formats.parse_histogram, b"1  2\n", "COUNT BLOCKS"),
            ("histogram: not a number", formats.parse_histogram, b"one 2\n", "COUNT BLOCKS"),
            ("histogram: last line unended", formats.parse_histogram, b"1 2", "line feed"),
            ("top: lower-case hex", formats.parse_top,
             ("1\t%s\tx\n" % ("4A" * 48).lower()).encode(), "COUNT<TAB>HEX"),
            ("top: short hex", formats.parse_top, b"1\t4141\tAA\n", "COUNT<TAB>HEX"),
            ("top: no text", formats.parse_top, ("1\t%s\n" % HEX_A).encode(), "COUNT<TAB>HEX"),
            ("summary: not JSON", formats.parse_summary, good_summary[:-3], "not JSON"),
            ("summary: a list", formats.parse_summary, b"[1]\n", "not a JSON object"),
            ("summary: member missing", formats.parse_summary,
             good_summary.replace(b'"singletons"', b'"single"'), "lacks singletons"),
            ("summary: negative count", formats.parse_summary,
             good_summary.replace(b'"windows": 4', b'"windows": -4'), "windows is not"),
            ("summary: truth value", formats.parse_summary,
             good_summary.replace(b'"files": 3', b'"files": true'), "files is not"),
            ("summary: pass figure cut", formats.parse_summary,
             good_summary.replace(b', "arena_bytes": 452', b""), "pass figure"),
        ]
        for name, parse, data, words in cases:
            with self.subTest(case=name):
                with self.assertRaises(formats.ResultError) as caught:
                    parse(data)
                self.assertIn(words, str(caught.exception))

    def test_a_bad_task_ends_the_merge(self) -> None:
        request = results.ResultRequest(histogram="h.txt", top=2, top_file="t.txt")
        merge = results.ResultMerge(request)
        merge.add("the task of passes 1-16", {"histogram": b"1 2\n"})
        self.assertEqual(merge.failure, "the result files of the task of passes 1-16 cannot "
                                        "be read: the top file is missing")
        merge.add("the task of passes 17-32", {"histogram": b"1 2\n", "top": b""})
        self.assertIn("passes 1-16", merge.failure or "")
        merge = results.ResultMerge(request)
        merge.add("the task of pass 1", {"histogram": b"2 1\n", "top": b"bad\n"})
        self.assertIn("pass 1 cannot be read: a top line", merge.failure or "")


SUMMARY_OF_TWO = b"""{
  "version": "2.0.0",
  "arguments": ["--summary=s.json", "--top", "2", "l\\u0009st", "out", "Y"],
  "passes": [1, 2],
  "files": 3,
  "bytes": 1000,
  "windows": 10,
  "distinct": 3,
  "singletons": 2,
  "repeated_windows": 7,
  "dedup_ratio": 3.333333,
  "saturated": 1,
  "lines_written": 2,
  "lines_filtered": 1,
  "min_count": 2,
  "max_count": 9999999,
  "pass_figures": [
    {"pass": 1, "windows": 6, "distinct": 2, "arena_bytes": 452},
    {"pass": 2, "windows": 4, "distinct": 1, "arena_bytes": 226}
  ],
  "seconds": 12.346
}
"""


class SummaryMerge(unittest.TestCase):

    def test_merged_in_the_tool_layout(self) -> None:
        parts = [task_summary([1], 6, 2, 1, written=1, filtered=1),
                 task_summary([2], 4, 1, 1, saturated=1, written=1)]
        merged = formats.merge_summaries(
            parts, [b"--summary=s.json", b"--top", b"2", b"l\tst", b"out", b"Y"], (2, 9999999),
            12.3456)
        self.assertEqual(formats.format_summary(merged), SUMMARY_OF_TWO)

    def test_figures_of_many_tasks(self) -> None:
        cases: List[Tuple[str, List[formats.Summary], Dict[str, object]]] = [
            # name, the tasks' summaries (in pass order), members expected
            ("32 single passes", [task_summary([p], p, 1, 1) for p in ALL_PASSES],
             {"passes": ALL_PASSES, "windows": 528, "distinct": 32, "singletons": 32,
              "repeated_windows": 496, "dedup_ratio": 16.5}),
            ("uneven groups", [task_summary(list(range(1, 12)), 9, 3, 0),
                               task_summary(list(range(12, 23)), 0, 0, 0),
                               task_summary(list(range(23, 33)), 1, 1, 1)],
             {"passes": ALL_PASSES, "windows": 10, "distinct": 4, "singletons": 1,
              "dedup_ratio": 2.5}),
            ("no block at all", [task_summary(list(range(1, 17)), 0, 0, 0),
                                 task_summary(list(range(17, 33)), 0, 0, 0)],
             {"windows": 0, "distinct": 0, "repeated_windows": 0, "dedup_ratio": 0.0}),
        ]
        for name, parts, expected in cases:
            with self.subTest(case=name):
                text = formats.format_summary(
                    formats.merge_summaries(parts, [], (1, 9999999), 0.0))
                members = json.loads(text)
                for member, value in expected.items():
                    self.assertEqual(members[member], value, member)
                self.assertEqual([f["pass"] for f in members["pass_figures"]], members["passes"])
                self.assertEqual(members["files"], 3)
                self.assertIn(b'  "arguments": [],\n', text)
                self.assertRegex(text, rb'\n  "dedup_ratio": [0-9]+\.[0-9]{6},\n')

    def test_figures_of_a_pass_cut_among_tasks(self) -> None:
        # Reduces over slot ranges: a pass's figure in two tasks (and in
        # two units of one) is summed into one; passes are listed once.
        def cut(passes: List[int], figures: List[formats.PassFigure]) -> formats.Summary:
            part = task_summary(passes, sum(f.windows for f in figures),
                                sum(f.distinct for f in figures), 0)
            part.pass_figures = figures
            return part
        parts = [cut([1, 2], [formats.PassFigure(1, 5, 3, 700), formats.PassFigure(2, 4, 2, 500)]),
                 cut([2], [formats.PassFigure(2, 6, 1, 226)]),
                 cut([2, 3], [formats.PassFigure(2, 1, 1, 226), formats.PassFigure(3, 2, 2, 600)])]
        merged = formats.merge_summaries(parts, [], (1, 9999999), 0.0)
        self.assertEqual(merged.passes, [1, 2, 3])
        self.assertEqual(merged.pass_figures,
                         [formats.PassFigure(1, 5, 3, 700), formats.PassFigure(2, 11, 4, 952),
                          formats.PassFigure(3, 2, 2, 600)])
        self.assertEqual((merged.windows, merged.distinct), (18, 9))

    def test_read_back_and_written_again(self) -> None:
        parsed = formats.parse_summary(SUMMARY_OF_TWO)
        self.assertEqual((parsed.passes, parsed.windows, parsed.saturated), ([1, 2], 10, 1))
        again = formats.merge_summaries(
            [parsed], [b"--summary=s.json", b"--top", b"2", b"l\tst", b"out", b"Y"],
            (2, 9999999), 12.346)
        self.assertEqual(formats.format_summary(again), SUMMARY_OF_TWO)

    def test_whole_merge(self) -> None:
        request = results.ResultRequest(summary="s.json", histogram="h.txt", top=2,
                                        top_file="t.txt", min_count=2)
        merge = results.ResultMerge(request)
        for part, histogram, top in [
                (task_summary([1], 6, 2, 1, written=1, filtered=1), b"1 1\n5 1\n",
                 formats.format_top([(5, HEX_B), (1, HEX_C)])),
                (task_summary([2], 4, 1, 1, saturated=1, written=1), b"9999999 1\n",
                 formats.format_top([(9999999, HEX_A)]))]:
            merge.add("a task", {"summary": formats.format_summary(part),
                                 "histogram": histogram, "top": top})
        self.assertIsNone(merge.failure)
        contents = merge.contents([b"--summary=s.json", b"--top", b"2", b"l\tst", b"out", b"Y"],
                                  12.3456)
        self.assertEqual(contents, {
            "summary": SUMMARY_OF_TWO,
            "histogram": b"1 1\n5 1\n9999999 1\n",
            "top": formats.format_top([(9999999, HEX_A), (5, HEX_B)])})


class Requests(unittest.TestCase):

    def test_combinations(self) -> None:
        cases = [
            # name, request, complaint (None: accepted)
            ("nothing asked", results.ResultRequest(), None),
            ("top with its file", results.ResultRequest(top=3, top_file="t"), None),
            ("top alone", results.ResultRequest(top=3), "--top needs --top-file"),
            ("top file alone", results.ResultRequest(top_file="t"), "--top-file needs --top"),
            ("one count kept", results.ResultRequest(min_count=7, max_count=7), None),
            ("range upside down", results.ResultRequest(min_count=8, max_count=7),
             "--min-count (8) is greater than --max-count (7)"),
            ("lower bound above the default upper", results.ResultRequest(min_count=9999999),
             None),
        ]
        for name, request, complaint in cases:
            with self.subTest(case=name):
                found = results.check_request(request)
                if complaint is None:
                    self.assertIsNone(found)
                else:
                    self.assertIn(complaint, found or "")

    def test_task_options(self) -> None:
        request = results.ResultRequest(summary="a/s.json", top=4, top_file="t", max_count=9)
        self.assertEqual(request.tool_flags(), ["--top=4", "--max-count=9"])
        self.assertEqual(request.task_files(), [("summary", "--summary", "summary.json"),
                                                ("top", "--top-file", "top.txt")])
        self.assertEqual(request.count_range(), (1, 9))
        self.assertTrue(request.filtered())
        self.assertFalse(results.ResultRequest(summary="s").filtered())

    def test_clashing_files(self) -> None:
        with tempfile.TemporaryDirectory(prefix="quillfinch-results-clash-") as folder:
            out = os.path.join(folder, "out")
            open(out, "wb").close()
            os.link(out, os.path.join(folder, "out-again"))
            os.symlink("out", os.path.join(folder, "out-link"))
            os.mkdir(os.path.join(folder, "sub"))
            others = [("OutFile", out), ("InFile", os.path.join(folder, "list"))]
            cases = [
                # name, request, complaint (None: every file its own)
                ("own files", results.ResultRequest(summary=os.path.join(folder, "s"),
                                                    histogram=os.path.join(folder, "h")), None),
                ("OutFile itself", results.ResultRequest(summary=out),
                 "the file of --summary is OutFile"),
                ("a hard link of OutFile",
                 results.ResultRequest(histogram=os.path.join(folder, "out-again")),
                 "the file of --histogram is OutFile"),
                ("a symbolic link to OutFile",
                 results.ResultRequest(top=1, top_file=os.path.join(folder, "out-link")),
                 "the file of --top-file is OutFile"),
                ("InFile not made yet, by a longer way",
                 results.ResultRequest(summary=os.path.join(folder, "sub", "..", "list")),
                 "the file of --summary is InFile"),
                ("two options, one new file",
                 results.ResultRequest(summary=os.path.join(folder, "r"),
                                       top=1, top_file=os.path.join(folder, "r")),
                 "the file of --top-file is the file of --summary"),
            ]
            for name, request, complaint in cases:
                with self.subTest(case=name):
                    found = results.clashing_file(request, others)
                    if complaint is None:
                        self.assertIsNone(found)
                    else:
                        self.assertIn(complaint, found or "")


class Writing(unittest.TestCase):

    def test_all_or_none(self) -> None:
        with tempfile.TemporaryDirectory(prefix="quillfinch-results-write-") as folder:
            def path(name: str) -> str:
                return os.path.join(folder, name)
            contents = {"summary": b"{}\n", "histogram": b"1 1\n", "top": b""}
            results.write_result_files({"summary": path("s"), "histogram": path("h"),
                                        "top": path("t")}, contents)
            self.assertEqual(sorted(os.listdir(folder)), ["h", "s", "t"])
            with open(path("t"), "rb") as f:
                self.assertEqual(f.read(), b"")
            # The summary's folder is missing: the histogram and top file,
            # written first, are taken away again.
            with self.assertRaises(OSError) as caught:
                results.write_result_files({"summary": path("none/s"), "histogram": path("h"),
                                            "top": path("t")}, contents)
            self.assertEqual(caught.exception.filename, path("none/s"))
            self.assertEqual(sorted(os.listdir(folder)), ["s"])
            results.remove_result_file(path("s"))
            results.remove_result_file(path("never-there"))
            self.assertEqual(os.listdir(folder), [])
            os.mkdir(path("a-folder"))
            with self.assertRaises(OSError):
                results.remove_result_file(path("a-folder"))

    def test_interrupted_writing_leaves_none(self) -> None:
        with tempfile.TemporaryDirectory(prefix="quillfinch-results-stop-") as folder:
            files = {"summary": os.path.join(folder, "s"), "histogram": os.path.join(folder, "h")}
            real_replace = os.replace

            def interrupted_replace(source: str, target: str) -> None:
                real_replace(source, target)
                if target == files["summary"]:
                    raise KeyboardInterrupt()
            os.replace = interrupted_replace   # type: ignore[assignment]
            try:
                with self.assertRaises(KeyboardInterrupt):
                    results.write_result_files(files, {"summary": b"{}\n", "histogram": b""})
            finally:
                os.replace = real_replace
            self.assertEqual(os.listdir(folder), [])


class CommandLine(unittest.TestCase):

    def test_both_forms_of_the_result_options(self) -> None:
        tail = ["--local-workers", "2", "list", "out", "Y"]
        joined = command_line.parse_command_line(
            ["--summary=s.json", "--histogram=h.txt", "--top=9", "--top-file=t.txt",
             "--min-count=2", "--max-count=30"] + tail)
        apart = command_line.parse_command_line(
            ["--summary", "s.json", "--histogram", "h.txt", "--top", "9", "--top-file",
             "t.txt", "--min-count", "2", "--max-count", "30"] + tail)
        expected = results.ResultRequest(summary="s.json", histogram="h.txt", top=9,
                                         top_file="t.txt", min_count=2, max_count=30)
        self.assertEqual(joined.results, expected)
        self.assertEqual(apart.results, expected)
        self.assertEqual(apart.positional, ["list", "out", "Y"])
        self.assertEqual(command_line.parse_command_line(tail).results, results.ResultRequest())


# ---------------------------------------------------------------- files per block

def files_summary(passes: List[int], windows: int, distinct: int, singletons: int,
                  files_rows: Dict[int, int], written: int = 0,
                  filtered: int = 0) -> formats.Summary:
    """A task's summary of a run with --files-per-block."""
    summary = task_summary(passes, windows, distinct, singletons, written=written,
                           filtered=filtered)
    summary.counts_files = True
    summary.files_rows = dict(files_rows)
    summary.min_files = 2
    return summary


ARGUMENTS_OF_FILES = [b"--files-per-block", b"--min-files=2", b"list", b"out", b"Y"]
SUMMARY_WITH_FILES = b"""{
  "version": "2.0.0",
  "arguments": ["--files-per-block", "--min-files=2", "list", "out", "Y"],
  "passes": [1, 2],
  "files": 3,
  "bytes": 1000,
  "windows": 12,
  "distinct": 6,
  "singletons": 3,
  "repeated_windows": 6,
  "dedup_ratio": 2.000000,
  "saturated": 0,
  "shared": 4,
  "files_histogram": [[1, 2], [2, 1], [3, 2], [70000, 1]],
  "lines_written": 4,
  "lines_filtered": 2,
  "min_count": 1,
  "max_count": 9999999,
  "min_files": 2,
  "pass_figures": [
    {"pass": 1, "windows": 7, "distinct": 4, "arena_bytes": 904},
    {"pass": 2, "windows": 5, "distinct": 2, "arena_bytes": 452}
  ],
  "seconds": 1.500
}
"""
# The two tasks of SUMMARY_WITH_FILES: files histogram, windows, distinct,
# singletons, lines written and filtered.
FILES_PARTS = [({1: 1, 3: 2, 70000: 1}, 7, 4, 2, 3, 1), ({1: 1, 2: 1}, 5, 2, 1, 1, 1)]


def files_parts() -> List[formats.Summary]:
    """The summaries of the two tasks whose merge is SUMMARY_WITH_FILES."""
    return [files_summary([number], windows, distinct, singletons, rows, written, filtered)
            for number, (rows, windows, distinct, singletons, written, filtered)
            in enumerate(FILES_PARTS, start=1)]


class FilesSummaryMerge(unittest.TestCase):

    def test_merged_in_the_tool_layout(self) -> None:
        merged = formats.merge_summaries(files_parts(), ARGUMENTS_OF_FILES, (1, 9999999), 1.5, 2)
        self.assertEqual(formats.format_summary(merged), SUMMARY_WITH_FILES)

    def test_read_back_and_written_again(self) -> None:
        parsed = formats.parse_summary(SUMMARY_WITH_FILES)
        self.assertTrue(parsed.counts_files)
        self.assertEqual(parsed.files_rows, {1: 2, 2: 1, 3: 2, 70000: 1})
        again = formats.merge_summaries([parsed], ARGUMENTS_OF_FILES, (1, 9999999), 1.5, 2)
        self.assertEqual(formats.format_summary(again), SUMMARY_WITH_FILES)
        self.assertFalse(formats.parse_summary(SUMMARY_OF_TWO).counts_files)

    def test_figures_of_the_files(self) -> None:
        cases: List[Tuple[str, List[Dict[int, int]], Optional[int], Dict[str, object]]] = [
            # name, the tasks' files histograms, the run's least files
            # (None: without --files-per-block), members expected (None:
            # not there)
            ("rows added across tasks", [{1: 5, 2: 1}, {2: 2, 4: 1}, {1: 1}], 1,
             {"shared": 4, "files_histogram": [[1, 6], [2, 3], [4, 1]], "min_files": 1}),
            ("one file each: nothing shared", [{1: 3}, {1: 4}], 9999999,
             {"shared": 0, "files_histogram": [[1, 7]], "min_files": 9999999}),
            ("no block at all", [{}, {}], 3,
             {"shared": 0, "files_histogram": [], "min_files": 3}),
            ("without --files-per-block", [{1: 3}, {2: 1}], None,
             {"shared": None, "files_histogram": None, "min_files": None}),
        ]
        for name, rows, least, expected in cases:
            with self.subTest(case=name):
                parts = [files_summary([number], 0, 0, 0, part)
                         for number, part in enumerate(rows, start=1)]
                text = formats.format_summary(
                    formats.merge_summaries(parts, [], (1, 9999999), 0.0, least))
                members = json.loads(text)
                for member, value in expected.items():
                    self.assertEqual(members.get(member), value, member)
                names = list(members)
                if least is not None:
                    self.assertEqual(names[names.index("saturated") + 1:][:2],
                                     ["shared", "files_histogram"])
                    self.assertEqual(names[names.index("max_count") + 1], "min_files")


class FilesTopMerge(unittest.TestCase):

    def test_merged_and_cut(self) -> None:
        Lists = List[List[formats.FilesTopBlock]]
        cases: List[Tuple[str, Lists, int, bool, List[formats.FilesTopBlock]]] = [
            # name, the tasks' lists (count, files, hex), limit, by files,
            # merged
            ("by files: more files first", [[(9, 1, HEX_A)], [(2, 3, HEX_B)]], 10, True,
             [(2, 3, HEX_B), (9, 1, HEX_A)]),
            ("by files: ties on files by count", [[(4, 2, HEX_A)], [(7, 2, HEX_C)]], 10, True,
             [(7, 2, HEX_C), (4, 2, HEX_A)]),
            ("by files: ties on both by hex", [[(5, 2, HEX_C)], [(5, 2, HEX_A)]], 10, True,
             [(5, 2, HEX_A), (5, 2, HEX_C)]),
            ("by files: cut inside a tie", [[(5, 2, HEX_C), (5, 2, HEX_B)], [(5, 2, HEX_A)]],
             2, True, [(5, 2, HEX_A), (5, 2, HEX_B)]),
            ("by count: the files play no part", [[(4, 1, HEX_C)], [(4, 3, HEX_B)],
                                                  [(9, 1, HEX_A)]], 10, False,
             [(9, 1, HEX_A), (4, 3, HEX_B), (4, 1, HEX_C)]),
            ("by count: ties on count by hex, not files", [[(4, 3, HEX_C)], [(4, 1, HEX_A)]],
             1, False, [(4, 1, HEX_A)]),
            ("no blocks", [[], []], 3, True, []),
        ]
        for name, lists, limit, by_files, merged in cases:
            with self.subTest(case=name):
                self.assertEqual(formats.merge_files_top(lists, limit, by_files), merged)

    def test_lines_and_read_back(self) -> None:
        blocks: List[formats.FilesTopBlock] = [(12, 3, HEX_A), (3, 1, "00" * 47 + "5C")]
        data = formats.format_files_top(blocks)
        self.assertEqual(data, ("12\t3\t%s\t%s\n3\t1\t%s\t%s\\\\\n"
                                % (HEX_A, "A" * 48, "00" * 47 + "5C", "\\x00" * 47)).encode())
        self.assertEqual(formats.parse_files_top(data), blocks)
        self.assertEqual(formats.format_files_top([]), b"")


class UnreadableFilesOfFiles(unittest.TestCase):

    def test_refused_with_a_reason(self) -> None:
        good = SUMMARY_WITH_FILES
        cases: List[Tuple[str, Callable[[bytes], object], bytes, str]] = [
            # name, parser, bytes, words of the reason
            ("files histogram: two spaces", formats.parse_files_histogram, b"1  2\n",
             "a files histogram line is not 'FILES BLOCKS'"),
            ("files histogram: unended", formats.parse_files_histogram, b"1 2",
             "the files histogram file does not end"),
            ("files top: the counted form", formats.parse_files_top,
             formats.format_top([(1, HEX_A)]), "COUNT<TAB>FILES<TAB>HEX<TAB>TEXT"),
            ("files top: files not a number", formats.parse_files_top,
             ("1\tx\t%s\tA\n" % HEX_A).encode(), "COUNT<TAB>FILES<TAB>HEX"),
            ("counted top: the files form", formats.parse_top,
             formats.format_files_top([(1, 1, HEX_A)]), "COUNT<TAB>HEX<TAB>TEXT"),
            ("summary: min_files missing", formats.parse_summary,
             good.replace(b'  "min_files": 2,\n', b""), "lacks min_files"),
            ("summary: files_histogram not a list", formats.parse_summary,
             good.replace(b'[[1, 2], [2, 1], [3, 2], [70000, 1]]', b'{"1": 2}'), "not a list"),
            ("summary: a row not a pair", formats.parse_summary,
             good.replace(b'[2, 1], ', b'[2, 1, 1], '), "not a pair"),
            ("summary: negative blocks", formats.parse_summary,
             good.replace(b'[3, 2]', b'[3, -2]'), "files_histogram blocks is not"),
            ("summary: shared not of the rows", formats.parse_summary,
             good.replace(b'"shared": 4', b'"shared": 5'), "shared is not"),
        ]
        for name, parse, data, words in cases:
            with self.subTest(case=name):
                with self.assertRaises(formats.ResultError) as caught:
                    parse(data)
                self.assertIn(words, str(caught.exception))


class FilesWholeMerge(unittest.TestCase):

    def test_every_file_merged(self) -> None:
        request = results.ResultRequest(summary="s.json", histogram="h.txt", top=3,
                                        top_file="t.txt", files_per_block=True,
                                        files_histogram="f.txt", min_files=2, top_by="files")
        merge = results.ResultMerge(request)
        tops: List[List[formats.FilesTopBlock]] = [[(6, 3, HEX_B), (9, 1, HEX_C)],
                                                   [(6, 3, HEX_A), (70, 2, HEX_C)]]
        for part, top in zip(files_parts(), tops):
            merge.add("a task", {
                "summary": formats.format_summary(part), "histogram": b"1 2\n6 1\n",
                "files histogram": formats.format_histogram(part.files_rows),
                "top": formats.format_files_top(top)})
        self.assertIsNone(merge.failure)
        contents = merge.contents(ARGUMENTS_OF_FILES, 1.5)
        self.assertEqual(contents, {
            "summary": SUMMARY_WITH_FILES,
            "histogram": b"1 4\n6 2\n",
            "files histogram": b"1 2\n2 1\n3 2\n70000 1\n",
            "top": formats.format_files_top([(6, 3, HEX_A), (6, 3, HEX_B), (70, 2, HEX_C)])})
        by_count = results.ResultMerge(results.ResultRequest(top=2, top_file="t",
                                                             files_per_block=True))
        for top in tops:
            by_count.add("a task", {"top": formats.format_files_top(top)})
        self.assertEqual(by_count.contents([], 0.0)["top"],
                         formats.format_files_top([(70, 2, HEX_C), (9, 1, HEX_C)]))

    def test_a_summary_of_the_other_form_ends_the_merge(self) -> None:
        cases = [
            # name, --files-per-block, the task's summary, words of the failure
            ("the files members missing", True, SUMMARY_OF_TWO,
             "the summary lacks the members of --files-per-block"),
            ("the files members unasked for", False, SUMMARY_WITH_FILES,
             "the summary has the members of --files-per-block"),
        ]
        for name, files_per_block, summary, words in cases:
            with self.subTest(case=name):
                merge = results.ResultMerge(results.ResultRequest(
                    summary="s.json", files_per_block=files_per_block))
                merge.add("the task of pass 1", {"summary": summary})
                self.assertIn(words, merge.failure or "")


class FilesRequests(unittest.TestCase):

    def test_what_the_tool_refuses(self) -> None:
        Request = results.ResultRequest
        needs = "quillfinch: option '%s' needs '--files-per-block'"
        method = ("quillfinch: option '--files-per-block' needs TreeMethod Y or Z: its lines "
                  "hold the count beside the files")
        cases: List[Tuple[str, results.ResultRequest, List[str], Optional[str]]] = [
            # name, request, positional arguments, the tool's message (None: taken)
            ("nothing asked", Request(), ["l", "o", "y"], None),
            ("files per block, Y", Request(files_per_block=True), ["l", "o", "1", "Y"], None),
            ("files per block, Z", Request(files_per_block=True), ["l", "o", "Zed"], None),
            ("files per block, y", Request(files_per_block=True), ["l", "o", "9", "y"], method),
            ("files per block, z word", Request(files_per_block=True), ["l", "o", "zz"], method),
            ("files per block, two arguments", Request(files_per_block=True), ["l", "o"], None),
            ("files per block, an empty TreeMethod", Request(files_per_block=True),
             ["l", "o", ""], None),
            ("min files 1 alone", Request(min_files=1), ["l", "o", "Y"], needs % "--min-files"),
            ("min files 2 alone", Request(min_files=2), ["l", "o", "Y"], needs % "--min-files"),
            ("top by count alone", Request(top_by="count"), ["l", "o", "Y"], None),
            ("top by files alone", Request(top_by="files"), ["l", "o", "Y"],
             needs % "--top-by=files"),
            ("files histogram named first", Request(files_histogram="f", min_files=2,
                                                    top_by="files"), ["l", "o", "y"],
             needs % "--files-histogram"),
            ("min files before top by", Request(min_files=3, top_by="files"), ["l", "o"],
             needs % "--min-files"),
        ]
        for name, request, positional, message in cases:
            with self.subTest(case=name):
                self.assertEqual(results.check_files_request(request, positional), message)

    def test_task_options(self) -> None:
        request = results.ResultRequest(files_per_block=True, files_histogram="a/f.txt",
                                        min_files=4, top=2, top_file="t", top_by="files")
        self.assertEqual(request.tool_flags(), ["--files-per-block", "--top=2",
                                                "--top-by=files", "--min-files=4"])
        self.assertEqual(request.task_files(),
                         [("top", "--top-file", "top.txt"),
                          ("files histogram", "--files-histogram", "files-histogram.txt")])
        self.assertTrue(request.top_by_files())
        self.assertEqual(request.min_files_kept(), 4)
        self.assertEqual(results.ResultRequest().min_files_kept(), 1)

    def test_clashing_files_histogram(self) -> None:
        with tempfile.TemporaryDirectory(prefix="quillfinch-results-files-") as folder:
            def path(name: str) -> str:
                return os.path.join(folder, name)
            open(path("out"), "wb").close()
            others = [("OutFile", path("out")), ("InFile", path("list")), ("the log", path("L"))]
            cases: List[Tuple[str, results.ResultRequest, Optional[str]]] = [
                # name, request, the tool's message (None: a file of its own)
                ("its own file", results.ResultRequest(files_histogram=path("f"),
                                                       summary=path("s")), None),
                ("OutFile", results.ResultRequest(files_histogram=path("out")),
                 "quillfinch: %s: the file of '--files-histogram' is OutFile; name another "
                 "file" % path("out")),
                ("the log by a longer way",
                 results.ResultRequest(files_histogram=os.path.join(folder, ".", "L")),
                 "is the log; name"),
                ("the histogram's file", results.ResultRequest(histogram=path("h"),
                                                               files_histogram=path("h")),
                 "the file of '--files-histogram' is --histogram's file; name another file"),
            ]
            for name, request, message in cases:
                with self.subTest(case=name):
                    found = results.clashing_tool_file(request, others)
                    if message is None:
                        self.assertIsNone(found)
                    else:
                        self.assertIn(message, found or "")
                    # The runner's own check leaves the files histogram alone.
                    self.assertIsNone(results.clashing_file(request, others))


class FilesCommandLine(unittest.TestCase):

    TAIL = ["--local-workers", "2", "list", "out", "Y"]

    def test_both_forms(self) -> None:
        joined = command_line.parse_command_line(
            ["--files-per-block", "--files-histogram=f.txt", "--min-files=3",
             "--top-by=files", "--top=2", "--top-file=t"] + self.TAIL)
        apart = command_line.parse_command_line(
            ["--files-per-block", "--files-histogram", "f.txt", "--min-files", "3",
             "--top-by", "files", "--top", "2", "--top-file", "t"] + self.TAIL)
        expected = results.ResultRequest(files_per_block=True, files_histogram="f.txt",
                                         min_files=3, top_by="files", top=2, top_file="t")
        self.assertEqual(joined.results, expected)
        self.assertEqual(apart.results, expected)
        self.assertEqual(apart.positional, ["list", "out", "Y"])

    def test_refused_as_the_tool_refuses(self) -> None:
        cases: List[Tuple[str, List[str], List[str], str]] = [
            # name, options, positional, the tool's message
            ("min files zero", ["--files-per-block", "--min-files=0"], ["l", "o", "Y"],
             "quillfinch: invalid number of files '0' for '--min-files' (1 to 9999999)"),
            ("min files over the limit", ["--min-files", "10000000"], ["l", "o", "Y"],
             "quillfinch: invalid number of files '10000000' for '--min-files' (1 to 9999999)"),
            ("min files at the end", ["--files-per-block", "--min-files"], [],
             "quillfinch: invalid number of files '' for '--min-files' (1 to 9999999)"),
            ("an unknown order", ["--top-by=Files"], ["l", "o", "Y"],
             "quillfinch: invalid order 'Files' for '--top-by' (count or files)"),
            ("order at the end", ["--top-by"], [],
             "quillfinch: invalid order '' for '--top-by' (count or files)"),
            ("files histogram empty", ["--files-histogram="], ["l", "o", "Y"],
             "quillfinch: option '--files-histogram' needs a file name"),
            ("files histogram at the end", ["--files-histogram"], [],
             "quillfinch: option '--files-histogram' needs a file name"),
            ("the first wrong option", ["--top-by=x", "--min-files=0"], ["l", "o", "Y"],
             "quillfinch: invalid order 'x' for '--top-by' (count or files)"),
            ("after the runner's own checks: none failed", ["--files-per-block"],
             ["l", "o", "3000", "y"], "quillfinch: option '--files-per-block' needs "
             "TreeMethod Y or Z: its lines hold the count beside the files"),
        ]
        for name, options, positional, message in cases:
            with self.subTest(case=name):
                with self.assertRaises(common.ToolRefusal) as caught:
                    command_line.parse_command_line(["--local-workers=2"] + options
                                                    + positional)
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(caught.exception.exit_code, 1)

    def test_runner_refusals_come_first(self) -> None:
        cases = [
            # name, options, words of the runner's message
            ("the flag with a value", ["--files-per-block=1"], "unknown option"),
            ("top pairing before the files", ["--top-by=files", "--top=2"],
             "--top needs --top-file"),
        ]
        for name, options, words in cases:
            with self.subTest(case=name):
                with self.assertRaises(command_line.UsageError) as caught:
                    command_line.parse_command_line(options + self.TAIL)
                self.assertIn(words, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
