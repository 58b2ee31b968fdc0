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
import os
import shutil
import sys
import tempfile
from typing import List, Optional, Sequence

from answers_compare import draw_image, measure_answers, measure_report
from answers_runs import (ALL_NAMES, Comparison, Context, LIST_NAME, LOG_NAME, PLOT_PYTHON, Side,
                          TOP_BLOCKS, fail, log, remove)
from answers_tables import machine, print_commands, print_table, version_of
import bench_measure
import run_bench

DEFAULT_RUNS = 5
DEFAULT_THREADS = 0
DEFAULT_BUFFER_KB = 524288
DEFAULT_TOOL = os.path.join(run_bench.REPO_DIR, "build", "quillfinch")
DEFAULT_REPORT = os.path.join(run_bench.REPO_DIR, "build", "quillfinch-report")
DEFAULT_PLOT = os.path.join(run_bench.REPO_DIR, "tools", "quillfinch_plot.py")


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
