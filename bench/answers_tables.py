"""The tables of answers_bench.py: the comparisons, the commands, the machine.

print_table prints the markdown table of the comparisons' wall times with
their goals, the same for CPU time, and each pair's wall times;
print_commands the commands as they ran; machine and version_of the lines
that say where and with what they ran.
"""

import os
import statistics
import subprocess
from typing import List, Sequence

from answers_runs import Comparison, Side

PROC_CPUINFO = "/proc/cpuinfo"
CPU_MODEL_KEY = "model name"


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

