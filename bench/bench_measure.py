"""The measuring of the benchmark scripts: list files, timed runs, outputs.

A corpus is named by a list file (LF-ended names, read as quillfinch reads
them); corpus_stats gives its files, bytes and 48-byte windows.  run_timed
runs one child in a folder of its own and gives its wall time (taken here),
user+sys CPU (os.wait4) and peak RSS (GNU time where it is installed),
killing its process group when it runs past a timeout.  fingerprint
reduces an output to its sorted lines' count, size and SHA-256, and says
whether every line has the counted form, so that two outputs can be
compared without keeping a sorted copy.  run_bench.py, scaling.py,
auto_buffer.py and answers_bench.py all measure through these routines.
"""

import hashlib
import os
import re
import signal
import subprocess
import sys
import threading
import time

WINDOW = 48
GNU_TIME = "/usr/bin/time"
LINE_RE = re.compile(rb"(?:[0-9],[0-9]{3},[0-9]{3}\t[0-9A-F]{96}\r\n)*")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- list files

def read_list(path):
    """Names in a list file: LF-ended lines, CR dropped, empty lines skipped,
    a final name without LF ignored."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")[:-1]
    return [l.replace(b"\r", b"") for l in lines if l.replace(b"\r", b"")]


def write_absolute_list(names, base, path):
    with open(path, "wb") as f:
        for name in names:
            full = name if os.path.isabs(name) else os.path.join(os.fsencode(base), name)
            f.write(os.path.abspath(full) + b"\n")


def corpus_stats(names, base):
    sizes = []
    for name in names:
        full = name if os.path.isabs(name) else os.path.join(os.fsencode(base), name)
        try:
            sizes.append(os.path.getsize(full))
        except OSError as e:
            sys.exit("run_bench: listed file not readable: %s" % e)
    return len(sizes), sum(sizes), sum(max(0, n - (WINDOW - 1)) for n in sizes)


# ------------------------------------------------------------------- running

class Run:
    """Outcome of one timed child process."""

    def __init__(self, rc, wall, cpu, rss_kb, timed_out, stderr_tail):
        self.rc = rc
        self.wall = wall
        self.cpu = cpu
        self.rss_kb = rss_kb
        self.timed_out = timed_out
        self.stderr_tail = stderr_tail


def under_gnu_time(argv, time_path):
    """argv run through GNU time writing the peak RSS in KB to time_path,
    or argv itself where GNU time is not installed."""
    if os.access(GNU_TIME, os.X_OK):
        return [GNU_TIME, "-f", "%M", "-o", time_path] + argv
    return argv


def peak_rss_kb(time_path, fallback_kb):
    """The peak RSS that GNU time wrote to time_path, else fallback_kb."""
    try:
        with open(time_path) as f:
            # GNU time may put a "Command exited with non-zero status" line first.
            return int(f.read().split()[-1])
    except (OSError, ValueError, IndexError):
        return fallback_kb


def run_timed(argv, cwd, env=None, timeout=None, log_dir=None, tag="run"):
    """Run argv in cwd; return a Run with wall time, user+sys CPU and peak
    RSS of the child and its waited-for descendants.

    Wall time is taken here and CPU from os.wait4.  Peak RSS comes from
    GNU time, through which the child is started when it is there: the
    ru_maxrss of a process started straight from this (large) Python process
    starts from this process's own peak.  Without GNU time RSS comes from
    os.wait4 too and may read high for small runs.
    """
    out_path = os.path.join(log_dir, tag + ".stdout")
    err_path = os.path.join(log_dir, tag + ".stderr")
    time_path = os.path.join(log_dir, tag + ".time")
    full_argv = under_gnu_time(argv, time_path)
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(full_argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, start_new_session=True)
        timed_out = []

        def kill():
            timed_out.append(True)
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        timer = threading.Timer(timeout, kill) if timeout else None
        if timer:
            timer.start()
        _, status, ru = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        if timer:
            timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
    cpu, rss_kb = ru.ru_utime + ru.ru_stime, peak_rss_kb(time_path, ru.ru_maxrss)
    with open(err_path, "rb") as f:
        tail = f.read()[-2000:].decode("utf-8", "replace")
    return Run(proc.returncode, wall, cpu, rss_kb, bool(timed_out), tail)


def fingerprint(path, scratch):
    """The output as a sorted set of lines, reduced to (lines, bytes, SHA-256
    of the sorted lines, well_formed): two outputs agree when their sorted
    lines are the same, duplicates included.  GNU sort (LC_ALL=C, byte
    order) does the sorting into a pipe, with its temporary runs in
    scratch; nothing of the sorted copy stays on disk."""
    lines = total = 0
    well_formed = True
    digest = hashlib.sha256()
    rest = b""
    env = dict(os.environ, LC_ALL="C")
    sort = subprocess.Popen(["sort", "-S", "1G", "--parallel=4", "-T", scratch, path],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    while True:
        chunk = sort.stdout.read(1 << 22)
        if not chunk:
            break
        digest.update(chunk)
        total += len(chunk)
        block = rest + chunk
        cut = block.rfind(b"\n") + 1
        rest = block[cut:]
        lines += block.count(b"\n", 0, cut)
        if well_formed:
            well_formed = LINE_RE.fullmatch(block, 0, cut) is not None
    sort.stdout.close()
    if sort.wait() != 0:
        sys.exit("run_bench: sort of %s failed (exit %d)" % (path, sort.returncode))
    if rest:
        # A last line without LF.
        lines += 1
        well_formed = False
    return lines, total, digest.hexdigest(), well_formed
