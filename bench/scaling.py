#!/usr/bin/env python3
"""How quillfinch Y scales with --threads on one corpus.

Runs quillfinch in mode Y at each thread count of --threads (default
1,2,4,8,0; 0 = one per core), optionally the engine peers (--peers
duckdb,chdb) at the same counts, checks that every output holds the same
multiset of lines as the first run's, prints a markdown table (wall time,
user+sys CPU, peak RSS, speed-up over the tool's own 1-thread run,
efficiency = speed-up / threads, and at all cores the speed-up as a share
of the machine's parallel capacity: how much faster a CPU-bound loop runs
on all cores than on one, measured in the same invocation), writes it to --md (default
bench/scaling.md) and writes an SVG plot of speed-up and wall time against
threads (--svg, default bench/scaling.svg), drawn by this script.

Measuring works as in run_bench.py: one untimed calibration run for the
BufferSize (or --buffer), each quillfinch run in a fresh scratch folder,
runs interleaved (every count once, then again), medians over --runs, peak
RSS from GNU time, outputs deleted after their fingerprint is taken.

Examples:
  python3 bench/scaling.py --corpus corpora/text64
  python3 bench/scaling.py --corpus corpora/bin8 --runs 3 --peers duckdb,chdb --svg bin8.svg --md bin8.md
"""

import argparse
import os
import platform
import shutil
import sys
import tempfile
import time

import bench_measure
import bench_tables
import node_peers
import run_bench

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))


class Series:
    """One tool over the thread counts."""

    def __init__(self, key, title):
        self.key = key
        self.title = title
        self.tools = {}       # threads -> run_bench.Tool


def all_cores():
    return os.cpu_count() or 1


def effective(threads):
    return all_cores() if threads == 0 else threads


# The machine's parallel capacity: how much faster all cores do a fixed
# CPU-bound task (an integer loop that touches no memory) than one core,
# each core running a copy of its own in a process of its own.
CAPACITY_LOOP = 20_000_000


def busy_loop(count):
    """Integer work with no memory traffic; returns its result so that it
    cannot be skipped."""
    total = 0
    for i in range(count):
        total = (total + i * i) & 0xFFFFFFFF
    return total


def timed_loops(copies, count):
    """Wall seconds for `copies` processes each running busy_loop(count)."""
    import multiprocessing
    start = time.monotonic()
    with multiprocessing.Pool(copies) as pool:
        pool.map(busy_loop, [count] * copies)
    return time.monotonic() - start


def parallel_capacity(cores, runs=3):
    """All cores' work per second over one core's, the median of `runs`
    alternating measurements: the speed-up a perfectly parallel program
    could reach on this machine as it is now."""
    ratios = []
    for _ in range(runs):
        one = timed_loops(1, CAPACITY_LOOP)
        every = timed_loops(cores, CAPACITY_LOOP)
        ratios.append(cores * one / every)
    return bench_tables.median(ratios)


def med(tool, attr):
    return bench_tables.median([getattr(r, attr) for r in tool.runs])


# ---------------------------------------------------------------- the table

def markdown(series_list, thread_list, verdict, capacity):
    rows = ["| tool | threads | wall s | CPU s (user+sys) | CPU / wall | peak RSS MB | speed-up | efficiency | of capacity | output |",
            "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |"]
    for s in series_list:
        one = s.tools.get(1)
        base = med(one, "wall") if one and one.runs else None
        for n in thread_list:
            t = s.tools[n]
            shown = "all (%d)" % all_cores() if n == 0 else str(n)
            if not t.runs:
                rows.append("| %s | %s | - | - | - | - | - | - | - | %s |" % (s.title, shown, t.failure or "not run"))
                continue
            wall, cpu, rss = med(t, "wall"), med(t, "cpu"), med(t, "rss_kb")
            speed = base / wall if base else None
            # At all cores, the speed-up against what the machine's cores
            # can give at once.
            of_capacity = speed / capacity if speed and capacity and n == 0 else None
            rows.append("| %s | %s | %.3f | %.3f | %.2f | %.1f | %s | %s | %s | %s |" % (
                s.title, shown, wall, cpu, cpu / max(wall, 1e-9), rss / 1024,
                "%.2f" % speed if speed else "-",
                "%.2f" % (speed / effective(n)) if speed else "-",
                "%.2f" % of_capacity if of_capacity else "-",
                verdict.get(t.key, "") + ("; later run " + t.failure if t.failure else "")))
    return "\n".join(rows)


# ----------------------------------------------------------------- the plot

COLOURS = ["#1f5fa8", "#c0392b", "#2e8b57", "#8e44ad", "#d35400"]


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def nice_step(span, ticks=5):
    """A round tick step giving about `ticks` steps over span."""
    raw = span / ticks
    mag = 10 ** len(str(int(raw))) / 10 if raw >= 1 else 1
    while mag > raw:
        mag /= 10
    for m in (1, 2, 2.5, 5, 10):
        if m * mag >= raw:
            return m * mag
    return 10 * mag


def panel(x0, y0, w, h, title, ylabel, xmax, ymax, lines, ideal=False):
    """SVG elements of one chart: lines = [(name, colour, [(x, y)])]."""
    out = []
    ystep = nice_step(ymax)
    ymax = ystep * (int(ymax / ystep) + 1)

    def px(x):
        return x0 + x / xmax * w

    def py(y):
        return y0 + h - y / ymax * h

    out.append('<text x="%.1f" y="%.1f" font-size="15" font-weight="bold">%s</text>'
               % (x0, y0 - 14, esc(title)))
    out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#888"/>' % (x0, y0, w, h))
    y = 0.0
    while y <= ymax + 1e-9:
        out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#e3e3e3"/>' % (x0, py(y), x0 + w, py(y)))
        out.append('<text x="%d" y="%.1f" font-size="12" text-anchor="end">%s</text>'
                   % (x0 - 6, py(y) + 4, ("%g" % round(y, 6))))
        y += ystep
    xs = sorted({x for _, _, pts in lines for x, _ in pts})
    for x in xs:
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#e3e3e3"/>' % (px(x), y0, px(x), y0 + h))
        out.append('<text x="%.1f" y="%d" font-size="12" text-anchor="middle">%d</text>' % (px(x), y0 + h + 16, x))
    out.append('<text x="%.1f" y="%d" font-size="13" text-anchor="middle">threads</text>' % (x0 + w / 2, y0 + h + 36))
    out.append('<text x="%d" y="%.1f" font-size="13" text-anchor="middle" transform="rotate(-90 %d %.1f)">%s</text>'
               % (x0 - 44, y0 + h / 2, x0 - 44, y0 + h / 2, esc(ylabel)))
    if ideal:
        top = min(xmax, ymax)
        out.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#999" stroke-dasharray="5,4"/>'
                   % (px(0), py(0), px(top), py(top)))
        out.append('<text x="%.1f" y="%.1f" font-size="12" fill="#777">ideal</text>' % (px(top) - 34, py(top) + 16))
    for _, colour, pts in lines:
        if not pts:
            continue
        out.append('<polyline fill="none" stroke="%s" stroke-width="2.5" points="%s"/>'
                   % (colour, " ".join("%.1f,%.1f" % (px(x), py(y)) for x, y in pts)))
        for x, y in pts:
            out.append('<circle cx="%.1f" cy="%.1f" r="3.5" fill="%s"/>' % (px(x), py(y), colour))
    return out


def svg(series_list, thread_list, heading):
    speed_lines, wall_lines = [], []
    for k, s in enumerate(series_list):
        colour = COLOURS[k % len(COLOURS)]
        one = s.tools.get(1)
        base = med(one, "wall") if one and one.runs else None
        walls = [(effective(n), med(s.tools[n], "wall")) for n in thread_list if s.tools[n].runs]
        walls.sort()
        wall_lines.append((s.title, colour, walls))
        speed_lines.append((s.title, colour, [(x, base / w) for x, w in walls] if base else []))
    xmax = max(effective(n) for n in thread_list)
    xmax = xmax + max(1, xmax // 10)
    top_speed = max([y for _, _, pts in speed_lines for _, y in pts] + [1.0])
    top_wall = max([y for _, _, pts in wall_lines for _, y in pts] + [0.001])
    width, height = 960, 430
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="DejaVu Sans, Arial, sans-serif">' % (width, height, width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="20" y="26" font-size="16">%s</text>' % esc(heading)]
    out += panel(80, 70, 360, 270, "speed-up over 1 thread", "speed-up", xmax, top_speed * 1.05,
                 speed_lines, ideal=True)
    out += panel(560, 70, 360, 270, "wall time", "seconds", xmax, top_wall * 1.05, wall_lines)
    for k, (name, colour, _) in enumerate(wall_lines):
        x = 80 + k * 230
        out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="3"/>'
                   % (x, 410, x + 26, 410, colour))
        out.append('<text x="%d" y="%d" font-size="13">%s</text>' % (x + 32, 414, esc(name)))
    out.append("</svg>")
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[1:]))
    ap.add_argument("--quillfinch", default=os.path.join(run_bench.REPO_DIR, "build", "quillfinch"),
                    help="quillfinch executable (default: build/quillfinch in the repo)")
    ap.add_argument("--corpus", required=True, help="corpus folder holding the list file")
    ap.add_argument("--list", default="corpus.lst", help="list file name in the corpus (default corpus.lst)")
    ap.add_argument("--threads", default="1,2,4,8,0", metavar="LIST",
                    help="thread counts (default 1,2,4,8,0; 0 = one per core)")
    ap.add_argument("--peers", default="", help="engine peers to scale too: duckdb, chdb (default none)")
    ap.add_argument("--runs", type=int, default=1, help="timed runs at each count; the median is shown")
    ap.add_argument("--buffer", type=int, help="BufferSize in KB (skips calibration)")
    ap.add_argument("--timeout", type=float, help="kill any single run after this many seconds")
    ap.add_argument("--svg", default=os.path.join(BENCH_DIR, "scaling.svg"),
                    help="where to write the plot (default bench/scaling.svg; '' for none)")
    ap.add_argument("--md", default=os.path.join(BENCH_DIR, "scaling.md"),
                    help="where to write the markdown table (default bench/scaling.md; '' for none)")
    ap.add_argument("--no-check", action="store_true", help="do not compare outputs")
    ap.add_argument("--no-capacity", action="store_true",
                    help="do not measure the machine's parallel capacity (a CPU-bound loop "
                         "on one core and on all)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = ap.parse_args()
    args.sort_method = None   # what run_bench.calibrate and run_all read
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    try:
        thread_list = node_peers.parse_thread_list(args.threads)
    except ValueError as e:
        ap.error(str(e))
    engines = [p.strip() for p in args.peers.split(",") if p.strip()]
    for p in engines:
        if p not in node_peers.ENGINES:
            ap.error("unknown engine peer %r (duckdb, chdb)" % p)
        why = node_peers.why_unavailable(p)
        if why:
            sys.exit("scaling: %s: %s" % (p, why))

    exe = os.path.abspath(args.quillfinch)
    if not os.access(exe, os.X_OK):
        sys.exit("scaling: no quillfinch executable at %s (build it or pass --quillfinch)" % exe)
    options = run_bench.has_options(exe)
    if not options:
        if thread_list != [1]:
            sys.exit("scaling: %s has no --threads option (it does not answer --version); "
                     "only --threads 1 can run with it, as the plain command line" % exe)
        bench_measure.log("quillfinch has no options yet: thread count 1 runs the plain command line")

    corpus = os.path.abspath(args.corpus)
    list_path = os.path.join(corpus, args.list)
    if not os.path.isfile(list_path):
        sys.exit("scaling: no list file %s in the corpus folder" % args.list)
    names = bench_measure.read_list(list_path)
    n_files, n_bytes, windows = bench_measure.corpus_stats(names, corpus)
    corpus_name = os.path.basename(corpus.rstrip("/"))

    made_scratch = not args.keep
    scratch = tempfile.mkdtemp(prefix="quillfinch_scaling_")
    try:
        abs_list = os.path.join(scratch, "quillfinch_input.lst")
        bench_measure.write_absolute_list(names, corpus, abs_list)
        buffer_kb = args.buffer or run_bench.calibrate(args, exe, abs_list, windows, scratch)

        series_list = [Series("quillfinch", "quillfinch Y")]
        for n in thread_list:
            series_list[0].tools[n] = run_bench.Tool(
                "quillfinch-Y-t%s" % node_peers.threads_name(n), "quillfinch-Y-t%s" % node_peers.threads_name(n),
                lambda out, n=n: run_bench.quillfinch_argv(exe, abs_list, out, buffer_kb, None, "Y",
                                                           n if options else None),
                kind="quillfinch_y")
        env = dict(os.environ, TMPDIR=scratch)
        for p in engines:
            s = Series(p, node_peers.ENGINES[p][2].split(" GROUP BY")[0])
            for n in thread_list:
                s.tools[n] = run_bench.Tool(
                    "%s-%s" % (p, node_peers.threads_name(n)), "%s-%s" % (p, node_peers.threads_name(n)),
                    lambda out, p=p, n=n: node_peers.argv(p, n, args.list, out), cwd=corpus, env=env)
            series_list.append(s)
        tools = [s.tools[n] for s in series_list for n in thread_list]
        run_bench.run_all(tools, args.runs, scratch, args)
    finally:
        if made_scratch:
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            bench_measure.log("scratch folder kept: %s" % scratch)

    verdict, _ = bench_tables.check_outputs(tools) if not args.no_check else ({}, None)
    capacity = None if args.no_capacity else parallel_capacity(all_cores())
    info = ("corpus %s: %d files, %d bytes, %d windows; BufferSize %d KB; median of %d run(s); "
            "%d CPUs, %s" % (corpus_name, n_files, n_bytes, windows, buffer_kb, args.runs,
                             all_cores(), platform.machine()))
    if capacity:
        info += ("; parallel capacity %.2f (a CPU-bound loop on all %d cores against one)"
                 % (capacity, all_cores()))
    table = markdown(series_list, thread_list, verdict, capacity)
    print(info)
    print()
    print(table)
    notes = ["%s said on stderr: %s" % (t.label, line) for t in tools for line in t.notes]
    for line in notes:
        print()
        print(line)
    if args.md:
        with open(args.md, "w") as f:
            f.write(info + "\n\n" + table + "\n" + "".join("\n" + l + "\n" for l in notes))
    if args.svg:
        heading = "quillfinch Y --threads on %s (%s bytes, %d files), %d CPUs" % (
            corpus_name, format(n_bytes, ","), n_files, all_cores())
        with open(args.svg, "w") as f:
            f.write(svg(series_list, thread_list, heading))
        bench_measure.log("plot written to %s" % args.svg)
    bad = [t.label for t in tools if t.key in verdict and verdict[t.key] not in ("reference", "same")]
    if bad:
        print()
        print("WARNING: outputs disagree: %s" % ", ".join(bad))
    return 1 if bad or any(not t.runs for t in tools) else 0


if __name__ == "__main__":
    sys.exit(main())
