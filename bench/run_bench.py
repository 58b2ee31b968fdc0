#!/usr/bin/env python3
"""Time Quillfinch against its peers on one corpus folder.

One invocation runs, on one corpus made by make_corpus.py: quillfinch in
mode Y (in memory, with counts), once or once for each --threads value,
quillfinch in mode Z (swap file, with counts), optionally another quillfinch
build (--baseline) and every selected peer; the engine peers (DuckDB, chDB)
once for each --peer-threads value.  It checks that all outputs hold the
same lines (the first output of each tool is sorted in byte order and the
SHA-256 of its sorted lines compared with the reference's) and prints a
markdown table of wall time, user+sys CPU and peak RSS (median over
--runs), with each tool's ratio to the reference (the first quillfinch Y),
then a table of every quillfinch Y's ratios to every peer of the same run.

The BufferSize for the timed runs comes from one untimed quillfinch Y run
with a generous BufferSize: the largest "Use next time as third parameter"
of its 32 passes, plus 10% and 1024 KB.  --buffer skips that step.

Quillfinch runs in a fresh scratch folder each time (it writes its log and
swap file in its working directory) and is handed a copy of the list file
with absolute names.  The peers run in the corpus folder and read its list
file as it is; the engine peers are node scripts installed by
bench/setup.sh.  Peak RSS is that of the child and the largest of its
descendants (getrusage semantics), so for the sort|uniq pipeline it is the
largest single process, not the sum of the pipeline.

Examples:
  python3 bench/run_bench.py --corpus corpora/text8
  python3 bench/run_bench.py --corpus corpora/text64 --threads 1,4,0 --peers hashmap,duckdb,chdb
  python3 bench/run_bench.py --corpus corpora/text64 --buffer 524288 --threads 0,1 --no-z \\
      --peers duckdb --peer-threads 0
  python3 bench/run_bench.py --corpus corpora/text8 --runs 3 --peers hashmap,counter
  python3 bench/run_bench.py --empty --runs 5
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

import node_peers
from bench_measure import (GNU_TIME, corpus_stats, fingerprint, log, read_list,
                           run_timed, write_absolute_list)
from bench_tables import print_report

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
PEERS_DIR = os.path.join(BENCH_DIR, "peers")

ALL_PEERS = ["hashmap", "counter", "sortuniq"] + list(node_peers.ENGINES)
SLOW_PEERS = {"counter", "sortuniq"}
PEER_TITLES = {
    "hashmap": "C++ std::unordered_map",
    "counter": "Python collections.Counter",
    "sortuniq": "sort | uniq -c",
}
PEER_TITLES.update({k: v[2] for k, v in node_peers.ENGINES.items()})

LOG_NAME = "Quillfinch.LOG"
SWAP_NAME = "Quillfinch_64bit.swp"
NEXT_TIME_RE = re.compile(rb"Use next time as third parameter:\s*([0-9][0-9,]*)")


# ----------------------------------------------------------------- the tools

class Tool:
    """One thing to time: a label, how to start it, and its results."""

    def __init__(self, key, label, argv_for, cwd=None, env=None, kind="peer"):
        self.key = key
        self.label = label
        self.argv_for = argv_for      # out_path -> argv
        self.cwd = cwd                # None: work in the run's own folder
        self.env = env
        self.kind = kind              # "quillfinch_y", "quillfinch_z" or "peer"
        self.runs = []                # successful Run objects
        self.fingerprints = []
        self.failure = None
        self.notes = []               # distinct lines a quillfinch run wrote to stderr


def build_hashmap(scratch):
    exe = os.path.join(scratch, "hashmap_peer")
    cxx = os.environ.get("CXX", "g++")
    cmd = [cxx, "-O2", "-std=c++17", "-o", exe, os.path.join(PEERS_DIR, "hashmap_peer.cpp")]
    log("building hashmap peer: " + " ".join(cmd[:4]) + " ...")
    subprocess.run(cmd, check=True)
    return exe


def has_options(exe):
    """True when this quillfinch takes options: it answers --version with
    one line 'quillfinch VERSION'.  One without options takes --version for
    an InFile and shows its help screen with exit code 1."""
    try:
        probe = subprocess.run([exe, "--version"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return probe.returncode == 0 and probe.stdout.startswith(b"quillfinch ")


def quillfinch_argv(exe, list_path, out_path, buffer_kb, sort_method, tree, threads=None):
    """The command line of one run; threads None gives the plain command
    line without options."""
    argv = [exe] + ([] if threads is None else ["--threads=%d" % threads])
    argv += [list_path, out_path, str(buffer_kb)]
    if sort_method:
        argv.append(sort_method)
    argv.append(tree)
    return argv


def fresh_dir(parent, name):
    path = os.path.join(parent, name)
    if os.path.exists(path):
        shutil.rmtree(path)
    os.makedirs(path)
    return path


def calibrate(args, exe, list_path, windows, scratch):
    """One untimed quillfinch Y run; returns the BufferSize for the timed runs."""
    estimate = int(226 * windows / 32 * 1.5 / 1024) + 2048
    for attempt in range(4):
        cwd = fresh_dir(scratch, "calibrate_%d" % attempt)
        out_path = os.path.join(cwd, "out.txt")
        log("calibrating: quillfinch Y with BufferSize %d KB" % estimate)
        run = run_timed(quillfinch_argv(exe, list_path, out_path, estimate, args.sort_method, "Y"),
                        cwd, timeout=args.timeout, log_dir=cwd, tag="quillfinch")
        with open(os.path.join(cwd, "quillfinch.stdout"), "rb") as f:
            said = f.read()[-2000:].decode("utf-8", "replace") + run.stderr_tail
        if run.rc == 1 and "Increment" in said and attempt < 3:
            log("  BufferSize too small (exit 1); doubling")
            estimate *= 2
            if not args.keep:
                shutil.rmtree(cwd, ignore_errors=True)
            continue
        if run.rc != 0:
            sys.exit("run_bench: calibration run failed (exit %d):\n%s" % (run.rc, said))
        try:
            with open(os.path.join(cwd, LOG_NAME), "rb") as f:
                needs = [int(m.group(1).replace(b",", b"")) for m in NEXT_TIME_RE.finditer(f.read())]
        except OSError:
            needs = []
        if not args.keep:
            shutil.rmtree(cwd, ignore_errors=True)
        if not needs:
            log("  no 'Use next time as third parameter' in %s; keeping %d KB" % (LOG_NAME, estimate))
            return estimate
        buffer_kb = int(max(needs) * 1.1) + 1024
        log("  largest need over %d passes: %d KB; timed runs use %d KB"
            % (len(needs), max(needs), buffer_kb))
        return buffer_kb
    return estimate


def run_all(tools, runs, scratch, args):
    os.sync()
    for r in range(runs):
        for tool in tools:
            if tool.failure:
                continue
            out_dir = fresh_dir(scratch, "%s_%d" % (tool.key, r + 1))
            cwd = tool.cwd or out_dir
            out_path = os.path.join(out_dir, "out.txt")
            log("run %d/%d: %s" % (r + 1, runs, tool.label))
            run = run_timed(tool.argv_for(out_path), cwd, env=tool.env, timeout=args.timeout,
                            log_dir=out_dir, tag="child")
            if run.timed_out:
                tool.failure = "timeout (%gs)" % args.timeout
            elif run.rc != 0:
                tool.failure = "failed, exit %d" % run.rc
                log("  %s\n%s" % (tool.failure, run.stderr_tail))
            elif not os.path.exists(out_path):
                tool.failure = "no output file"
            else:
                tool.runs.append(run)
                if tool.kind != "peer":
                    for line in run.stderr_tail.splitlines():
                        if line.strip() and line not in tool.notes:
                            tool.notes.append(line)
                if r == 0 and not args.no_check:
                    tool.fingerprints.append(fingerprint(out_path, scratch))
                log("  %.2f s wall, %.2f s CPU, %.1f MB RSS"
                    % (run.wall, run.cpu, run.rss_kb / 1024))
            if not args.keep:
                shutil.rmtree(out_dir, ignore_errors=True)
            # Whatever this run left to write back goes out now, not during
            # the next tool's run.
            os.sync()



# ---------------------------------------------------------------------- main

def quillfinch_y_variants(exe, thread_list):
    """[(key, label, threads for quillfinch_argv)] for the quillfinch Y
    runs.  No --threads: the plain command line.  A quillfinch without
    options can only run thread count 1, as the plain command line."""
    if thread_list is None:
        return [("quillfinch-Y", "quillfinch Y", None)]
    options = has_options(exe)
    if not options:
        if thread_list != [1]:
            sys.exit("run_bench: %s has no --threads option (it does not answer --version); "
                     "only --threads 1 can be timed with it, as the plain command line" % exe)
        log("quillfinch has no options yet: quillfinch-Y-t1 runs the plain command line")
    variants = []
    for n in thread_list:
        name = node_peers.threads_name(n)
        label = "quillfinch-Y-t%s" % name + (" (%d threads)" % os.cpu_count() if n == 0 else "")
        variants.append(("quillfinch-Y-t%s" % name, label, n if options else None))
    return variants


def engine_label(engine, threads):
    count = os.cpu_count() if threads == 0 else threads
    return "%s-%s (%s, %d thread%s)" % (engine, node_peers.threads_name(threads), PEER_TITLES[engine],
                                       count, "" if count == 1 else "s")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[1:]))
    ap.add_argument("--quillfinch", default=os.path.join(REPO_DIR, "build", "quillfinch"),
                    help="quillfinch executable (default: build/quillfinch in the repo)")
    ap.add_argument("--corpus", help="corpus folder holding the list file")
    ap.add_argument("--list", default="corpus.lst", help="list file name in the corpus (default corpus.lst)")
    ap.add_argument("--empty", action="store_true", help="time a run over an empty list instead of a corpus")
    ap.add_argument("--runs", type=int, default=1, help="timed runs of each tool; the median is shown")
    ap.add_argument("--threads", metavar="LIST",
                    help="time quillfinch Y once for each of these --threads values, e.g. 1,4,0 "
                    "(0 = all cores; rows quillfinch-Y-t1, -t4, -tall); default: one run "
                    "with the plain command line")
    ap.add_argument("--baseline", metavar="PATH",
                    help="also time this other quillfinch build in mode Y with the plain command "
                    "line (row baseline-Y), e.g. a build from before a change")
    ap.add_argument("--no-z", action="store_true", help="leave out quillfinch Z (swap file)")
    ap.add_argument("--peers", default=",".join(ALL_PEERS),
                    help="comma-separated peers: %s (default all; duckdb and chdb are skipped "
                    "when bench/setup.sh has not installed them)" % ",".join(ALL_PEERS))
    ap.add_argument("--peer-threads", metavar="LIST", default="1,0",
                    help="thread counts for the engine peers duckdb and chdb (default 1,0: "
                    "rows duckdb-1 and duckdb-all)")
    ap.add_argument("--skip-slow", action="store_true",
                    help="drop the peers that take minutes on large corpora (%s)" % ",".join(sorted(SLOW_PEERS)))
    ap.add_argument("--buffer", type=int, help="BufferSize in KB for the timed runs (skips calibration)")
    ap.add_argument("--sort-method", help="SortMethod argument to pass before the TreeMethod (default: none)")
    ap.add_argument("--timeout", type=float, help="kill any single run after this many seconds")
    ap.add_argument("--scratch", help="scratch folder (default: a new temporary folder, removed afterwards)")
    ap.add_argument("--no-check", action="store_true",
                    help="do not compare outputs (each check reads the whole output once)")
    ap.add_argument("--keep", action="store_true", help="keep outputs, logs and the scratch folder")
    args = ap.parse_args()

    if args.empty == bool(args.corpus):
        ap.error("give exactly one of --corpus DIR and --empty")
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    try:
        thread_list = node_peers.parse_thread_list(args.threads) if args.threads is not None else None
        peer_threads = node_peers.parse_thread_list(args.peer_threads)
    except ValueError as e:
        ap.error(str(e))
    peers = [p.strip() for p in args.peers.split(",") if p.strip()]
    for p in peers:
        if p not in ALL_PEERS:
            ap.error("unknown peer %r" % p)
    if args.skip_slow:
        peers = [p for p in peers if p not in SLOW_PEERS]
    for engine in node_peers.ENGINES:
        if engine in peers:
            why = node_peers.why_unavailable(engine)
            if why:
                log("%s: %s; skipping that peer" % (engine, why))
                peers.remove(engine)

    if not os.access(GNU_TIME, os.X_OK):
        log("warning: %s not found (Debian package 'time'); peak RSS comes from os.wait4 "
            "and includes this script's own size" % GNU_TIME)
    exe = os.path.abspath(args.quillfinch)
    if not os.access(exe, os.X_OK):
        sys.exit("run_bench: no quillfinch executable at %s (build it or pass --quillfinch)" % exe)
    y_variants = quillfinch_y_variants(exe, thread_list)
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    if baseline and not os.access(baseline, os.X_OK):
        sys.exit("run_bench: no executable at %s (--baseline)" % baseline)

    made_scratch = not args.scratch
    scratch = os.path.abspath(args.scratch or tempfile.mkdtemp(prefix="quillfinch_bench_"))
    os.makedirs(scratch, exist_ok=True)
    try:
        if args.empty:
            corpus = scratch
            list_name = "empty.lst"
            open(os.path.join(scratch, list_name), "wb").close()
            names = []
            info = "corpus: empty list (0 files, 0 bytes, 0 windows)"
        else:
            corpus = os.path.abspath(args.corpus)
            list_name = args.list
            list_path = os.path.join(corpus, list_name)
            if not os.path.isfile(list_path):
                sys.exit("run_bench: no list file %s in the corpus folder" % list_name)
            names = read_list(list_path)
        n_files, n_bytes, windows = corpus_stats(names, corpus)
        if not args.empty:
            info = ("corpus: %s (%d files, %d bytes, %d windows)"
                    % (os.path.basename(corpus.rstrip("/")), n_files, n_bytes, windows))

        abs_list = os.path.join(scratch, "quillfinch_input.lst")
        write_absolute_list(names, corpus, abs_list)

        buffer_kb = args.buffer or calibrate(args, exe, abs_list, windows, scratch)

        # Quillfinch works in the fresh folder of each run, so its log and
        # swap file land there and go with it; the peers work in the corpus.
        tools = []
        for key, label, threads in y_variants:
            tools.append(Tool(
                key, label,
                lambda out, threads=threads: quillfinch_argv(exe, abs_list, out, buffer_kb,
                                                             args.sort_method, "Y", threads),
                kind="quillfinch_y"))
        if baseline:
            tools.append(Tool(
                "baseline-Y", "baseline-Y (--baseline build, plain command line)",
                lambda out: quillfinch_argv(baseline, abs_list, out, buffer_kb, args.sort_method, "Y"),
                kind="quillfinch_y"))
        if not args.no_z:
            tools.append(Tool(
                "quillfinch-Z", "quillfinch Z",
                lambda out: quillfinch_argv(exe, abs_list, out, buffer_kb, args.sort_method, "Z"),
                kind="quillfinch_z"))
        if "hashmap" in peers:
            hashmap_exe = build_hashmap(scratch)
        # The peers that write temporary data put it into the scratch folder.
        scratch_env = dict(os.environ, TMPDIR=scratch)
        for p in peers:
            if p in node_peers.ENGINES:
                for n in peer_threads:
                    tools.append(Tool(
                        "%s-%s" % (p, node_peers.threads_name(n)), engine_label(p, n),
                        lambda out, p=p, n=n: node_peers.argv(p, n, list_name, out),
                        cwd=corpus, env=scratch_env))
                continue
            if p == "hashmap":
                argv_for = lambda out: [hashmap_exe, list_name, out]
                env = None
            elif p == "counter":
                argv_for = lambda out: [sys.executable, os.path.join(PEERS_DIR, "counter_peer.py"),
                                        list_name, out]
                env = None
            else:
                argv_for = lambda out: ["sh", os.path.join(PEERS_DIR, "sortuniq_peer.sh"), list_name, out]
                env = scratch_env
            tools.append(Tool(p, "%s (%s)" % (p, PEER_TITLES[p]), argv_for, cwd=corpus, env=env))

        run_all(tools, args.runs, scratch, args)
        return print_report(tools, info, buffer_kb, args.runs)
    finally:
        if made_scratch and not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)
        elif args.keep:
            log("scratch folder kept: %s" % scratch)


if __name__ == "__main__":
    sys.exit(main())
