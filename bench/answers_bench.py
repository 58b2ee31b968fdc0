#!/usr/bin/env python3
"""What the answers (--summary, --histogram, --top) cost, on one corpus folder.

Three comparisons, each measured as pairs of runs taken one after the
other, so that a machine whose speed drifts moves both sides alike:

1. answers with OutFile: `quillfinch --threads=T corpus.lst out.txt B Y`
   (plain) against the same with --summary, --histogram and --top=100
   --top-file (goal: at most 1.03 of the plain run's wall time);
2. answers only: the same answers with OutFile /dev/null, which forms no
   lines, against the plain run (goal: at most 0.5);
3. quillfinch-report: the same answers read back from a counted OutFile,
   against `wc -l` on that OutFile (goal: at most 3).

Comparisons 1 and 2 share their plain runs: each round runs plain, with
answers, and answers only once each, and the round's two ratios are taken
against its own plain run.  The order turns by one every round (plain,
answers, only; answers, only, plain; ...), so that no side always follows
the same one: what a run leaves behind (memory the kernel has to clear
again, pages still to write back) falls on every side alike.  Every
OutFile is deleted after its run, outside the timing, and `sync` then
writes back whatever the run left.  For 3 one OutFile is made once by an
untimed run with answers; one untimed run of each side reads it into the
page cache first, then the two sides run in pairs, which of them goes
first swapped every round.  quillfinch-report comes from another build
target; when it is not built the script says so and leaves comparison 3
out.

Untimed checks: every run's answers are those of the first run with
OutFile (summary members apart from arguments and seconds; histogram and
top files byte for byte), the OutFiles of the plain and the answers runs
have the same size, 108 bytes per line the summary counts, and the
report's histogram and top files are the run's bytes (its summary members
the run's values).  With --image the run's histogram is drawn by
quillfinch-plot.

The runs take place in the corpus folder (as made by make_corpus.py), with
its corpus.lst; the OutFile and the answer files go there too and are
removed at the end, and so is the Quillfinch.LOG the runs append to when
the folder had none.  The script prints a markdown table (median wall
seconds of each side, the median of the pair-by-pair ratios with their
range, the goal), the commands it ran and the machine.  Times come from
bench_measure.run_timed (wall time taken by the runner, the child started
under GNU time when it is installed).

Example:
  /usr/bin/python3 bench/answers_bench.py --corpus corpora/text64 --runs 5 \\
      --image bench/count_histogram_text64.png
"""

import argparse
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Dict, List, NoReturn, Optional, Sequence, Tuple

import bench_measure
import run_bench

PROGRAM = "answers_bench"
DEFAULT_RUNS = 5
DEFAULT_THREADS = 0
DEFAULT_BUFFER_KB = 524288
DEFAULT_TOOL = os.path.join(run_bench.REPO_DIR, "build", "quillfinch")
DEFAULT_REPORT = os.path.join(run_bench.REPO_DIR, "build", "quillfinch-report")
DEFAULT_PLOT = os.path.join(run_bench.REPO_DIR, "tools", "quillfinch_plot.py")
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

PROC_CPUINFO = "/proc/cpuinfo"
CPU_MODEL_KEY = "model name"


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


# ------------------------------------------------------------ the comparisons

# The tool's command line: --threads, the options, then the positional
# arguments.
def quillfinch_argv(tool: str, threads: int, options: Sequence[str], out: str,
                    buffer_kb: int) -> List[str]:
    return [tool, "--threads=%d" % threads] + list(options) + [LIST_NAME, out, str(buffer_kb),
                                                               TREE_METHOD]


# argv as printed: the program by its name, the rest quoted for a shell.
def shown_command(name: str, argv: Sequence[str]) -> str:
    return " ".join([name] + [shlex.quote(a) for a in argv[1:]])


# Comparisons 1 and 2: rounds of one run each of plain, with answers and
# answers only, the order turned by one side every round. Returns both
# comparisons, the first answers with OutFile (the reference of the checks)
# and the size of the first OutFile.
def measure_answers(ctx: Context, tool: str, threads: int, buffer_kb: int,
                    runs: int) -> Tuple[Comparison, Comparison, Answers, int]:
    # The side that runs the tool with options into out.
    def make_side(label: str, key: str, options: Sequence[str], out: str) -> Side:
        argv = quillfinch_argv(tool, threads, options, out, buffer_kb)
        return Side(label, key, shown_command("quillfinch", argv), argv)

    plain = make_side("plain, OutFile", "plain", [], OUT_NAME)
    with_out = make_side("answers + OutFile", "with_out", WITH_OUT.options(), OUT_NAME)
    only = make_side("answers, /dev/null", "only", ONLY.options(), NULL_OUT)

    # One untimed run with answers only brings the corpus into the page cache.
    log("warming up")
    untimed(ctx, only, "answers only")

    # Each round starts one side further on (plain, answers, only; then
    # answers, only, plain; ...), so that no side always runs after the same
    # one and what a run leaves behind (freed memory, written-back pages)
    # falls on every side alike.
    # (side, its answer files or None, its word in the progress lines,
    # whether it writes an OutFile)
    order: List[Tuple[Side, Optional[AnswerNames], str, bool]] = [
        (plain, None, "plain", True), (with_out, WITH_OUT, "with answers", True),
        (only, ONLY, "answers only", False)]
    sizes: List[int] = []
    answered: List[Tuple[str, Answers]] = []
    for r in range(runs):
        log("round %d/%d" % (r + 1, runs))
        shift = r % len(order)
        for side, names, label, writes_out in order[shift:] + order[:shift]:
            timed(ctx, side, label)
            if writes_out:
                sizes.append(size_of(ctx, OUT_NAME))
                drop_out_file(ctx)
            else:
                os.sync()
            if names is not None:
                answered.append(("%s, round %d" % (label, r + 1), read_answers(ctx, names)))
    reference = next(a for label, a in answered if label.startswith("with answers"))
    plain_size = sizes[0]
    sizes_agree = all(size == plain_size for size in sizes)
    mismatches = ["%s: %s" % (label, d) for label, a in answered for d in differences(reference, a)]
    for m in mismatches:
        log("  differs: " + m)
    check(ctx, "the answers of every run with OutFile and of every run into /dev/null are the "
               "same (summary apart from arguments and seconds, histogram and top bytes)",
          not mismatches)
    check(ctx, "the OutFiles of the plain and the answers runs have the same size",
          sizes_agree)
    lines = reference.summary.get("lines_written")
    check(ctx, "the OutFile has %d bytes per line the summary counts" % LINE_BYTES_WITH_COUNT,
          isinstance(lines, int) and lines * LINE_BYTES_WITH_COUNT == plain_size)
    return (Comparison("answers with OutFile", plain, with_out, GOAL_ANSWERS),
            Comparison("answers only (OutFile /dev/null)", plain, only, GOAL_ANSWERS_ONLY),
            reference, plain_size)


# Comparison 3: one untimed run with answers makes the OutFile; one untimed
# run of each side reads it; then runs pairs of wc -l and quillfinch-report,
# the order swapped every round, each report's answers checked against the
# run's. Returns the comparison, the making run's answers and its side.
def measure_report(ctx: Context, tool: str, report: str, threads: int, buffer_kb: int,
                   runs: int) -> Tuple[Comparison, Answers, Side]:
    make_argv = quillfinch_argv(tool, threads, MADE.options(), OUT_NAME, buffer_kb)
    maker = Side("answers + OutFile", "made", shown_command("quillfinch", make_argv), make_argv)
    wc = Side("wc -l", "wc", "wc -l " + OUT_NAME, ["wc", "-l", OUT_NAME])
    report_argv = [report] + REPORT.options() + [OUT_NAME]
    reader = Side("quillfinch-report", "report", shown_command("quillfinch-report", report_argv),
                  report_argv)

    log("making the OutFile for quillfinch-report")
    untimed(ctx, maker, "with answers")
    made = read_answers(ctx, MADE)
    untimed(ctx, wc, "wc -l")
    untimed(ctx, reader, "quillfinch-report")
    bad: List[str] = []
    for r in range(runs):
        log("round %d/%d" % (r + 1, runs))
        # wc -l first in odd rounds, quillfinch-report first in even ones.
        pair = [(wc, "wc -l"), (reader, "quillfinch-report")]
        for side, label in pair if r % 2 == 0 else pair[::-1]:
            timed(ctx, side, label)
        got = read_answers(ctx, REPORT)
        if got.histogram != made.histogram:
            bad.append("round %d: histogram" % (r + 1))
        if got.top != made.top:
            bad.append("round %d: top" % (r + 1))
        for member in REPORT_MEMBERS:
            if got.summary.get(member) != made.summary.get(member):
                bad.append("round %d: summary member %s" % (r + 1, member))
    for b in bad:
        log("  report differs: " + b)
    check(ctx, "quillfinch-report's histogram and top files are the run's bytes, its summary "
               "members (%s) the run's values" % ", ".join(REPORT_MEMBERS), not bad)
    drop_out_file(ctx)
    return Comparison("quillfinch-report on the OutFile", wc, reader, GOAL_REPORT), made, maker


# Draws the histogram with quillfinch-plot into image; the histogram is
# handed over under the corpus folder's name, which the image shows as its
# title. Returns the command as shown, or None when drawing failed.
def draw_image(ctx: Context, plot: str, answers: Answers, image: str) -> Optional[str]:
    name = os.path.basename(ctx.corpus.rstrip(os.sep)) + "-histogram.txt"
    path = os.path.join(ctx.log_dir, name)
    with open(path, "wb") as f:
        f.write(answers.histogram)
    argv = [PLOT_PYTHON, plot, path, image]
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if done.returncode != 0:
        log("quillfinch-plot failed (exit %d): %s"
            % (done.returncode, done.stdout.decode("utf-8", "replace").strip()))
        return None
    return "quillfinch-plot %s %s" % (shlex.quote(name), shlex.quote(os.path.basename(image)))


# ------------------------------------------------------------------ reporting

# nproc (processors this process may run on) and the CPU model.
def machine() -> str:
    nproc = len(os.sched_getaffinity(0))
    model = "unknown CPU"
    try:
        with open(PROC_CPUINFO) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == CPU_MODEL_KEY:
                    model = value.strip()
                    break
    except OSError:
        pass
    return "nproc %d, %s" % (nproc, model)


# The tool's --version line, or a word saying there is none.
def version_of(tool: str) -> str:
    try:
        done = subprocess.run([tool, "--version"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return "no version"
    return done.stdout.decode("utf-8", "replace").strip() or "no version"


# 'met' or by how much the ratio misses the goal, in per cent of it.
def goal_verdict(ratio: float, goal: float) -> str:
    if ratio <= goal:
        return "met"
    return "missed by %.1f %%" % ((ratio / goal - 1.0) * 100.0)


# The markdown table of the comparisons (wall time, the goals), the same for
# CPU time, then each pair's wall times.
def print_table(comparisons: Sequence[Comparison]) -> None:
    print("| what | A | A median s | B | B median s | B / A median | B / A min–max | goal B / A | verdict |")
    print("| --- | --- | ---: | --- | ---: | ---: | ---: | ---: | --- |")
    for c in comparisons:
        ratios = c.ratios()
        med = statistics.median(ratios)
        print("| %s | %s | %.3f | %s | %.3f | %.3f | %.3f–%.3f | ≤ %g | %s |" % (
            c.what, c.a.label, statistics.median(c.a.walls), c.b.label,
            statistics.median(c.b.walls),
            med, min(ratios), max(ratios), c.goal, goal_verdict(med, c.goal)))
    print()
    print("CPU seconds (user+sys of the run and its threads), same runs:")
    print()
    print("| what | A CPU s | B CPU s | B / A median | B / A min–max |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for c in comparisons:
        ratios = c.cpu_ratios()
        print("| %s | %.3f | %.3f | %.3f | %.3f–%.3f |" % (
            c.what, statistics.median(c.a.cpus), statistics.median(c.b.cpus),
            statistics.median(ratios), min(ratios), max(ratios)))
    print()
    for c in comparisons:
        print("%s, wall s per pair (A / B): %s" % (c.what, ", ".join(
            "%.3f / %.3f" % (a, b) for a, b in zip(c.a.walls, c.b.walls))))


# The commands as run, each once, in the corpus folder.
def print_commands(sides: Sequence[Side], extra: Sequence[str]) -> None:
    seen: List[str] = []
    for s in sides:
        if s.shown not in seen:
            seen.append(s.shown)
    print("```sh")
    for line in seen + list(extra):
        print(line)
    print("```")


# ----------------------------------------------------------------------- main

# The command line; paths made absolute, since the runs take place in the
# corpus folder.
def parse_arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    doc = __doc__ or ""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(doc.splitlines()[1:]))
    ap.add_argument("--corpus", required=True, help="corpus folder made by make_corpus.py")
    ap.add_argument("--runs", type=int, default=DEFAULT_RUNS,
                    help="timed runs of each side (default %d)" % DEFAULT_RUNS)
    ap.add_argument("--threads", type=int, default=DEFAULT_THREADS,
                    help="--threads=N of every quillfinch run (default %d: all cores)"
                         % DEFAULT_THREADS)
    ap.add_argument("--buffer-size", type=int, default=DEFAULT_BUFFER_KB, metavar="KB",
                    help="BufferSize in KB (default %d)" % DEFAULT_BUFFER_KB)
    ap.add_argument("--tool", default=DEFAULT_TOOL,
                    help="quillfinch executable (default build/quillfinch in the repository)")
    ap.add_argument("--report", default=DEFAULT_REPORT,
                    help="quillfinch-report executable (default build/quillfinch-report)")
    ap.add_argument("--plot", default=DEFAULT_PLOT,
                    help="quillfinch-plot script, run with %s (default tools/quillfinch_plot.py)"
                         % PLOT_PYTHON)
    ap.add_argument("--image", metavar="FILE",
                    help="draw the run's histogram into FILE (.png or .svg) with quillfinch-plot")
    args = ap.parse_args(argv)
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    if args.threads < 0:
        ap.error("--threads must be 0 or more")
    if args.buffer_size < 1:
        ap.error("--buffer-size must be at least 1")
    for name in ("corpus", "tool", "report", "plot", "image"):
        value = getattr(args, name)
        if value is not None:
            setattr(args, name, os.path.abspath(value))
    return args


# Runs the comparisons and prints them; returns 1 when a check fails or the
# image cannot be drawn, else 0 (goals missed or not).
def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse_arguments(argv)
    if not os.access(args.tool, os.X_OK):
        fail("no quillfinch executable at %s" % args.tool)
    if not run_bench.has_options(args.tool):
        fail("%s takes no options, so it gives no answers" % args.tool)
    list_path = os.path.join(args.corpus, LIST_NAME)
    if not os.path.isfile(list_path):
        fail("no %s in %s" % (LIST_NAME, args.corpus))
    left = [n for n in ALL_NAMES if os.path.lexists(os.path.join(args.corpus, n))]
    if left:
        fail("the corpus folder holds %s already (left by an earlier run?); remove them first"
             % ", ".join(left))
    has_report = os.access(args.report, os.X_OK)
    if not has_report:
        log("quillfinch-report is not built (no executable at %s): its comparison is left out"
            % args.report)
    if args.image and not os.path.isfile(args.plot):
        fail("no quillfinch-plot at %s" % args.plot)
    n_files, n_bytes, windows = bench_measure.corpus_stats(bench_measure.read_list(list_path),
                                                           args.corpus)
    had_log = os.path.lexists(os.path.join(args.corpus, LOG_NAME))

    ctx = Context(args.corpus, tempfile.mkdtemp(prefix="quillfinch_answers_"))
    comparisons: List[Comparison] = []
    sides: List[Side] = []
    extra: List[str] = []
    image_failed = False
    try:
        answers, only, reference, out_size = measure_answers(
            ctx, args.tool, args.threads, args.buffer_size, args.runs)
        comparisons += [answers, only]
        sides += [answers.a, answers.b, only.b]
        plotted = reference
        if has_report:
            report, made, maker = measure_report(ctx, args.tool, args.report, args.threads,
                                                 args.buffer_size, args.runs)
            comparisons.append(report)
            sides += [maker, report.a, report.b]
            plotted = made
        if args.image:
            drawn = draw_image(ctx, args.plot, plotted, args.image)
            image_failed = drawn is None
            if drawn:
                extra.append(drawn)
    finally:
        for name in ALL_NAMES:
            remove(ctx, name)
        if not had_log:
            remove(ctx, LOG_NAME)
        shutil.rmtree(ctx.log_dir, ignore_errors=True)

    summary = reference.summary
    print("corpus %s: %d files, %d bytes, %d windows, %s distinct blocks, OutFile %d bytes"
          % (os.path.basename(args.corpus.rstrip(os.sep)), n_files, n_bytes, windows,
             summary.get("distinct"), out_size))
    print("--threads=%d, BufferSize %d KB, --top=%d; %d pair(s) of runs each; %s; %s"
          % (args.threads, args.buffer_size, TOP_BLOCKS, args.runs, machine(),
             version_of(args.tool)))
    print()
    print_table(comparisons)
    if not has_report:
        print()
        print("quillfinch-report is not built (no executable at %s): its comparison and "
              "checks are left out" % args.report)
    print()
    print("checks:")
    for what, passed in ctx.checks:
        print("- %s: %s" % ("ok" if passed else "FAILED", what))
    print()
    print("commands, run in the corpus folder %s (quillfinch = %s%s%s):"
          % (args.corpus, args.tool, ", quillfinch-report = %s" % args.report if has_report else "",
             ", quillfinch-plot = %s %s" % (PLOT_PYTHON, args.plot) if args.image else ""))
    print_commands(sides, extra)
    if args.image:
        print("image: %s" % (args.image if not image_failed else "NOT DRAWN"))
    return 1 if image_failed or not all(p for _, p in ctx.checks) else 0


if __name__ == "__main__":
    sys.exit(main())
