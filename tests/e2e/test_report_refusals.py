"""What quillfinch-report refuses: every malformed OutFile, with the number
of its bad line and no result file left (the uncounted form told to run
again; an empty OutFile has no blocks), files it cannot read or write,
and bad command lines, refused before anything is touched; its help and
version."""

import errno
import json
import os
import re
import subprocess
import unittest
from typing import Callable, Dict, List, Tuple

import e2e_support as support
import reference_model as model
from report_support import (CR_AT, LINE_LENGTH, PHRASE_START, PROGRAM, READ_BLOCK, REPORT_FILES,
                            REPORT_RESULTS, RUN_TIMEOUT, STRADDLING_LINE, TOLD_MEMBERS,
                            large_files, raw_files, read_file, run_report, run_tool, text_files,
                            tie_files)


def line_at(data: bytes, number: int) -> int:
    """The offset of line `number` (from 1) of a counted OutFile."""
    return (number - 1) * LINE_LENGTH


def replaced(data: bytes, number: int, column: int, new: bytes) -> bytes:
    """data with the bytes of line `number` from `column` (from 1) replaced by new."""
    at = line_at(data, number) + column - 1
    return data[:at] + new + data[at + len(new):]


def lowered(data: bytes, number: int) -> bytes:
    """data with the first hex letter of line `number`'s phrase in lower case."""
    start = line_at(data, number) + PHRASE_START
    phrase = data[start:start + model.PHRASE_CHARS]
    letter = re.search(rb"[A-F]", phrase)
    assert letter is not None, "a phrase without a hex letter"
    at = start + letter.start()
    return data[:at] + data[at:at + 1].lower() + data[at + 1:]


def without_cr(data: bytes, number: int) -> bytes:
    at = line_at(data, number) + CR_AT
    return data[:at] + data[at + 1:]


def lines_of(data: bytes) -> int:
    """Whole lines of a counted OutFile."""
    return len(data) // LINE_LENGTH


def last_line(data: bytes) -> int:
    """The number of the last line, whole or not."""
    return -(-len(data) // LINE_LENGTH)


Edit = Callable[[bytes], bytes]

# name, the OutFile edited, the edit, the line refused, words of the message
MALFORMED: List[Tuple[str, str, Edit, Callable[[bytes], int], str]] = [
    ("torn last line", "small", lambda d: d[:-40], last_line, "torn last line"),
    ("last line without its CR LF", "small", lambda d: d[:-2], last_line, "torn last line"),
    ("bad count field", "small", lambda d: replaced(d, 2, 4, b"x"), lambda d: 2,
     "bad count field"),
    ("count 0", "small", lambda d: replaced(d, 3, 1, b"0,000,000"), lambda d: 3,
     "count 0,000,000"),
    ("count without its commas", "small", lambda d: replaced(d, 1, 1, b"000000001"), lambda d: 1,
     "bad count field"),
    ("lower-case hex", "small", lambda d: lowered(d, 4), lambda d: 4, "lower-case hex digit"),
    ("non-hex character", "small", lambda d: replaced(d, 5, 30, b"G"), lambda d: 5,
     "is not a hex digit"),
    ("no TAB", "small", lambda d: replaced(d, 2, 10, b" "), lambda d: 2, "no TAB"),
    ("bare LF", "small", lambda d: without_cr(d, 2), lambda d: 2, "bare LF"),
    ("bare LFs throughout", "small", lambda d: d.replace(b"\r\n", b"\n"), lambda d: 1, "bare LF"),
    ("a line too short", "small",
     lambda d: d[:line_at(d, 3) + 50] + d[line_at(d, 3) + 51:], lambda d: 3,
     "107 bytes long"),
    ("a line too long", "small",
     lambda d: d[:line_at(d, 3) + 50] + b"A" + d[line_at(d, 3) + 50:], lambda d: 3,
     "longer than a counted line"),
    ("an empty line at the end", "small", lambda d: d + b"\r\n", last_line,
     "2 bytes long"),
    ("the uncounted form", "digitless", lambda d: d, lambda d: 1, "TreeMethod Y or Z"),
    ("the uncounted form, one line", "digitless", lambda d: d[:98], lambda d: 1,
     "TreeMethod Y or Z"),
    ("a fault in the line two reads share", "large",
     lambda d: lowered(d, STRADDLING_LINE), lambda d: STRADDLING_LINE, "lower-case hex digit"),
    ("a fault after the first read block", "large",
     lambda d: replaced(d, STRADDLING_LINE + 1, 1, b"0,000,000"),
     lambda d: STRADDLING_LINE + 1, "count 0,000,000"),
]


class MalformedOutFiles(unittest.TestCase):
    """Each made from a real OutFile by editing its bytes."""

    bases: Dict[str, bytes] = {}

    @classmethod
    def setUpClass(cls) -> None:
        ws = support.Workspace(cls)
        files = text_files()
        files.update(raw_files())
        files.update(large_files())
        ws.write_all(files)
        for base, letter, names in (("small", "Y", ["a.txt", "raw.bin"]),
                                    ("digitless", "y", ["a.txt", "raw.bin"]),
                                    ("large", "Y", ["large.bin", "part.bin"])):
            ws.write("list", support.make_list(names))
            outcome = ws.run(["list", base, letter])
            assert outcome.exit_code == 0, outcome.stderr
            cls.bases[base] = outcome.read(base) or b""
        assert lines_of(cls.bases["large"]) > STRADDLING_LINE + 1
        assert READ_BLOCK % LINE_LENGTH != 0

    def test_each_is_refused_with_its_line(self) -> None:
        self.assertGreater(lines_of(self.bases["small"]), 5)
        for name, base, edit, bad_line, words in MALFORMED:
            with self.subTest(case=name):
                ws = support.Workspace(self)
                data = edit(self.bases[base])
                ws.write("out", data)
                # Result files of an earlier report go as well.
                for stale in REPORT_FILES:
                    ws.write(stale, b"from an earlier report\n")
                report = run_report(ws, REPORT_RESULTS + ["out"])
                self.assertEqual(report.exit_code, 1, report.stderr)
                self.assertEqual(report.stdout, b"")
                lines = report.stderr.splitlines()
                self.assertEqual(len(lines), 1, report.stderr)
                prefix = "%s: out: line %d: " % (PROGRAM, bad_line(data))
                self.assertTrue(lines[0].startswith(prefix), lines[0])
                self.assertIn(words, lines[0])
                self.assertEqual(sorted(os.listdir(ws.path)), ["out"])

    def test_the_uncounted_form_is_told_to_rerun(self) -> None:
        ws = support.Workspace(self)
        ws.write("out", self.bases["digitless"])
        report = run_report(ws, ["out"])
        self.assertEqual(report.exit_code, 1)
        self.assertEqual(report.stdout, b"")
        self.assertRegex(report.stderr, r"\Aquillfinch-report: out: line 1: the file has no "
                         r"counts: .*rerun quillfinch with TreeMethod Y or Z.*\n\Z")

    def test_an_empty_outfile_has_no_blocks(self) -> None:
        ws = support.Workspace(self)
        ws.write("out", b"")
        report = run_report(ws, REPORT_RESULTS + ["out"])
        self.assertEqual(report.exit_code, 0, report.stderr)
        self.assertEqual((read_file(ws, "r-histogram.txt"), read_file(ws, "r-top.txt")),
                         (b"", b""))
        members = json.loads(read_file(ws, "r-summary.json") or b"")
        self.assertEqual({k: members[k] for k in TOLD_MEMBERS},
                         {"windows": 0, "distinct": 0, "singletons": 0, "repeated_windows": 0,
                          "dedup_ratio": 0.0, "saturated": 0})


class FilesThatCannotBeUsed(unittest.TestCase):

    def test_an_outfile_that_cannot_be_read(self) -> None:
        cases = [("missing.txt", "cannot open: " + os.strerror(errno.ENOENT)),
                 ("folder", "cannot read: " + os.strerror(errno.EISDIR))]
        for name, reason in cases:
            with self.subTest(name=name):
                ws = support.Workspace(self)
                os.mkdir(os.path.join(ws.path, "folder"))
                report = run_report(ws, REPORT_RESULTS + [name])
                self.assertEqual(report.exit_code, 1)
                self.assertEqual(report.stdout, b"")
                self.assertEqual(report.stderr, "%s: %s: %s\n" % (PROGRAM, name, reason))
                self.assertEqual(sorted(os.listdir(ws.path)), ["folder"])

    def test_a_result_that_cannot_be_written_leaves_no_other(self) -> None:
        ws, _ = run_tool(self, text_files(), ["a.txt"], [])
        report = run_report(ws, ["--histogram=r-histogram.txt", "--summary=missing-folder/s.json",
                                 "out"])
        self.assertEqual(report.exit_code, 1)
        self.assertRegex(report.stderr, r"\Aquillfinch-report: missing-folder/s\.json: "
                         r"cannot write: [^\n]+\n\Z")
        self.assertIsNone(read_file(ws, "r-histogram.txt"))
        self.assertFalse([n for n in os.listdir(ws.path) if ".partial-" in n])


class CommandLine(unittest.TestCase):

    USAGE_ERRORS: List[Tuple[List[str], str]] = [
        ([], "no OutFile given"),
        (["out", "other"], "one OutFile only"),
        (["--bogus", "out"], "unknown option '--bogus'"),
        (["--help=3", "out"], "unknown option '--help=3'"),
        (["--top=5", "out"], "'--top' needs '--top-file=FILE'"),
        (["--top-file=t.txt", "out"], "'--top-file' needs '--top=N'"),
        (["--top=0", "--top-file=t.txt", "out"], "invalid number of blocks '0'"),
        (["--top=1000001", "--top-file=t.txt", "out"], "invalid number of blocks '1000001'"),
        (["--top=x", "--top-file=t.txt", "out"], "invalid number of blocks 'x'"),
        (["--top=-3", "--top-file=t.txt", "out"], "invalid number of blocks '-3'"),
        (["--summary=", "out"], "'--summary' needs a file name"),
        (["out", "--histogram"], "'--histogram' needs a file name"),
        (["--summary=out", "out"], "is OutFile"),
        (["--summary=./sub/../out", "out"], "is OutFile"),
        (["--top=2", "--top-file=same", "--histogram=same", "out"], "is --histogram's file"),
    ]

    def test_usage_errors_touch_nothing(self) -> None:
        for args, words in self.USAGE_ERRORS:
            with self.subTest(args=args):
                ws = support.Workspace(self)
                ws.write("out", b"0,000,001\t" + b"41" * model.BB + b"\r\n")
                os.mkdir(os.path.join(ws.path, "sub"))
                ws.write("same", b"kept\n")
                before = sorted(os.listdir(ws.path))
                report = run_report(ws, args)
                self.assertEqual(report.exit_code, 2, report.stderr)
                self.assertEqual(report.stdout, b"")
                lines = report.stderr.splitlines()
                self.assertEqual(len(lines), 1, report.stderr)
                self.assertTrue(lines[0].startswith(PROGRAM + ": "), lines[0])
                self.assertIn(words, lines[0])
                self.assertEqual(sorted(os.listdir(ws.path)), before)
                self.assertEqual(read_file(ws, "same"), b"kept\n")

    def test_help_and_version(self) -> None:
        ws = support.Workspace(self)
        helped = run_report(ws, ["--help"])
        self.assertEqual((helped.exit_code, helped.stderr), (0, ""))
        self.assertTrue(helped.stdout.startswith(b"Usage: quillfinch-report "))
        for option in (b"--summary=FILE", b"--histogram=FILE", b"--top=N --top-file=FILE",
                       b"--version"):
            self.assertIn(option, helped.stdout)
        tool = subprocess.run([support.BINARY, "--version"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              timeout=RUN_TIMEOUT, check=True)
        version = run_report(ws, ["--version"])
        self.assertEqual((version.exit_code, version.stderr), (0, ""))
        self.assertEqual(version.stdout, tool.stdout.replace(b"quillfinch ", b"quillfinch-report "))
        self.assertEqual(os.listdir(ws.path), [])

    def test_options_after_outfile_and_after_two_dashes(self) -> None:
        ws, run = run_tool(self, tie_files(), ["ties.bin"], ["--top=3", "--top-file=top.txt"])
        os.rename(os.path.join(ws.path, "out"), os.path.join(ws.path, "--out"))
        report = run_report(ws, ["--top=3", "--top-file", "r-top.txt", "--", "--out", "--top=3"])
        self.assertEqual(report.exit_code, 2)
        self.assertIn("one OutFile only", report.stderr)
        report = run_report(ws, ["--top-file", "r-top.txt", "--top=3", "--", "--out"])
        self.assertEqual(report.exit_code, 0, report.stderr)
        self.assertEqual(read_file(ws, "r-top.txt"), run.read("top.txt"))


if __name__ == "__main__":
    unittest.main()
