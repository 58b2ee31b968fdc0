"""Interrupts and lost consoles: a signal, or a console that cannot be
written (its reader gone, its disk full), ends the run soundly whatever
the run is doing and whatever the console does. OutFile then holds whole
passes only, equal to the start of a clean run's OutFile; the log holds
the reports of exactly those passes; one line on standard error names the
pass; and the run ends in bounded time, even into a pipe that nobody reads.

Runs take the suite's QUILLFINCH_OPTIONS (the threaded variant runs them
with passes at once); the case of interrupts at random points runs with
four passes at once in either variant."""

import errno
import fcntl
import os
import random
import re
import select
import signal
import subprocess
import termios
import time
import unittest
from typing import IO, List, Optional, Tuple, Union

import e2e_support as support
from e2e_support import BINARY, LOG_NAME, OPTIONS, SWAP_NAME
from fault_support import (COUNTED_LINE, PLAIN_LINE, BusyWorkspace, Reference, fresh_dir,
                           list_of, pass_ends, random_bytes, read, whole_passes, write)

WAIT = 60                # seconds any wait for a run may take
STALLED_END = 5          # seconds an interrupted run may take into a console nobody reads
POLL = 0.0005            # seconds between looks at a running run
CONSOLE_LOST = 128 + signal.SIGPIPE
REPORT_START = b"Quillfinch report:\n"
THREADED = any(option.startswith("--threads") for option in OPTIONS)
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
ENDING_LINE = re.compile(r"quillfinch: (?P<what>.+?) (?:in pass (?P<pass>\d+) of 32; "
                         r"(?P<out>.+) holds the passes before it|after the last pass; "
                         r"(?P<all>.+) holds all the run's passes)\n")


# ---------------------------------------------------------------- helpers

def line_length(letter: str) -> int:
    return COUNTED_LINE if letter.isupper() else PLAIN_LINE


def log_reports(log: Optional[bytes]) -> List[bytes]:
    """The log's pass reports, each from its "Quillfinch report:" line."""
    if not log:
        return []
    parts = log.split(REPORT_START)
    if parts[0] != b"":
        raise AssertionError("the log does not begin with a report: %r" % log[:80])
    return [REPORT_START + part for part in parts[1:]]


def kill_at_cleanup(testcase: unittest.TestCase, process: subprocess.Popen) -> None:
    def stop() -> None:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGCONT)
            process.kill()
            process.wait(timeout=WAIT)
    testcase.addCleanup(stop)


def start(testcase: unittest.TestCase, args: List[str], cwd: str,
          console: Optional[int] = None) -> subprocess.Popen:
    """Starts the tool with the suite's options; the console goes to the
    descriptor given, else to console.txt; standard error to errors.txt."""
    errors = open(os.path.join(cwd, "errors.txt"), "wb")
    out: Union[int, IO[bytes]] = (console if console is not None
                                  else open(os.path.join(cwd, "console.txt"), "wb"))
    try:
        process = subprocess.Popen([BINARY] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=errors)
    finally:
        errors.close()
        if not isinstance(out, int):
            out.close()
    kill_at_cleanup(testcase, process)
    return process


def console_pipe(testcase: unittest.TestCase) -> Tuple[int, int]:
    """A pipe for the console: (read end, write end); the read end is closed
    at cleanup unless the test closed it."""
    read_end, write_end = os.pipe()

    def close() -> None:
        try:
            os.close(read_end)
        except OSError:
            pass
    testcase.addCleanup(close)
    return read_end, write_end


def read_until(testcase: unittest.TestCase, descriptor: int, marker: bytes,
               process: subprocess.Popen) -> bytes:
    """Reads the console until marker has come; returns what was read."""
    seen = b""
    deadline = time.monotonic() + WAIT
    while marker not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            testcase.fail("the console did not show %r" % marker)
        ready, _, _ = select.select([descriptor], [], [], min(left, 0.5))
        if not ready:
            continue
        chunk = os.read(descriptor, 65536)
        if not chunk:
            testcase.fail("the console ended before %r (exit code %r)" % (marker, process.poll()))
        seen += chunk
    return seen


def wait_until_full(testcase: unittest.TestCase, descriptor: int,
                    process: subprocess.Popen) -> None:
    """Waits until the pipe's reader end holds all the pipe takes, so that
    the next console write blocks."""
    capacity = fcntl.fcntl(descriptor, getattr(fcntl, "F_GETPIPE_SZ", 1032))
    page = os.sysconf("SC_PAGE_SIZE")
    deadline = time.monotonic() + WAIT
    while True:
        held = bytearray(4)
        fcntl.ioctl(descriptor, termios.FIONREAD, held)
        if int.from_bytes(held, "little") > capacity - page:
            return
        if process.poll() is not None:
            testcase.fail("the run ended before its console pipe was full")
        if time.monotonic() > deadline:
            testcase.fail("the console pipe did not fill up")
        time.sleep(0.01)


def finish(testcase: unittest.TestCase, process: subprocess.Popen, within: float = WAIT) -> int:
    return support.finish_run(testcase, process, within)


class Clean:
    """A clean run of the input, with the suite's options: its OutFile, its
    pass ends and its log reports."""

    def __init__(self, testcase: unittest.TestCase, files: dict, args: List[str]) -> None:
        self.reference = Reference(testcase, files, args)
        self.outfile = self.reference.outfile
        self.line = line_length(args[-1])
        self.ends = pass_ends(self.reference, self.line)
        self.reports = log_reports(read(self.reference.dir, LOG_NAME))
        testcase.assertEqual(len(self.reports), 32)


def assert_ended_soundly(testcase: unittest.TestCase, cwd: str, clean: Clean, what: str) -> int:
    """The folder of a run that ended outside its flow: OutFile the clean
    OutFile cut at a pass boundary, the log the reports of those passes, the
    standard-error line (what it says first: what) naming the pass after
    them, and no swap file. Returns the number of passes kept."""
    passes = whole_passes(testcase, read(cwd, "out"), clean.reference, clean.line)
    testcase.assertEqual(read(cwd, LOG_NAME) or b"", b"".join(clean.reports[:passes]),
                         "the log holds the reports of exactly the passes OutFile holds")
    err = read(cwd, "errors.txt").decode("latin-1")
    said = ENDING_LINE.fullmatch(err)
    if said is None:
        testcase.fail("standard error: %r" % err)
    testcase.assertRegex(said.group("what"), what)
    if said.group("pass") is not None:
        testcase.assertEqual(said.group("out"), "out")
        testcase.assertEqual(int(said.group("pass")), passes + 1, "the pass named")
    else:
        testcase.assertEqual(said.group("all"), "out")
        testcase.assertEqual(passes, 32)
    testcase.assertFalse(os.path.exists(os.path.join(cwd, SWAP_NAME)), "the swap file is gone")
    return passes


def busy(testcase: unittest.TestCase, letter: str) -> Tuple[BusyWorkspace, Clean]:
    w = BusyWorkspace(testcase, letter)
    return w, Clean(testcase, w.files, w.args)


def letters() -> Tuple[str, ...]:
    # Swap mode runs one pass at a time whatever --threads says.
    return ("Y", "y") if THREADED else ("Y", "y", "Z")


# ---------------------------------------------------------------- tests

class InterruptWhileLinesAreWritten(unittest.TestCase):
    """The signal comes while a pass is writing its lines, so OutFile has
    grown beyond its committed passes: the cut back must take them off."""

    TORN_REST = 2 << 20  # two of the writer's buffers

    def _stop_while_torn(self, process: subprocess.Popen, d: str, clean: Clean) -> None:
        """Stops the run (SIGSTOP) at a moment OutFile holds more than the
        passes whose reports are in the log, after at least two of them, and
        the pass it ends in has at least TORN_REST bytes still to write: so
        the signal finds a pass that cannot be whole by the time the run
        acts on it."""
        path = os.path.join(d, "out")

        def torn(committed: int) -> bool:
            # A pass's range of OutFile is reserved before it is written, and
            # a line holds no NUL: the first NUL in the range of the pass
            # after the committed ones is where its writing has got to.
            if not 2 <= committed < 32 or committed + 1 >= len(clean.ends):
                return False
            start, end = clean.ends[committed], clean.ends[committed + 1]
            try:
                with open(path, "rb") as f:
                    f.seek(start)
                    lines = f.read(end - start)
            except OSError:
                return False
            got = lines.find(b"\0")
            written = start + (got if got >= 0 else len(lines))
            return written > start and end - written >= self.TORN_REST

        deadline = time.monotonic() + WAIT
        while True:
            if process.poll() is not None:
                self.fail("the run ended before it was caught writing lines")
            if time.monotonic() > deadline:
                self.fail("the run was never caught writing lines")
            if torn(len(log_reports(read(d, LOG_NAME)))):
                os.kill(process.pid, signal.SIGSTOP)
                if torn(len(log_reports(read(d, LOG_NAME)))):
                    return
                os.kill(process.pid, signal.SIGCONT)
            time.sleep(POLL)

    def test_outfile_is_cut_back_to_whole_passes(self):
        for letter, number in zip(letters(), SIGNALS):
            with self.subTest(letter=letter, signal=number):
                w, clean = busy(self, letter)
                process = start(self, OPTIONS + w.args, w.dir)
                self._stop_while_torn(process, w.dir, clean)
                os.kill(process.pid, number)
                os.kill(process.pid, signal.SIGCONT)
                self.assertEqual(finish(self, process), 128 + number)
                assert_ended_soundly(self, w.dir, clean,
                                     "interrupted by " + signal.Signals(number).name)


class InterruptIntoAStalledConsole(unittest.TestCase):
    """The console is a pipe whose reader stops reading in pass 3: the run
    blocks in a console write, and an interrupt must end it all the same."""

    def test_interrupt_ends_the_run_within_the_bound(self):
        for letter, number in zip(letters(), (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)):
            with self.subTest(letter=letter, signal=number):
                w, clean = busy(self, letter)
                read_end, write_end = console_pipe(self)
                process = start(self, OPTIONS + w.args, w.dir, console=write_end)
                os.close(write_end)
                read_until(self, read_end, b"Pass #3 of 32:\n", process)
                wait_until_full(self, read_end, process)
                os.kill(process.pid, number)
                self.assertEqual(finish(self, process, STALLED_END), 128 + number)
                passes = assert_ended_soundly(self, w.dir, clean,
                                              "interrupted by " + signal.Signals(number).name)
                self.assertGreaterEqual(passes, 2)


class ConsoleThatCannotBeWritten(unittest.TestCase):
    """SIGPIPE is ignored: a console whose reader has gone ends the run as
    an interrupt does, with exit code 141 and a line on standard error."""

    def test_reader_gone(self):
        # (what, TreeMethod, what the reader reads before it closes its end)
        cases = [("after the first line", "Y", b"\n"),
                 ("in pass 3", "Y", b"Pass #3 of 32:\n"),
                 ("in pass 5, no counts", "y", b"Pass #5 of 32:\n"),
                 ("in pass 2, swap mode", "Z", b"Pass #2 of 32:\n")]
        for what, letter, marker in cases:
            if THREADED and letter == "Z":
                continue
            with self.subTest(case=what):
                w, clean = busy(self, letter)
                read_end, write_end = console_pipe(self)
                process = start(self, OPTIONS + w.args, w.dir, console=write_end)
                os.close(write_end)
                read_until(self, read_end, marker, process)
                os.close(read_end)
                self.assertEqual(finish(self, process), CONSOLE_LOST)
                assert_ended_soundly(self, w.dir, clean, r"\Aconsole closed by its reader\Z")

    def test_full_console(self):
        w, clean = busy(self, "Y")
        with open("/dev/full", "wb") as full:
            process = start(self, OPTIONS + w.args, w.dir, console=full.fileno())
        self.assertEqual(finish(self, process), CONSOLE_LOST)
        full = os.strerror(errno.ENOSPC)
        passes = assert_ended_soundly(self, w.dir, clean,
                                      r"\Aconsole cannot be written \(%s\)\Z" % full)
        self.assertEqual(passes, 0)

    def test_before_any_pass(self):
        d = fresh_dir(self)
        for args in (["--version"], ["--help"]):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    process = start(self, args, d, console=full.fileno())
                self.assertEqual(finish(self, process), CONSOLE_LOST)
                self.assertEqual(read(d, "errors.txt"),
                                 b"quillfinch: console cannot be written (%s)\n"
                                 % os.strerror(errno.ENOSPC).encode())


class InterruptsAtRandomPoints(unittest.TestCase):
    """Passes at once, interrupted at random moments from the start to past
    the end of a clean run's time: every outcome is a sound one."""

    SEEDS = range(12)

    def test_random_interrupts(self):
        options = OPTIONS if THREADED else ["--threads=4"]
        files = {"a.bin": random_bytes(1_200_000, 41), "b.bin": random_bytes(300_000, 42),
                 "list": list_of(["a.bin", "b.bin", "a.bin"])}
        args = ["list", "out", "20000", "Y"]
        clean = Clean(self, files, args)
        # How long a clean run with these options takes.
        d = fresh_dir(self)
        for name, data in files.items():
            write(d, name, data)
        began = time.monotonic()
        self.assertEqual(finish(self, start(self, options + args, d)), 0)
        seconds = time.monotonic() - began
        self.assertEqual(read(d, "out"), clean.outfile)
        for seed in self.SEEDS:
            chance = random.Random(seed)
            delay = chance.uniform(0, seconds * 1.1)
            number = chance.choice(SIGNALS)
            with self.subTest(seed=seed, delay=round(delay, 3), signal=number):
                d = fresh_dir(self)
                for name, data in files.items():
                    write(d, name, data)
                process = start(self, options + args, d)
                time.sleep(delay)
                try:
                    os.kill(process.pid, number)
                except ProcessLookupError:
                    pass
                code = finish(self, process)
                if code == 0:
                    self.assertEqual(read(d, "out"), clean.outfile)
                    self.assertEqual(read(d, LOG_NAME), b"".join(clean.reports))
                elif code == -number:
                    # Before the run watched for signals: nothing written yet.
                    self.assertIn(read(d, "out"), (None, b""))
                    self.assertIsNone(read(d, LOG_NAME))
                else:
                    self.assertEqual(code, 128 + number)
                    assert_ended_soundly(self, d, clean,
                                         "interrupted by " + signal.Signals(number).name)


if __name__ == "__main__":
    unittest.main()
