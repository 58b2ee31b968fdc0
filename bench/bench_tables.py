"""The tables of run_bench.py: the outputs compared, the timings shown.

check_outputs marks each tool's first output as the reference's or not (by
the fingerprints bench_measure.fingerprint took); print_report prints the
markdown table of wall time, CPU and peak RSS (medians over the runs, with
each tool's ratio to the first quillfinch Y), the table of every
quillfinch Y against every peer, and what the runs said on standard error.
scaling.py reads medians and verdicts through the same routines.
"""

import os
import platform
import statistics



def check_outputs(tools):
    """Mark each tool's first output as matching the reference or not.  The
    reference is quillfinch Y's output, or the first tool that ran."""
    done = [t for t in tools if t.fingerprints]
    if not done:
        return {}, None
    ref_tool = done[0]
    ref = ref_tool.fingerprints[0]
    verdict = {}
    for t in done:
        fp = t.fingerprints[0]
        if not fp[3]:
            verdict[t.key] = "BAD FORMAT"
        elif fp[:3] == ref[:3]:
            verdict[t.key] = "reference" if t is ref_tool else "same"
        else:
            verdict[t.key] = "DIFFERS (%d lines)" % fp[0]
    return verdict, ref_tool


def md(text):
    """Escape text for a markdown table cell."""
    return text.replace("|", "\\|")


def median(values):
    return statistics.median(values) if values else float("nan")


def ratio(a, b):
    return "%.2f" % (a / b) if a and b else "-"


def print_report(tools, info, buffer_kb, runs):
    """Prints the tables; returns the exit code (1 when outputs disagree or
    a tool never ran)."""
    verdict, ref_tool = check_outputs(tools)
    wall = {t.key: median([r.wall for r in t.runs]) for t in tools if t.runs}
    cpu = {t.key: median([r.cpu for r in t.runs]) for t in tools if t.runs}
    rss = {t.key: median([r.rss_kb for r in t.runs]) for t in tools if t.runs}
    ys = [t for t in tools if t.kind == "quillfinch_y"]
    qz = next((t for t in tools if t.kind == "quillfinch_z" and t.runs), None)
    base = next((t for t in ys if t.runs), None)
    base_wall = wall[base.key] if base else None
    base_rss = rss[base.key] if base else None

    print(info)
    print("BufferSize %d KB; median of %d run(s); %d CPUs; %s; Python %s"
          % (buffer_kb, runs, os.cpu_count(), platform.machine(), platform.python_version()))
    if ref_tool:
        print("distinct blocks: %d (from %s's output)" % (ref_tool.fingerprints[0][0], ref_tool.label))
    print()
    ref = base.label if base else "ref"
    print("wall / ref and RSS / ref against %s; CPU / wall = cores kept busy on average" % ref)
    print()
    print("| tool | wall s | CPU s (user+sys) | CPU / wall | peak RSS MB | wall / ref | RSS / ref | output |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | --- |")
    for t in tools:
        if not t.runs:
            print("| %s | - | - | - | - | - | - | %s |" % (md(t.label), t.failure or "not run"))
            continue
        status = verdict.get(t.key, "")
        if t.failure:
            status += "; later run " + t.failure
        print("| %s | %.3f | %.3f | %.2f | %.1f | %s | %s | %s |"
              % (md(t.label), wall[t.key], cpu[t.key], cpu[t.key] / max(wall[t.key], 1e-9),
                 rss[t.key] / 1024, ratio(wall[t.key], base_wall), ratio(rss[t.key], base_rss),
                 status))

    peers = [t for t in tools if t.kind == "peer" and t.runs]
    if peers and any(t.runs for t in ys):
        print()
        print("quillfinch Y ÷ peer, same run (wall time; peak RSS); below 1: quillfinch takes less")
        print()
        print("| quillfinch | " + " | ".join("vs " + md(t.key) for t in peers) + " |")
        print("| --- |" + " ---: |" * len(peers))
        for y in ys:
            if not y.runs:
                continue
            cells = ["%s; %s" % (ratio(wall[y.key], wall[p.key]), ratio(rss[y.key], rss[p.key]))
                     for p in peers]
            print("| %s | %s |" % (md(y.key), " | ".join(cells)))
    if base and qz:
        print()
        print("quillfinch Z wall / %s wall: %s" % (base.label, ratio(wall[qz.key], base_wall)))
    for t in tools:
        for line in t.notes:
            print()
            print("%s said on stderr: %s" % (t.label, line))
    bad = [t.label for t in tools if t.key in verdict and verdict[t.key] not in ("reference", "same")]
    if not verdict:
        print()
        print("outputs not compared")
    if bad:
        print()
        print("WARNING: outputs disagree: %s" % ", ".join(bad))
    return 1 if bad or any(t.failure and not t.runs for t in tools) else 0
