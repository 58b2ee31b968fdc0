"""The comparisons of answers_bench.py, run as pairs of runs.

measure_answers times plain runs against runs with answers (with an
OutFile, and into /dev/null), the order turned by one side every round;
measure_report times quillfinch-report against `wc -l` on one OutFile;
both check the answers as they go.  draw_image draws the run's histogram
with quillfinch-plot.  The sides and checks they use are in answers_runs.py.
"""

import os
import shlex
import subprocess
from typing import List, Optional, Sequence, Tuple

from answers_runs import (AnswerNames, Answers, Comparison, Context, GOAL_ANSWERS,
                          GOAL_ANSWERS_ONLY, GOAL_REPORT, LINE_BYTES_WITH_COUNT, LIST_NAME, MADE,
                          NULL_OUT, ONLY, OUT_NAME, PLOT_PYTHON, REPORT, REPORT_MEMBERS, Side,
                          TREE_METHOD, WITH_OUT, check, differences, drop_out_file, log,
                          read_answers, size_of, timed, untimed)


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

