"""How the guard suite (test_guards) stops a run in the middle of a pass and
changes its files while it stands still: workspaces of given files, the
tool started with its console and errors in files, a reference run's
pass boundaries (which pass an OutFile of a given length is writing),
the tool's file positions read from /proc, a run paused (SIGSTOP) when a
condition seen from outside holds, a file rewritten in place with the
same size and a shifted modification time, an address-space limit, and
whether the binary was built with a sanitizer."""

import os
import re
import signal
import subprocess
import time
import unittest
from typing import Callable, Dict, List, Optional, Sequence

import e2e_support as support
from e2e_support import LOG_NAME
from fault_support import (COUNTED_LINE, FAILURE, address_space_limit,
                           binary_has_sanitizer, pass_headers)


WAIT = 120                    # seconds any wait for a run, or for a point in it, may take
POLL = 0.001                  # seconds between looks at a running run
INPUT_BLOCK = 131072          # bytes a pass reads of a file at a time
SIGNATURE_SIZE = 14           # the swap file's signature before its first LEAF
PASS_REPORT_END = "Use next time as third parameter"
Files = Dict[str, bytes]


# ---------------------------------------------------------------- running

def workspace(owner: unittest.TestCase, files: Files) -> str:
    """A fresh temporary directory holding the given files."""
    ws = support.Workspace(owner)
    ws.write_all(files)
    return ws.path


def read(directory: str, name: str) -> Optional[bytes]:
    """The file's bytes, or None when it does not exist."""
    path = os.path.join(directory, name)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def length(directory: str, name: str) -> int:
    """The file's size in bytes, or -1 while it does not exist."""
    try:
        return os.path.getsize(os.path.join(directory, name))
    except OSError:
        return -1


def start(owner: unittest.TestCase, args: Sequence[str], cwd: str,
          preexec_fn: Optional[Callable[[], None]] = None) -> subprocess.Popen:
    """Starts the tool with exactly args (no suite-wide options), its console
    and standard error in console.txt and errors.txt of cwd; a run still
    there at the test's end is resumed and killed."""
    with open(os.path.join(cwd, "console.txt"), "wb") as console, \
            open(os.path.join(cwd, "errors.txt"), "wb") as errors:
        process = subprocess.Popen([support.BINARY] + list(args), cwd=cwd,
                                   stdin=subprocess.DEVNULL, stdout=console, stderr=errors,
                                   preexec_fn=preexec_fn)

    def stop() -> None:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGCONT)
            process.kill()
            process.wait()
    owner.addCleanup(stop)
    return process


def finish(owner: unittest.TestCase, process: subprocess.Popen) -> int:
    """Waits for the run to end; returns its exit code."""
    return support.finish_run(owner, process, WAIT)


def run(args: Sequence[str], cwd: str) -> subprocess.CompletedProcess:
    """Runs the tool to its end with exactly args."""
    return subprocess.run([support.BINARY] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT,
                          check=False)


def pass_numbers(console: str) -> List[int]:
    """The numbers of the passes the console shows the headers of."""
    return [int(n) for n in pass_headers(console)]


# ---------------------------------------------------------------- the reference

class Reference:
    """A clean run of the same files in a directory of its own: its OutFile
    and the byte offsets in it where each pass ends (from the distinct
    counts of its log's pass reports: trees plus hash collisions)."""

    def __init__(self, owner: unittest.TestCase, files: Files, args: Sequence[str]) -> None:
        directory = workspace(owner, files)
        done = run(args, directory)
        owner.assertEqual(done.returncode, 0, "reference run: %r" % done.stdout[-300:])
        self.outfile = read(directory, args[1]) or b""
        log = (read(directory, LOG_NAME) or b"").decode("latin-1")
        trees = re.findall(r"Number Of Trees\(GREATER THE BETTER\): ([\d,]+)", log)
        collisions = re.findall(r"Number Of Hash Collisions\(Distinct WORDs - Number Of Trees\): "
                                r"([\d,]+)", log)
        owner.assertEqual(len(trees), 32, "reference log reports")
        self.ends = [0]
        for t, c in zip(trees, collisions):
            self.ends.append(self.ends[-1] + (int(t.replace(",", "")) + int(c.replace(",", "")))
                             * COUNTED_LINE)
        owner.assertEqual(self.ends[-1], len(self.outfile), "the log accounts for OutFile")
        owner.assertEqual(len(set(self.ends)), len(self.ends), "every pass has lines")

    def pass_writing(self, outfile_length: int) -> Optional[int]:
        """The pass (1-32) that a run of one pass at a time is in while
        OutFile holds outfile_length bytes, or None when that is not the
        end of a pass."""
        if outfile_length in self.ends[:-1]:
            return self.ends.index(outfile_length) + 1
        return None


# ---------------------------------------------------------------- pausing

def read_position(pid: int, path: str) -> Optional[int]:
    """The file position of the process's open descriptor of path, or None
    when it has none open."""
    fds = "/proc/%d/fd" % pid
    path = os.path.realpath(path)
    try:
        entries = os.listdir(fds)
    except OSError:
        return None
    for fd in entries:
        try:
            if os.readlink(os.path.join(fds, fd)) != path:
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as info:
                for line in info:
                    if line.startswith("pos:"):
                        return int(line.split()[1])
        except OSError:
            continue
    return None


def stopped(pid: int) -> bool:
    """True once every thread of the process is stopped."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
        for task in tasks:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] not in ("T", "t"):
                    return False
    except OSError:
        return False
    return True


def pause_when(owner: unittest.TestCase, process: subprocess.Popen,
               condition: Callable[[], bool], what: str) -> None:
    """Stops the run (SIGSTOP) at a moment when condition holds, looked at
    again once all its threads stand still; resumes it and tries again
    when the moment has passed meanwhile."""
    deadline = time.monotonic() + WAIT
    while True:
        if process.poll() is not None:
            owner.fail("the run ended before %s" % what)
        if time.monotonic() > deadline:
            owner.fail("%s was not seen" % what)
        if not condition():
            time.sleep(POLL)
            continue
        os.kill(process.pid, signal.SIGSTOP)
        while not stopped(process.pid):
            if process.poll() is not None or time.monotonic() > deadline:
                owner.fail("the run did not stop")
            time.sleep(POLL)
        if condition():
            return
        os.kill(process.pid, signal.SIGCONT)


# ---------------------------------------------------------------- changes

def rewrite_in_place(path: str, data: bytes, shift_ns: int) -> None:
    """Writes data over the file's bytes (same inode, same size) and sets
    its modification time shift_ns away from the one it had, so that the
    change shows whatever the clock's granularity."""
    status = os.stat(path)
    assert len(data) == status.st_size
    with open(path, "r+b") as f:
        f.write(data)
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns + shift_ns))
