"""quillfinch-report over the counted OutFile of a run: the histogram and top
files byte for byte those the run wrote with the same options, the summary
the run's in every member an OutFile can tell; every malformed OutFile
refused with the number of its bad line and no result file left; bad
command lines refused before anything is touched."""

import errno
import json
import os
import re
import subprocess
import unittest
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import e2e_support as support
import reference_model as model

REPORT_BINARY = os.path.abspath(os.environ.get("QUILLFINCH_REPORT_BIN")
                                or str(support.REPO_ROOT / "build" / "quillfinch-report"))
RUN_TIMEOUT = 300
PROGRAM = "quillfinch-report"

LINE_LENGTH = 108        # count, TAB, 96 hex characters, CR LF
COUNT_FIELD = 9          # "d,ddd,ddd"
PHRASE_START = COUNT_FIELD + 1
CR_AT = PHRASE_START + model.PHRASE_CHARS
COUNT_LIMIT = model.COUNT_CAP
# The report reads its OutFile in blocks of this size; the line that starts
# before its end and ends after it is gathered from two reads.
READ_BLOCK = 1 << 20
STRADDLING_LINE = READ_BLOCK // LINE_LENGTH + 1

RUN_RESULTS = ["--summary=summary.json", "--histogram=histogram.txt", "--top=5",
               "--top-file=top.txt"]
REPORT_RESULTS = ["--summary=r-summary.json", "--histogram=r-histogram.txt", "--top=5",
                  "--top-file=r-top.txt"]
REPORT_FILES = ("r-summary.json", "r-histogram.txt", "r-top.txt")
# The members of the report's summary, in their order.
REPORT_MEMBERS = ["version", "arguments", "windows", "distinct", "singletons",
                  "repeated_windows", "dedup_ratio", "saturated", "seconds"]
# What an OutFile tells of a run: its members without arguments and seconds.
TOLD_MEMBERS = ("windows", "distinct", "singletons", "repeated_windows", "dedup_ratio",
                "saturated")


class Report:
    """How one run of quillfinch-report ended."""

    def __init__(self, completed: "subprocess.CompletedProcess[bytes]") -> None:
        self.exit_code = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr.decode("utf-8", "replace")


def run_report(ws: support.Workspace, args: Sequence[str]) -> Report:
    """Runs quillfinch-report in the workspace with exactly these arguments."""
    completed = subprocess.run([REPORT_BINARY] + list(args), cwd=ws.path,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT, check=False)
    return Report(completed)


def read_file(ws: support.Workspace, name: str) -> Optional[bytes]:
    path = os.path.join(ws.path, name)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------- summaries

_RUN_ONLY_MEMBER = re.compile(r'  "(?:passes|files|bytes|lines_written|lines_filtered|'
                              r'min_count|max_count)": [^\n]*\n')
_PASS_FIGURES = re.compile(r'  "pass_figures": \[(?:\n    \{[^\n]*\},?)*(?:\n  )?\],\n')
_ARGUMENTS = re.compile(r'(  "arguments": )\[[^\n]*\],\n')
_SECONDS = re.compile(r'(  "seconds": )\d+\.\d{3}\n')


def masked(summary: str) -> str:
    """A summary's text with its arguments and seconds replaced by marks."""
    summary = _ARGUMENTS.sub(r"\1<A>,\n", summary)
    return _SECONDS.sub(r"\1<S>\n", summary)


def told_by_out_file(run_summary: str) -> str:
    """The text of a run's summary cut down to the members an OutFile tells,
    masked: what the report's summary must be, apart from the marks."""
    cut = _PASS_FIGURES.sub("", _RUN_ONLY_MEMBER.sub("", run_summary))
    return masked(cut)


# ---------------------------------------------------------------- inputs

def text_files() -> Dict[str, bytes]:
    """Lines that repeat within and across files."""
    line = b"Repeated lines give repeated blocks; the counts show how often.\n"
    return {"a.txt": line * 6 + b"a line of its own, long enough to hold a window or more\n",
            "b.txt": b"preamble\n" + line * 3,
            "c.txt": b"short\n"}


def tie_files() -> Dict[str, bytes]:
    """Distinct blocks seen three times each, more of them than the top keeps."""
    blocks = [bytes([65 + k]) * 20 + bytes(range(k, k + 28)) for k in range(7)]
    return {"ties.bin": b"|".join(blocks * 3)}


def raw_files() -> Dict[str, bytes]:
    """Bytes of every value, backslashes, TABs and line ends among them."""
    data = bytes(range(256)) * 2 + b"\\\t\r\n" * 30 + support.pseudo_random_bytes(300, "raw")
    return {"raw.bin": data, "raw2.bin": data[100:]}


def large_files() -> Dict[str, bytes]:
    """Enough distinct blocks that OutFile outgrows one read block, with repeats."""
    data = support.pseudo_random_bytes(12_000, "report-large")
    return {"large.bin": data, "part.bin": data[5_000:6_000]}


CASES: List[Tuple[str, Dict[str, bytes], List[str]]] = [
    # name, files, the names the list holds
    ("repeats", text_files(), ["a.txt", "b.txt", "c.txt"]),
    ("a file listed twice", text_files(), ["a.txt", "b.txt", "a.txt"]),
    ("ties", tie_files(), ["ties.bin"]),
    ("non-printable bytes", raw_files(), ["raw.bin", "raw2.bin"]),
    ("more than one read block", large_files(), ["large.bin", "part.bin"]),
    ("files shorter than a window", {"s1": b"x" * 47, "s2": b""}, ["s1", "s2"]),
    ("an empty list", {}, []),
]


def run_tool(owner: unittest.TestCase, files: Dict[str, bytes], names: List[str],
             options: List[str], letter: str = "Y") -> Tuple[support.Workspace, support.Outcome]:
    """A fresh workspace holding the files and a list of names, and the
    tool's run there: options, then "list out" and the TreeMethod letter."""
    ws = support.Workspace(owner)
    ws.write_all(files)
    ws.write("list", support.make_list(names))
    outcome = ws.run(options + ["list", "out", letter])
    owner.assertEqual(outcome.exit_code, 0, outcome.stderr)
    return ws, outcome


# ---------------------------------------------------------------- tests

def assert_same_answers(testcase: unittest.TestCase, ws: support.Workspace,
                        run: support.Outcome) -> None:
    """quillfinch-report over the run's OutFile, with the result options of
    the run, gives its histogram and top files and its summary's members."""
    report = run_report(ws, REPORT_RESULTS + ["out"])
    testcase.assertEqual((report.exit_code, report.stdout, report.stderr), (0, b"", ""))
    support.assert_same(testcase, read_file(ws, "r-histogram.txt"), run.read("histogram.txt"),
                        "histogram")
    support.assert_same(testcase, read_file(ws, "r-top.txt"), run.read("top.txt"), "top blocks")
    run_summary = (run.read("summary.json") or b"").decode("utf-8")
    report_summary = (read_file(ws, "r-summary.json") or b"").decode("utf-8")
    support.assert_same(testcase, masked(report_summary), told_by_out_file(run_summary),
                        "summary (masked)")
    members = json.loads(report_summary)
    testcase.assertEqual(list(members), REPORT_MEMBERS)
    testcase.assertEqual(members["arguments"], REPORT_RESULTS + ["out"])
    run_members = json.loads(run_summary)
    testcase.assertEqual({k: members[k] for k in TOLD_MEMBERS},
                         {k: run_members[k] for k in TOLD_MEMBERS})
    testcase.assertEqual(members["version"], run_members["version"])
    # With no result option the summary goes to standard output.
    printed = run_report(ws, ["out"])
    testcase.assertEqual((printed.exit_code, printed.stderr), (0, ""))
    testcase.assertEqual(masked(printed.stdout.decode("utf-8")), masked(report_summary))
    testcase.assertEqual(json.loads(printed.stdout)["arguments"], ["out"])


class SameAnswersAsTheRun(unittest.TestCase):

    def test_every_case(self) -> None:
        for name, files, names in CASES:
            with self.subTest(case=name):
                ws, run = run_tool(self, files, names, RUN_RESULTS)
                assert_same_answers(self, ws, run)

    def test_swap_mode_outfile(self) -> None:
        ws, run = run_tool(self, raw_files(), ["raw.bin", "raw2.bin", "raw.bin"],
                           RUN_RESULTS, "Z")
        assert_same_answers(self, ws, run)

    def test_outfile_of_some_passes(self) -> None:
        ws, run = run_tool(self, raw_files(), ["raw.bin", "raw2.bin"],
                           ["--passes=1-5,30"] + RUN_RESULTS)
        assert_same_answers(self, ws, run)

    def test_filtered_outfile_tells_of_the_lines_it_kept(self) -> None:
        ws, run = run_tool(self, text_files(), ["a.txt", "b.txt"],
                           ["--min-count=3"] + RUN_RESULTS)
        report = run_report(ws, REPORT_RESULTS + ["out"])
        self.assertEqual(report.exit_code, 0, report.stderr)
        kept = [row for row in (run.read("histogram.txt") or b"").splitlines(keepends=True)
                if int(row.split()[0]) >= 3]
        self.assertTrue(kept)
        self.assertEqual(read_file(ws, "r-histogram.txt"), b"".join(kept))
        self.assertEqual(read_file(ws, "r-top.txt"), run.read("top.txt"))

    def test_fewer_blocks_than_the_top_asks_for(self) -> None:
        ws, run = run_tool(self, {"one": b"q" * 49}, ["one"],
                           ["--top=1000", "--top-file=top.txt"])
        report = run_report(ws, ["--top", "1000", "--top-file", "r-top.txt", "out"])
        self.assertEqual((report.exit_code, report.stdout, report.stderr), (0, b"", ""))
        self.assertEqual(read_file(ws, "r-top.txt"), run.read("top.txt"))
        self.assertEqual(read_file(ws, "r-top.txt"),
                         b"2\t" + b"71" * model.BB + b"\t" + b"q" * model.BB + b"\n")
        self.assertEqual(sorted(os.listdir(ws.path)),
                         sorted(["one", "list", "out", "top.txt", "r-top.txt", support.LOG_NAME]))


class SaturatedCounts(unittest.TestCase):
    """A block of 48 zero bytes met as often as the limit, or more often."""

    def saturated_run(self, zero_windows: int) -> Tuple[support.Workspace, support.Outcome]:
        ws = support.Workspace(self)
        # A sparse file: zeros cost nothing to write.
        with open(os.path.join(ws.path, "zeros.bin"), "wb") as f:
            f.truncate(zero_windows + model.BB - 1)
        files = text_files()
        ws.write_all(files)
        ws.write("list", support.make_list(["zeros.bin", "a.txt"]))
        outcome = ws.run(RUN_RESULTS + ["list", "out", "Y"])
        self.assertEqual(outcome.exit_code, 0, outcome.stderr)
        return ws, outcome

    def test_a_count_at_the_limit(self) -> None:
        ws, run = self.saturated_run(COUNT_LIMIT)
        assert_same_answers(self, ws, run)
        members = json.loads(read_file(ws, "r-summary.json") or b"")
        self.assertEqual(members["saturated"], 1)
        histogram = read_file(ws, "r-histogram.txt") or b""
        self.assertTrue(histogram.endswith(b"\n%d 1\n" % COUNT_LIMIT), histogram)
        self.assertTrue((read_file(ws, "r-top.txt") or b"").startswith(
            b"%d\t%s\t%s\n" % (COUNT_LIMIT, b"0" * model.PHRASE_CHARS, b"\\x00" * model.BB)))

    def test_a_count_past_the_limit_counts_as_the_limit(self) -> None:
        beyond = 101
        ws, run = self.saturated_run(COUNT_LIMIT + beyond)
        report = run_report(ws, REPORT_RESULTS + ["out"])
        self.assertEqual(report.exit_code, 0, report.stderr)
        self.assertEqual(read_file(ws, "r-histogram.txt"), run.read("histogram.txt"))
        self.assertEqual(read_file(ws, "r-top.txt"), run.read("top.txt"))
        members = json.loads(read_file(ws, "r-summary.json") or b"")
        run_members = json.loads(run.read("summary.json") or b"")
        for member in ("distinct", "singletons", "saturated"):
            self.assertEqual(members[member], run_members[member], member)
        # The run counted every window; OutFile holds the limit.
        self.assertEqual(members["windows"], run_members["windows"] - beyond)
        self.assertEqual(members["repeated_windows"], run_members["repeated_windows"] - beyond)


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
