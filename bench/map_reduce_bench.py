#!/usr/bin/env python3
"""Time a map-reduce count by hand on one corpus folder.

The list of the corpus (corpus.lst, names relative to its folder, as
make_corpus.py writes it) is cut into --maps shards of whole entries, about
as many entries each; the maps run side by side, each writing its run file
into a scratch folder, then --reduces reduces run side by side, each over
an equal run of the 32 passes. Both steps are timed from the start of the
first task to the end of the last, and the median over --runs is printed
with every run's times. With --baseline another build is timed the same
way, runs of the two taking turns, so that both meet the same noise.

The run files of the last map step are compared between the builds: they
must be the same bytes. The tasks run in the corpus folder; the log and
the OutFile parts go to the scratch folder, removed at the end.

Examples:
  python3 bench/map_reduce_bench.py --corpus corpora/text64 --tool build-h/quillfinch
  python3 bench/map_reduce_bench.py --corpus corpora/text64 --tool build-h/quillfinch \\
      --baseline old/quillfinch --runs 5
"""

import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import tempfile
import time

PASSES = 32
BUFFER_KB = "524288"


def list_length(corpus):
    with open(os.path.join(corpus, "corpus.lst"), "rb") as listing:
        return sum(1 for line in listing if line.strip())


def shards(entries, maps):
    """maps spans of whole entries that follow each other over the list."""
    cuts = [entries * k // maps for k in range(maps + 1)]
    return ["%d-%d" % (cuts[k], cuts[k + 1] - 1) for k in range(maps) if cuts[k + 1] > cuts[k]]


def side_by_side(commands, cwd):
    """Runs the commands at once; their wall time from the first start."""
    start = time.monotonic()
    tasks = [subprocess.Popen(c, cwd=cwd, stdout=subprocess.DEVNULL) for c in commands]
    codes = [t.wait() for t in tasks]
    elapsed = time.monotonic() - start
    if any(codes):
        raise SystemExit("a task failed: exit codes %s of %s" % (codes, commands))
    return elapsed


def one_count(tool, corpus, scratch, spans, reduces):
    """The map and the reduce steps' times of one count in scratch."""
    runs = [os.path.join(scratch, "s%d.run" % k) for k in range(len(spans))]
    maps = [[tool, "--map=" + runs[k], "--shard=" + span, "corpus.lst"] for k, span in enumerate(spans)]
    map_time = side_by_side(maps, corpus)
    cuts = [PASSES * k // reduces for k in range(reduces + 1)]
    # The reduces run in the scratch folder, where their log goes.
    reduce_commands = [[tool, "--reduce=" + ",".join(runs), "--units=%d-%d" % (cuts[k], cuts[k + 1] - 1),
                        os.path.join(corpus, "corpus.lst"), "part%d" % k, BUFFER_KB, "Y"]
                       for k in range(reduces)]
    reduce_time = side_by_side(reduce_commands, scratch)
    return map_time, reduce_time, runs


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", required=True, help="a folder of make_corpus.py")
    parser.add_argument("--tool", required=True, help="the quillfinch binary timed")
    parser.add_argument("--baseline", help="another quillfinch binary, timed in turn")
    parser.add_argument("--maps", type=int, default=4)
    parser.add_argument("--reduces", type=int, default=4)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    corpus = os.path.abspath(args.corpus)
    spans = shards(list_length(corpus), args.maps)
    tools = [("tool", os.path.abspath(args.tool))]
    if args.baseline:
        tools.append(("baseline", os.path.abspath(args.baseline)))
    times = {label: ([], []) for label, _ in tools}
    scratches = {label: tempfile.mkdtemp(prefix="quillfinch-mr-bench-") for label, _ in tools}
    try:
        last_runs = {}
        for _ in range(args.runs):
            for label, tool in tools:
                map_time, reduce_time, runs = one_count(tool, corpus, scratches[label], spans, args.reduces)
                times[label][0].append(map_time)
                times[label][1].append(reduce_time)
                last_runs[label] = runs
        for label, tool in tools:
            maps, reduces = times[label]
            print("%-8s %s" % (label, tool))
            print("  %d maps:    median %.2f s  (%s)" % (len(spans), statistics.median(maps),
                                                        ", ".join("%.2f" % t for t in maps)))
            print("  %d reduces: median %.2f s  (%s)" % (args.reduces, statistics.median(reduces),
                                                        ", ".join("%.2f" % t for t in reduces)))
        if args.baseline:
            same = all(filecmp.cmp(a, b, shallow=False) for a, b in zip(last_runs["tool"], last_runs["baseline"]))
            print("run files: %s" % ("the same bytes" if same else "DIFFER"))
    finally:
        for scratch in scratches.values():
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
