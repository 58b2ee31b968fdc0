"""The runs of answers_bench.py and what they answered.

The names of the files the runs leave in the corpus folder, the goals, the
sides (one command timed again and again) and the comparisons (side b
against side a, run in pairs); how a side is run and timed (through
bench_measure.run_timed, in the corpus folder), how a run's answer files
are read, and the checks that every run answered the same.  The
comparisons themselves are in answers_compare.py, the tables in
answers_tables.py.
"""

import json
import os
import sys
from dataclasses import dataclass, field
from typing import Dict, List, NoReturn, Tuple

import bench_measure
import run_bench

PROGRAM = "answers_bench"
PLOT_PYTHON = "/usr/bin/python3"      # the interpreter with matplotlib
RUN_TIMEOUT_SECONDS = 3600.0          # a run that takes longer is taken as hung
TREE_METHOD = "Y"
TOP_BLOCKS = 100
LIST_NAME = "corpus.lst"
NULL_OUT = "/dev/null"
LINE_BYTES_WITH_COUNT = 108           # d,ddd,ddd TAB 96 hex CR LF

# The goals, as the largest ratio B / A that meets each.
GOAL_ANSWERS = 1.03
GOAL_ANSWERS_ONLY = 0.5
GOAL_REPORT = 3.0

# Files the runs leave in the corpus folder (all removed at the end).
OUT_NAME = "out.txt"
LOG_NAME = run_bench.LOG_NAME
# Summary members that differ from run to run by nature.
VOLATILE_MEMBERS = ("arguments", "seconds")
# The summary members quillfinch-report gives that a run gives as well.
REPORT_MEMBERS = ("windows", "distinct", "singletons", "repeated_windows", "dedup_ratio",
                  "saturated")


# One line of progress on standard error.
def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


# Ends the script with exit 1 and the message on standard error.
def fail(message: str) -> NoReturn:
    sys.exit("%s: %s" % (PROGRAM, message))


@dataclass(frozen=True)
class AnswerNames:
    """The three answer files of one kind of run, named in the corpus folder."""
    summary: str
    histogram: str
    top: str

    # The options that ask for them, as quillfinch and quillfinch-report take them.
    def options(self) -> List[str]:
        return ["--summary=" + self.summary, "--histogram=" + self.histogram,
                "--top=%d" % TOP_BLOCKS, "--top-file=" + self.top]

    # Every name, for checks and clean-up.
    def all(self) -> List[str]:
        return [self.summary, self.histogram, self.top]


WITH_OUT = AnswerNames("with_out.summary.json", "with_out.histogram.txt", "with_out.top.txt")
ONLY = AnswerNames("only.summary.json", "only.histogram.txt", "only.top.txt")
MADE = AnswerNames("made.summary.json", "made.histogram.txt", "made.top.txt")
REPORT = AnswerNames("report.summary.json", "report.histogram.txt", "report.top.txt")
ALL_NAMES = [OUT_NAME] + WITH_OUT.all() + ONLY.all() + MADE.all() + REPORT.all()


@dataclass
class Answers:
    """What one run answered: its summary (a JSON object) and the bytes of
    its histogram and top files."""
    summary: Dict[str, object]
    histogram: bytes
    top: bytes


@dataclass
class Side:
    """One command timed again and again: its name in the table, its tag
    for the runner's files, how it is shown, how it is run, and the wall
    and CPU (user+sys) seconds of each run in order."""
    label: str
    key: str
    shown: str
    argv: List[str]
    walls: List[float] = field(default_factory=list)
    cpus: List[float] = field(default_factory=list)


@dataclass
class Comparison:
    """Side b against side a, run in pairs: b's ratio to a and its goal."""
    what: str
    a: Side
    b: Side
    goal: float

    # b / a of each pair's wall seconds, in run order.
    def ratios(self) -> List[float]:
        return [b / a for a, b in zip(self.a.walls, self.b.walls)]

    # b / a of each pair's CPU seconds, in run order.
    def cpu_ratios(self) -> List[float]:
        return [b / a for a, b in zip(self.a.cpus, self.b.cpus)]


@dataclass
class Context:
    """Where and how the runs happen."""
    corpus: str               # the corpus folder, absolute; every run's working directory
    log_dir: str              # scratch folder for the runner's stdout, stderr and time files
    checks: List[Tuple[str, bool]] = field(default_factory=list)  # (what, passed)


# ----------------------------------------------------------------- running

# Runs argv in the corpus folder, timed by bench_measure.run_timed; returns the
# wall and the CPU (user+sys, os.wait4) seconds, or ends the script naming
# the side when the run fails or times out.
def run_once(ctx: Context, side: Side) -> Tuple[float, float]:
    run = bench_measure.run_timed(side.argv, ctx.corpus, timeout=RUN_TIMEOUT_SECONDS,
                              log_dir=ctx.log_dir, tag=side.key)
    if run.timed_out:
        fail("%s timed out after %g s" % (side.shown, RUN_TIMEOUT_SECONDS))
    if run.rc != 0:
        fail("%s failed, exit %d:\n%s" % (side.shown, run.rc, run.stderr_tail))
    wall: float = run.wall
    cpu: float = run.cpu
    return wall, cpu


# Runs the side once, timed, and keeps its wall and CPU times.
def timed(ctx: Context, side: Side, label: str) -> None:
    wall, cpu = run_once(ctx, side)
    side.walls.append(wall)
    side.cpus.append(cpu)
    log("  %s: %.3f s wall, %.3f s CPU" % (label, wall, cpu))


# Runs the side once for nothing but its effects (warming, making files).
def untimed(ctx: Context, side: Side, label: str) -> None:
    wall, cpu = run_once(ctx, side)
    log("  %s (untimed): %.3f s wall, %.3f s CPU" % (label, wall, cpu))


# Removes name from the corpus folder when it is there.
def remove(ctx: Context, name: str) -> None:
    try:
        os.unlink(os.path.join(ctx.corpus, name))
    except FileNotFoundError:
        pass


# Size of name in the corpus folder, or -1 when it is missing.
def size_of(ctx: Context, name: str) -> int:
    try:
        return os.path.getsize(os.path.join(ctx.corpus, name))
    except OSError:
        return -1


# Deletes the OutFile a run left and has the system write back what is
# still dirty, so that the next run pays for none of it.
def drop_out_file(ctx: Context) -> None:
    remove(ctx, OUT_NAME)
    os.sync()


# Reads the answer files of one run; ends the script when one is missing
# or the summary is not JSON.
def read_answers(ctx: Context, names: AnswerNames) -> Answers:
    try:
        with open(os.path.join(ctx.corpus, names.summary), "rb") as f:
            summary = json.loads(f.read())
        with open(os.path.join(ctx.corpus, names.histogram), "rb") as f:
            histogram = f.read()
        with open(os.path.join(ctx.corpus, names.top), "rb") as f:
            top = f.read()
    except (OSError, ValueError) as e:
        fail("the answers of a run cannot be read: %s" % e)
    if not isinstance(summary, dict):
        fail("%s is not a JSON object" % names.summary)
    return Answers(summary, histogram, top)


# The summary without the members that differ from run to run.
def stable(summary: Dict[str, object]) -> Dict[str, object]:
    return {k: v for k, v in summary.items() if k not in VOLATILE_MEMBERS}


# Records one check; returns passed.
def check(ctx: Context, what: str, passed: bool) -> bool:
    ctx.checks.append((what, passed))
    if not passed:
        log("  CHECK FAILED: " + what)
    return passed


# The differences between two runs' answers, as words (empty: the same).
def differences(reference: Answers, other: Answers) -> List[str]:
    found = []
    ref, got = stable(reference.summary), stable(other.summary)
    if ref != got:
        members = sorted(k for k in set(ref) | set(got) if ref.get(k) != got.get(k))
        found.append("summary members " + ", ".join(members))
    if reference.histogram != other.histogram:
        found.append("histogram")
    if reference.top != other.top:
        found.append("top")
    return found

