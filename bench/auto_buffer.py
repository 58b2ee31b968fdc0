#!/usr/bin/env python3
"""Quillfinch with --buffer-size=auto against the BufferSize it advises.

For each TreeMethod of --tree (default Y,Z) on one corpus folder:

1. an untimed pair of runs: one with --buffer-size=auto, whose log gives
   the advised BufferSize (the largest "Use next time as third parameter"
   of its passes: the smallest fixed BufferSize with room for every pass),
   then one with that BufferSize; their OutFiles must be the same bytes
   (cmp) and the fixed run's log must advise the same size;
2. --runs timed runs of each, interleaved (auto, fixed, auto, ...), each
   in a fresh scratch folder, its OutFile deleted after the run.

It prints a markdown table of the medians: wall time, peak RSS (GNU time's
%M), and in swap mode the size of Quillfinch_64bit.swp at the end of the
run and the largest size seen while it ran (sampled every 10 ms), with the
ratios auto / advised.  --threads N passes --threads=N to both runs
(memory mode only; the tool refuses it in swap mode); --cpu LIST pins every
run to those processors (taskset -c LIST), which keeps the machine's other
work from disturbing one-thread runs as much.

Examples:
  python3 bench/auto_buffer.py --corpus corpora/text8 --runs 3
  python3 bench/auto_buffer.py --corpus corpora/text64 --tree Y --runs 3
  python3 bench/auto_buffer.py --corpus corpora/bin8 --runs 5 --cpu 5
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import bench_measure
import run_bench

SWAP_NAME = run_bench.SWAP_NAME
LOG_NAME = run_bench.LOG_NAME


class Result:
    def __init__(self, rc, wall, rss_kb, swap_end, swap_peak, timed_out):
        self.rc = rc
        self.wall = wall
        self.rss_kb = rss_kb
        self.swap_end = swap_end      # bytes of the swap file after the run, or None
        self.swap_peak = swap_peak    # largest size seen during the run, or None
        self.timed_out = timed_out


def swap_size(cwd):
    try:
        return os.stat(os.path.join(cwd, SWAP_NAME)).st_size
    except OSError:
        return None


def run_sampled(argv, cwd, timeout):
    """Runs argv in cwd under GNU time (when there) and samples the swap
    file's size while it runs."""
    time_path = os.path.join(cwd, "time.txt")
    full = bench_measure.under_gnu_time(argv, time_path)
    peak = None
    timed_out = False
    with open(os.path.join(cwd, "console.txt"), "wb") as out, \
            open(os.path.join(cwd, "stderr.txt"), "wb") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(full, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                start_new_session=True)
        while True:
            pid, status, ru = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            size = swap_size(cwd)
            if size is not None and (peak is None or size > peak):
                peak = size
            if timeout and time.perf_counter() - start > timeout:
                timed_out = True
                os.killpg(proc.pid, signal.SIGKILL)
            time.sleep(0.01)
        wall = time.perf_counter() - start
    rss_kb = bench_measure.peak_rss_kb(time_path, ru.ru_maxrss)
    end = swap_size(cwd)
    if end is not None and (peak is None or end > peak):
        peak = end
    return Result(os.waitstatus_to_exitcode(status), wall, rss_kb, end, peak, timed_out)


def advised_kb(cwd):
    """The largest 'Use next time as third parameter' in the folder's log."""
    with open(os.path.join(cwd, LOG_NAME), "rb") as f:
        needs = [int(m.group(1).replace(b",", b"")) for m in run_bench.NEXT_TIME_RE.finditer(f.read())]
    if not needs:
        sys.exit("auto_buffer: no 'Use next time as third parameter' in %s" % LOG_NAME)
    return max(needs)


def argv_for(exe, options, list_path, tree, buffer_kb, cpu=None):
    """buffer_kb None: --buffer-size=auto."""
    pin = ["taskset", "-c", cpu] if cpu else []
    if buffer_kb is None:
        return pin + [exe] + options + ["--buffer-size=auto", list_path, "out.txt", tree]
    return pin + [exe] + options + [list_path, "out.txt", str(buffer_kb), tree]


def checked(result, what, cwd):
    if result.timed_out or result.rc != 0:
        with open(os.path.join(cwd, "stderr.txt"), "rb") as f:
            said = f.read()[-1500:].decode("utf-8", "replace")
        sys.exit("auto_buffer: %s %s\n%s" % (what, "timed out" if result.timed_out
                                              else "failed, exit %d" % result.rc, said))
    return result


def mb(n):
    return "%.1f" % (n / 1048576.0) if n is not None else "-"


def ratio(a, b):
    return "%.2f" % (a / b) if a and b else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[1:]))
    ap.add_argument("--quillfinch", default=os.path.join(run_bench.REPO_DIR, "build", "quillfinch"),
                    help="quillfinch executable (default: build/quillfinch in the repo)")
    ap.add_argument("--corpus", required=True, help="corpus folder holding the list file")
    ap.add_argument("--list", default="corpus.lst", help="list file name in the corpus (default corpus.lst)")
    ap.add_argument("--tree", default="Y,Z", help="TreeMethods to run, comma-separated (default Y,Z)")
    ap.add_argument("--threads", type=int, help="pass --threads=N to every run (memory mode only)")
    ap.add_argument("--runs", type=int, default=1, help="timed runs of each; the median is shown")
    ap.add_argument("--cpu", metavar="LIST", help="pin the timed runs to these processors (taskset -c LIST)")
    ap.add_argument("--timeout", type=float, help="kill any single run after this many seconds")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = ap.parse_args()
    trees = [t.strip() for t in args.tree.split(",") if t.strip()]
    for t in trees:
        if t not in ("y", "Y", "z", "Z"):
            ap.error("bad TreeMethod %r" % t)
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    exe = os.path.abspath(args.quillfinch)
    if not os.access(exe, os.X_OK):
        sys.exit("auto_buffer: no quillfinch executable at %s" % exe)
    if not run_bench.has_options(exe):
        sys.exit("auto_buffer: %s takes no options, so no --buffer-size=auto" % exe)
    options = [] if args.threads is None else ["--threads=%d" % args.threads]

    corpus = os.path.abspath(args.corpus)
    list_path = os.path.join(corpus, args.list)
    if not os.path.isfile(list_path):
        sys.exit("auto_buffer: no list file %s in the corpus folder" % args.list)
    names = bench_measure.read_list(list_path)
    n_files, n_bytes, windows = bench_measure.corpus_stats(names, corpus)

    scratch = tempfile.mkdtemp(prefix="quillfinch_auto_")
    abs_list = os.path.join(scratch, "input.lst")
    bench_measure.write_absolute_list(names, corpus, abs_list)
    rows = []
    try:
        for tree in trees:
            # The untimed pair: the advice, and the same bytes either way.
            auto_dir = run_bench.fresh_dir(scratch, "check_auto_" + tree)
            bench_measure.log("%s: --buffer-size=auto (untimed)" % tree)
            checked(run_sampled(argv_for(exe, options, abs_list, tree, None), auto_dir, args.timeout),
                    "auto run", auto_dir)
            advice = advised_kb(auto_dir)
            fixed_dir = run_bench.fresh_dir(scratch, "check_fixed_" + tree)
            bench_measure.log("%s: BufferSize %d KB, the advice (untimed)" % (tree, advice))
            checked(run_sampled(argv_for(exe, options, abs_list, tree, advice), fixed_dir, args.timeout),
                    "run with the advised BufferSize", fixed_dir)
            same = subprocess.run(["cmp", "-s", os.path.join(auto_dir, "out.txt"),
                                   os.path.join(fixed_dir, "out.txt")]).returncode == 0
            again = advised_kb(fixed_dir)
            out_size = os.path.getsize(os.path.join(fixed_dir, "out.txt"))
            if not args.keep:
                shutil.rmtree(auto_dir, ignore_errors=True)
                shutil.rmtree(fixed_dir, ignore_errors=True)
            os.sync()

            results = {"auto": [], "fixed": []}
            for r in range(args.runs):
                for kind, kb in (("auto", None), ("fixed", advice)):
                    cwd = run_bench.fresh_dir(scratch, "%s_%s_%d" % (kind, tree, r + 1))
                    bench_measure.log("run %d/%d: %s %s" % (r + 1, args.runs, tree,
                                                        "--buffer-size=auto" if kb is None else "%d KB" % kb))
                    res = checked(run_sampled(argv_for(exe, options, abs_list, tree, kb, args.cpu), cwd,
                                              args.timeout),
                                  kind, cwd)
                    bench_measure.log("  %.2f s wall, %.1f MB RSS, swap file %s MB (peak %s MB)"
                                  % (res.wall, res.rss_kb / 1024, mb(res.swap_end), mb(res.swap_peak)))
                    results[kind].append(res)
                    shutil.rmtree(cwd, ignore_errors=True)
                    os.sync()
            rows.append((tree, advice, again, same, out_size, results))
    finally:
        if args.keep:
            bench_measure.log("scratch folder kept: %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)

    def med(results, attr):
        values = [getattr(r, attr) for r in results if getattr(r, attr) is not None]
        return statistics.median(values) if values else None

    print("corpus: %s (%d files, %d bytes, %d windows); %s; median of %d run(s)%s"
          % (os.path.basename(corpus.rstrip("/")), n_files, n_bytes, windows,
             " ".join(options) or "no --threads (one pass at a time)", args.runs,
             "; pinned to CPU %s" % args.cpu if args.cpu else ""))
    print()
    print("| TreeMethod | BufferSize | wall s | peak RSS MB | swap file MB (end) | swap file MB (peak) | OutFile |")
    print("| --- | --- | ---: | ---: | ---: | ---: | --- |")
    for tree, advice, again, same, size, results in rows:
        for kind in ("fixed", "auto"):
            res = results[kind]
            label = "%s KB (advised)" % format(advice, ",") if kind == "fixed" else "auto"
            print("| %s | %s | %.3f | %.1f | %s | %s | %s |" % (
                tree, label, med(res, "wall"), med(res, "rss_kb") / 1024, mb(med(res, "swap_end")),
                mb(med(res, "swap_peak")),
                "%s bytes" % format(size, ",") if kind == "fixed" else ("same (cmp)" if same else "DIFFERS")))
    print()
    print("| TreeMethod | RSS auto / advised | wall auto / advised | swap file auto / advised (end) | (peak) |")
    print("| --- | ---: | ---: | ---: | ---: |")
    bad = False
    for tree, advice, again, same, size, results in rows:
        a, f = results["auto"], results["fixed"]
        print("| %s | %s | %s | %s | %s |" % (
            tree, ratio(med(a, "rss_kb"), med(f, "rss_kb")), ratio(med(a, "wall"), med(f, "wall")),
            ratio(med(a, "swap_end"), med(f, "swap_end")), ratio(med(a, "swap_peak"), med(f, "swap_peak"))))
        if not same:
            bad = True
            print()
            print("WARNING: %s: the OutFiles of the auto run and of the advised BufferSize differ" % tree)
        if again != advice:
            print()
            print("note: %s: the run with %d KB advised %d KB" % (tree, advice, again))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
