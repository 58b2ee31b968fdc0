"""quillfinch-report over the OutFile of a run with --files-per-block (the
files form, told from its first line): the histogram, files histogram and
top files byte for byte those the run wrote with the same options, ranked
by count or by files, the summary the run's in every member an OutFile can
tell ("shared" and "files_histogram" among them), in swap mode and for an
OutFile filtered by --min-files; every malformed line of the files form
refused with its number, a line of the counted form among them; the files
options refused for an OutFile that holds no files."""

import json
import os
import unittest
from typing import Callable, Dict, List, Tuple

import e2e_support as support
import reference_model as model
from report_support import (CASES, COUNT_FIELD, FILES_LINE_LENGTH, FILES_PHRASE_START,
                            FILES_REPORT_FILES, FILES_REPORT_RESULTS, FILES_RUN_RESULTS,
                            FILES_START, FILES_STRADDLING_LINE, LINE_LENGTH, PROGRAM, READ_BLOCK,
                            assert_same_answers, large_files, raw_files, read_file, run_report,
                            run_tool, text_files, tie_files)


class SameAnswersAsTheRun(unittest.TestCase):

    def test_every_case(self) -> None:
        for name, files, names in CASES:
            with self.subTest(case=name):
                ws, run = run_tool(self, files, names, FILES_RUN_RESULTS)
                self.assertEqual(len(run.read("out") or b"") % FILES_LINE_LENGTH, 0)
                assert_same_answers(self, ws, run, files=True)

    def test_top_blocks_by_files(self) -> None:
        # Blocks in one file, blocks in two, a file listed twice: the ranks
        # by files differ from those by count.
        files = text_files()
        files.update(tie_files())
        names = ["a.txt", "b.txt", "ties.bin", "a.txt", "c.txt"]
        for order in ("files", "count"):
            with self.subTest(order=order):
                ws, run = run_tool(self, files, names, FILES_RUN_RESULTS + ["--top-by=" + order])
                assert_same_answers(self, ws, run, files=True, extra=["--top-by=" + order])
        by_files = (read_file(ws, "top.txt") or b"").splitlines()
        self.assertTrue(by_files)
        self.assertEqual(len(by_files[0].split(b"\t")), 4)

    def test_swap_mode_outfile(self) -> None:
        ws, run = run_tool(self, raw_files(), ["raw.bin", "raw2.bin", "raw.bin"],
                           FILES_RUN_RESULTS, "Z")
        assert_same_answers(self, ws, run, files=True)

    def test_an_outfile_of_more_than_one_read_block(self) -> None:
        ws, run = run_tool(self, large_files(), ["large.bin", "part.bin", "large.bin"],
                           FILES_RUN_RESULTS + ["--top-by=files"])
        self.assertGreater(len(run.read("out") or b""), READ_BLOCK)
        assert_same_answers(self, ws, run, files=True, extra=["--top-by=files"])

    def test_filtered_outfile_tells_of_the_blocks_it_kept(self) -> None:
        ws, run = run_tool(self, text_files(), ["a.txt", "b.txt", "c.txt"],
                           FILES_RUN_RESULTS + ["--min-files=2"])
        report = run_report(ws, FILES_REPORT_RESULTS + ["out"])
        self.assertEqual(report.exit_code, 0, report.stderr)
        kept = [row for row in (run.read("files.txt") or b"").splitlines(keepends=True)
                if int(row.split()[0]) >= 2]
        self.assertTrue(kept)
        self.assertEqual(read_file(ws, "r-files.txt"), b"".join(kept))
        members = json.loads(read_file(ws, "r-summary.json") or b"")
        self.assertEqual(members["shared"], members["distinct"])

    def test_the_counted_form_keeps_its_summary(self) -> None:
        # An OutFile without files gives no files members, with or without
        # the files option on the run that is not asked for.
        ws, run = run_tool(self, text_files(), ["a.txt", "b.txt"], ["--summary=summary.json"])
        report = run_report(ws, ["--summary=r-summary.json", "out"])
        self.assertEqual(report.exit_code, 0, report.stderr)
        members = json.loads(read_file(ws, "r-summary.json") or b"")
        self.assertNotIn("shared", members)
        self.assertNotIn("files_histogram", members)


def files_line_at(number: int) -> int:
    """The offset of line `number` (from 1) of an OutFile of the files form."""
    return (number - 1) * FILES_LINE_LENGTH


def replaced(data: bytes, number: int, column: int, new: bytes) -> bytes:
    """data with the bytes of line `number` from `column` (from 1) replaced by new."""
    at = files_line_at(number) + column - 1
    return data[:at] + new + data[at + len(new):]


def as_counted_line(data: bytes, number: int) -> bytes:
    """data with line `number` in the counted form: its files field and TAB gone."""
    at = files_line_at(number) + FILES_START
    return data[:at] + data[at + COUNT_FIELD + 1:]


def last_line(data: bytes) -> int:
    return -(-len(data) // FILES_LINE_LENGTH)


Edit = Callable[[bytes], bytes]

# name, the edit of the files OutFile "large", the line refused, words of the message
MALFORMED: List[Tuple[str, Edit, Callable[[bytes], int], str]] = [
    ("torn last line", lambda d: d[:-40], last_line, "of its 118 bytes"),
    ("files 0", lambda d: replaced(d, 2, FILES_START + 1, b"0,000,000"), lambda d: 2,
     "files 0,000,000"),
    ("bad files field", lambda d: replaced(d, 3, FILES_START + 2, b"."), lambda d: 3,
     "bad files field"),
    ("files above the count", lambda d: replaced(d, 4, FILES_START + 1, b"0,000,009"),
     lambda d: 4, "above the count"),
    ("no TAB after the files", lambda d: replaced(d, 5, FILES_PHRASE_START, b" "), lambda d: 5,
     "no TAB after the files"),
    ("lower-case hex", lambda d: replaced(d, 6, FILES_PHRASE_START + 1, b"a"), lambda d: 6,
     "lower-case hex digit"),
    ("a counted line", lambda d: as_counted_line(d, 7), lambda d: 7, "a line of the counted form"),
    ("a fault in the line two reads share",
     lambda d: replaced(d, FILES_STRADDLING_LINE, FILES_START + 1, b"0,000,000"),
     lambda d: FILES_STRADDLING_LINE, "files 0,000,000"),
    ("a counted line after the first read block",
     lambda d: as_counted_line(d, FILES_STRADDLING_LINE + 1),
     lambda d: FILES_STRADDLING_LINE + 1, "a line of the counted form"),
]


class MalformedFilesOutFiles(unittest.TestCase):
    """Each made from a real OutFile of the files form by editing its bytes."""

    bases: Dict[str, bytes] = {}

    @classmethod
    def setUpClass(cls) -> None:
        ws = support.Workspace(cls)
        files = large_files()
        files.update(text_files())
        ws.write_all(files)
        # The first lines hold counts and files of 1 only: line 4's files
        # of 9 are above its count.
        ws.write("list", support.make_list(["large.bin", "part.bin"]))
        outcome = ws.run(["--files-per-block", "list", "large", "Y"])
        assert outcome.exit_code == 0, outcome.stderr
        cls.bases["large"] = outcome.read("large") or b""
        for letter, base in (("Y", "counted"), ("y", "digitless")):
            outcome = ws.run(["list", base, letter])
            assert outcome.exit_code == 0, outcome.stderr
            cls.bases[base] = outcome.read(base) or b""
        assert last_line(cls.bases["large"]) > FILES_STRADDLING_LINE + 1
        assert READ_BLOCK % FILES_LINE_LENGTH != 0

    def test_each_is_refused_with_its_line(self) -> None:
        base = self.bases["large"]
        self.assertEqual(base[:2 * COUNT_FIELD + 2], b"0,000,001\t0,000,001\t")
        for name, edit, bad_line, words in MALFORMED:
            with self.subTest(case=name):
                ws = support.Workspace(self)
                data = edit(base)
                self.assertNotEqual(data, base)
                ws.write("out", data)
                for stale in FILES_REPORT_FILES:
                    ws.write(stale, b"from an earlier report\n")
                report = run_report(ws, FILES_REPORT_RESULTS + ["out"])
                self.assertEqual(report.exit_code, 1, report.stderr)
                self.assertEqual(report.stdout, b"")
                lines = report.stderr.splitlines()
                self.assertEqual(len(lines), 1, report.stderr)
                prefix = "%s: out: line %d: " % (PROGRAM, bad_line(data))
                self.assertTrue(lines[0].startswith(prefix), lines[0])
                self.assertIn(words, lines[0])
                self.assertEqual(sorted(os.listdir(ws.path)), ["out"])

    def test_a_files_line_in_a_counted_outfile(self) -> None:
        counted = self.bases["counted"]
        files_line = self.bases["large"][:FILES_LINE_LENGTH]
        ws = support.Workspace(self)
        ws.write("out", counted[:2 * LINE_LENGTH] + files_line + counted[2 * LINE_LENGTH:])
        report = run_report(ws, ["--histogram=r-histogram.txt", "out"])
        self.assertEqual(report.exit_code, 1)
        self.assertRegex(report.stderr, r"\Aquillfinch-report: out: line 3: a line of the files "
                         r"form .* in an OutFile of the counted form[^\n]*\n\Z")
        self.assertEqual(os.listdir(ws.path), ["out"])

    def test_files_options_need_an_outfile_with_files(self) -> None:
        for base in ("counted", "digitless"):
            for option, result, results in (
                    ("--files-histogram", "r-files.txt", ["--files-histogram=r-files.txt"]),
                    ("--top-by=files", "r-top.txt",
                     ["--top=3", "--top-file=r-top.txt", "--top-by=files"])):
                with self.subTest(base=base, option=option):
                    ws = support.Workspace(self)
                    ws.write("out", self.bases[base])
                    ws.write(result, b"from an earlier report\n")
                    report = run_report(ws, ["--summary=r-summary.json"] + results + ["out"])
                    self.assertEqual(report.exit_code, 1)
                    self.assertEqual(report.stdout, b"")
                    self.assertEqual(
                        report.stderr,
                        "%s: out: option '%s' needs an OutFile of a run with --files-per-block, "
                        "whose lines hold the files (count TAB files TAB 96 hex characters CR "
                        "LF); this OutFile's first line holds none\n" % (PROGRAM, option))
                    self.assertEqual(os.listdir(ws.path), ["out"])

    def test_an_empty_outfile_may_have_the_files_form(self) -> None:
        ws = support.Workspace(self)
        ws.write("out", b"")
        report = run_report(ws, FILES_REPORT_RESULTS + ["--top-by=files", "out"])
        self.assertEqual(report.exit_code, 0, report.stderr)
        self.assertEqual([read_file(ws, name) for name in ("r-files.txt", "r-top.txt")],
                         [b"", b""])
        members = json.loads(read_file(ws, "r-summary.json") or b"")
        self.assertEqual((members["shared"], members["files_histogram"]), (0, []))
        self.assertEqual(members["distinct"], 0)


class CommandLine(unittest.TestCase):

    def test_bad_files_options_touch_nothing(self) -> None:
        cases = [(["--top-by=size", "out"], "invalid order 'size' for '--top-by' (count or files)"),
                 (["--top-by", "out"], "invalid order 'out'"),
                 (["--files-histogram=", "out"], "'--files-histogram' needs a file name"),
                 (["--files-histogram=out", "out"], "is OutFile"),
                 (["--histogram=h", "--files-histogram=h", "out"], "is --histogram's file")]
        for args, words in cases:
            with self.subTest(args=args):
                ws = support.Workspace(self)
                ws.write("out", b"0,000,001\t0,000,001\t" + b"41" * model.BB + b"\r\n")
                report = run_report(ws, args)
                self.assertEqual(report.exit_code, 2, report.stderr)
                self.assertEqual(report.stdout, b"")
                self.assertEqual(len(report.stderr.splitlines()), 1, report.stderr)
                self.assertIn(words, report.stderr)
                self.assertEqual(os.listdir(ws.path), ["out"])

    def test_help_tells_of_the_files_options(self) -> None:
        ws = support.Workspace(self)
        helped = run_report(ws, ["--help"])
        self.assertEqual((helped.exit_code, helped.stderr), (0, ""))
        for option in (b"--files-histogram=FILE", b"--top-by=count|files", b"--files-per-block"):
            self.assertIn(option, helped.stdout)


if __name__ == "__main__":
    unittest.main()
