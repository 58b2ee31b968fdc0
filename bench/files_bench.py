#!/usr/bin/env python3
"""What counting the files of each block costs: the same run with and
without --files-per-block, side by side.

Each round runs the plain command and the one with --files-per-block, one
after the other (which one first alternates from round to round), each in a
fresh folder of its own, so that a drift of the machine's speed falls on
both alike.  The figures are the medians of the rounds: wall seconds, CPU
seconds and peak RSS, and the ratios of the files run to the plain one,
taken round by round.  Each OutFile is removed after its run and what the
kernel still holds of it written back (sync), outside the timing.  An
untimed pair first reads the corpus into the page cache and checks that
both runs agree: the files run's OutFile with its files field taken out
must be the plain run's, byte for byte (the line order is the same).

    python3 bench/files_bench.py --exe build-rel/quillfinch \\
        --corpus corpora/text64 --threads 0 --runs 5
    python3 bench/files_bench.py --exe build-rel/quillfinch \\
        --corpus corpora/bin8 --threads 1 --runs 5

The corpus folder holds corpus.lst (see make_corpus.py).  Both runs take
--buffer-size=auto, so the memory figure is what each record width needs.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_measure import corpus_stats, log, read_list, run_timed, write_absolute_list  # noqa: E402

# The files form's line: count, TAB, files, TAB, phrase, CR LF; the counted
# form is the same without the files field and its TAB.
FILES_LINE = 118
COUNTED_LINE = 108
FILES_FIELD = slice(10, 20)


def strip_files_field(path, into):
    """Writes the counted form of a files-form OutFile: each line without
    its files field and the TAB after it."""
    with open(path, "rb") as source, open(into, "wb") as sink:
        while True:
            block = source.read(FILES_LINE * 65536)
            if not block:
                break
            if len(block) % FILES_LINE:
                sys.exit("files_bench: the files run's OutFile is not whole lines")
            lines = [block[i:i + FILES_LINE] for i in range(0, len(block), FILES_LINE)]
            sink.write(b"".join(l[:FILES_FIELD.start] + l[FILES_FIELD.stop:] for l in lines))


def files_equal(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True, help="the quillfinch binary")
    parser.add_argument("--corpus", required=True, help="a folder with corpus.lst")
    parser.add_argument("--threads", default="1", help="--threads for both runs")
    parser.add_argument("--tree", default="Y", choices=["Y", "Z"], help="TreeMethod")
    parser.add_argument("--runs", type=int, default=5, help="rounds")
    parser.add_argument("--scratch", default=None, help="folder for the runs' files")
    args = parser.parse_args()

    exe = os.path.abspath(args.exe)
    corpus = os.path.abspath(args.corpus)
    names = read_list(os.path.join(corpus, "corpus.lst"))
    files, total, windows = corpus_stats(names, corpus)
    scratch = tempfile.mkdtemp(prefix="files-bench-", dir=args.scratch)
    list_path = os.path.join(scratch, "input.lst")
    write_absolute_list(names, corpus, list_path)
    log("corpus: %d files, %d bytes, %d windows; --threads=%s, TreeMethod %s"
        % (files, total, windows, args.threads, args.tree))

    def argv(with_files):
        options = ["--threads=" + args.threads, "--buffer-size=auto", "--quiet"]
        if with_files:
            options.insert(0, "--files-per-block")
        return [exe] + options + [list_path, "out.txt", args.tree]

    def run_in(with_files, timed):
        folder = os.path.join(scratch, "files" if with_files else "plain")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        run = run_timed(argv(with_files), folder, log_dir=folder, tag="run")
        if run.rc != 0:
            sys.exit("files_bench: exit %d: %s" % (run.rc, run.stderr_tail))
        if timed:
            # The OutFile goes, and what the kernel still has to write of
            # it is written, outside the timing: no run pays for another's.
            os.remove(os.path.join(folder, "out.txt"))
            os.sync()
        return run

    # An untimed pair reads the corpus into the page cache and checks that
    # the two runs agree.
    run_in(False, False)
    run_in(True, False)
    stripped = os.path.join(scratch, "stripped.txt")
    strip_files_field(os.path.join(scratch, "files", "out.txt"), stripped)
    if not files_equal(stripped, os.path.join(scratch, "plain", "out.txt")):
        sys.exit("files_bench: the two runs' OutFiles disagree")
    for name in (stripped, os.path.join(scratch, "files", "out.txt"),
                 os.path.join(scratch, "plain", "out.txt")):
        os.remove(name)
    os.sync()

    rounds = []
    for n in range(args.runs):
        order = [False, True] if n % 2 == 0 else [True, False]
        outcome = {}
        for with_files in order:
            outcome[with_files] = run_in(with_files, True)
        rounds.append(outcome)
        log("round %d: plain %.3f s %d KB, files %.3f s %d KB"
            % (n + 1, outcome[False].wall, outcome[False].rss_kb, outcome[True].wall,
               outcome[True].rss_kb))
    shutil.rmtree(scratch, ignore_errors=True)

    def median(key, with_files):
        return statistics.median(key(r[with_files]) for r in rounds)

    def ratio(key):
        return statistics.median(key(r[True]) / key(r[False]) for r in rounds)

    figures = [("wall s", lambda r: r.wall), ("cpu s", lambda r: r.cpu),
               ("peak RSS MB", lambda r: r.rss_kb / 1024.0)]
    print("| figure | plain | --files-per-block | ratio |")
    print("|---|---:|---:|---:|")
    for name, key in figures:
        print("| %s | %.3f | %.3f | %.3f |" % (name, median(key, False), median(key, True), ratio(key)))


if __name__ == "__main__":
    main()
