"""What the suites of quillfinch-report share (test_report,
test_report_refusals and test_report_files): the program and its result
files, a report run in a workspace, the summary members a run and a report
both give (masked where they must differ), the inputs, a run of the tool
with its own result options, and the check that a report answers what the
run answered, for the counted form of OutFile and for the files form of a
run with --files-per-block."""

import json
import os
import re
import subprocess
import unittest
from typing import Dict, List, Optional, Sequence, Tuple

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

# The files form: count, TAB, files, TAB, 96 hex characters, CR LF.
FILES_LINE_LENGTH = LINE_LENGTH + COUNT_FIELD + 1
FILES_START = PHRASE_START
FILES_PHRASE_START = FILES_START + COUNT_FIELD + 1
FILES_STRADDLING_LINE = READ_BLOCK // FILES_LINE_LENGTH + 1

RUN_RESULTS = ["--summary=summary.json", "--histogram=histogram.txt", "--top=5",
               "--top-file=top.txt"]
REPORT_RESULTS = ["--summary=r-summary.json", "--histogram=r-histogram.txt", "--top=5",
                  "--top-file=r-top.txt"]
REPORT_FILES = ("r-summary.json", "r-histogram.txt", "r-top.txt")
# The same with the files of each block.
FILES_RUN_RESULTS = ["--files-per-block"] + RUN_RESULTS + ["--files-histogram=files.txt"]
FILES_REPORT_RESULTS = REPORT_RESULTS + ["--files-histogram=r-files.txt"]
FILES_REPORT_FILES = REPORT_FILES + ("r-files.txt",)
# The members of the report's summary, in their order.
REPORT_MEMBERS = ["version", "arguments", "windows", "distinct", "singletons",
                  "repeated_windows", "dedup_ratio", "saturated", "seconds"]
# ... and of an OutFile of the files form.
FILES_REPORT_MEMBERS = REPORT_MEMBERS[:-1] + ["shared", "files_histogram", "seconds"]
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
                              r'min_count|max_count|min_files)": [^\n]*\n')
_PASS_FIGURES = re.compile(r'  "pass_figures": \[(?:\n    \{[^\n]*\},?)*(?:\n  )?\],\n')
_FILES_MEMBERS = re.compile(r'  "(?:shared|files_histogram)": [^\n]*\n')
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
                        run: support.Outcome, files: bool = False,
                        extra: Sequence[str] = ()) -> None:
    """quillfinch-report over the run's OutFile, with the result options of
    the run (FILES_RUN_RESULTS when files, and the extra options of both),
    gives its histogram, files histogram and top files and its summary's
    members."""
    results = (FILES_REPORT_RESULTS if files else REPORT_RESULTS) + list(extra)
    report = run_report(ws, results + ["out"])
    testcase.assertEqual((report.exit_code, report.stdout, report.stderr), (0, b"", ""))
    support.assert_same(testcase, read_file(ws, "r-histogram.txt"), run.read("histogram.txt"),
                        "histogram")
    support.assert_same(testcase, read_file(ws, "r-top.txt"), run.read("top.txt"), "top blocks")
    if files:
        support.assert_same(testcase, read_file(ws, "r-files.txt"), run.read("files.txt"),
                            "files histogram")
    run_summary = (run.read("summary.json") or b"").decode("utf-8")
    report_summary = (read_file(ws, "r-summary.json") or b"").decode("utf-8")
    support.assert_same(testcase, masked(report_summary), told_by_out_file(run_summary),
                        "summary (masked)")
    members = json.loads(report_summary)
    testcase.assertEqual(list(members), FILES_REPORT_MEMBERS if files else REPORT_MEMBERS)
    testcase.assertEqual(members["arguments"], results + ["out"])
    run_members = json.loads(run_summary)
    told = TOLD_MEMBERS + (("shared", "files_histogram") if files else ())
    testcase.assertEqual({k: members[k] for k in told}, {k: run_members[k] for k in told})
    testcase.assertEqual(members["version"], run_members["version"])
    # With no result option the summary goes to standard output.
    printed = run_report(ws, ["out"])
    testcase.assertEqual((printed.exit_code, printed.stderr), (0, ""))
    if files and not run.read("out"):
        # An empty OutFile tells no form: without a files option asking for
        # them, its summary has no files members.
        report_summary = _FILES_MEMBERS.sub("", report_summary)
    testcase.assertEqual(masked(printed.stdout.decode("utf-8")), masked(report_summary))
    testcase.assertEqual(json.loads(printed.stdout)["arguments"], ["out"])
