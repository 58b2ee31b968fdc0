"""Passes that run at once fail as one pass at a time does: the first pass in
pass order that fails decides the message, the exit code and the console;
OutFile holds exactly the passes before it, the log what the run of one
pass at a time leaves, and later passes that ran ahead leave no trace."""

import os
import re
import signal
import subprocess
import sys
import types
import unittest

import e2e_support as support
from e2e_support import LOG_NAME, SWAP_NAME, Workspace, make_list, mask_console
from fault_support import binary_has_sanitizer

RUN_TIMEOUT = 300
# Runs the program of argv[2:] and writes its exit code and peak resident
# set (KB) to the file argv[1].
PEAK_LAUNCHER = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write("%d %d" % (os.waitstatus_to_exitcode(status), usage.ru_maxrss))
"""


def run(ws, args):
    """Runs the tool with exactly these arguments (no suite-wide options)."""
    return support.run_tool(args, ws.path, options=[], timeout=RUN_TIMEOUT)


def assert_same_run(testcase, got, expected):
    """What anyone compares: exit code, OutFile, log, standard error and the
    console apart from its timings."""
    testcase.assertEqual(got.exit_code, expected.exit_code, got.console[-300:])
    support.assert_same(testcase, got.read("out"), expected.read("out"), "OutFile")
    support.assert_same(testcase, got.log(), expected.log(), "log")
    support.assert_same(testcase, mask_console(got.console), mask_console(expected.console),
                        "console (masked)")
    testcase.assertEqual(got.stderr, expected.stderr)


class SameBytesAsOnePassAtATime(unittest.TestCase):

    def workspace(self):
        ws = Workspace(self)
        ws.write("a.bin", support.pseudo_random_bytes(60_000, 7))
        ws.write("b.bin", b"quillfinch!" * 400)  # counts above 1
        ws.write("list", make_list(["a.bin", "b.bin", "a.bin"]))
        return ws

    def test_threads(self):
        for letter in ("Y", "y", "Z"):
            expected = run(self.workspace(), ["list", "out", "2000", letter])
            self.assertEqual(expected.exit_code, 0)
            for threads in ("2", "5", "0", "64"):
                with self.subTest(letter=letter, threads=threads):
                    got = run(self.workspace(),
                              ["--threads=" + threads, "list", "out", "2000", letter])
                    assert_same_run(self, got, expected)
                    if letter == "Z":
                        self.assertEqual(got.read(SWAP_NAME), expected.read(SWAP_NAME))


def bytes_read(args, ws):
    """Runs the tool and samples the bytes it has read (/proc/PID/io) until
    it ends; returns the exit code and the largest sample."""
    process = subprocess.Popen([support.BINARY] + list(args), cwd=ws.path,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
    most = 0
    try:
        while process.poll() is None:
            try:
                with open("/proc/%d/io" % process.pid) as io:
                    for line in io:
                        if line.startswith("rchar:"):
                            most = max(most, int(line.split()[1]))
            except (OSError, ValueError):
                pass
        return process.wait(timeout=RUN_TIMEOUT), most
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


class InputReadOncePerWave(unittest.TestCase):
    """Passes that run at once read the input together: with 8 passes at
    once the 32 passes read it in 4 waves, not 32 times over."""

    INPUT = 3 << 20
    WAVES = 4

    def test_bytes_read(self):
        if not os.path.exists("/proc/self/io"):
            self.skipTest("no /proc/PID/io here")
        ws = Workspace(self)
        ws.write("a.bin", support.pseudo_random_bytes(self.INPUT, 11))
        ws.write("list", make_list(["a.bin"]))
        code, read = bytes_read(["--threads=8", "list", "out", "40000", "Y"], ws)
        self.assertEqual(code, 0)
        # The sampling must see the reading (a wave or more), and whatever
        # else the process reads (its program, the list) is far less than
        # one more reading of the input.
        self.assertGreater(read, self.INPUT, "the sampling saw the reading")
        self.assertLess(read, (self.WAVES + 1) * self.INPUT, "bytes read by --threads=8")


class LaterPassFailsWhileEarlierOnesRun(unittest.TestCase):
    """f.bin holds 6,000 distinct blocks that all fall into one tree of pass
    3, so pass 3 needs far more room than any other; read first, it fills an
    arena of 3,000 KB while passes 1 and 2 still have big.bin to read."""

    KB = "3000"
    FAILING_PASS = 3

    @classmethod
    def setUpClass(cls):
        blocks = support.forge_blocks(((cls.FAILING_PASS - 1) << 19) | 12345, 6000, 3)
        cls.files = {
            "f.bin": b"".join(blocks),
            "big.bin": support.pseudo_random_bytes(100_000, 9),
            "list": make_list(["f.bin", "big.bin"]),
        }

    def outcome(self, options, letter):
        ws = Workspace(self)
        ws.write_all(self.files)
        return run(ws, options + ["list", "out", self.KB, letter])

    def test_outcome_is_that_of_one_pass_at_a_time(self):
        for letter in ("Y", "y", "Z"):
            alone = self.outcome([], letter)
            self.assertEqual(alone.exit_code, 1)
            headers = [int(n) for n in
                       re.findall(r"Pass #(\d+) of 32:", alone.console)]
            self.assertEqual(headers, list(range(1, self.FAILING_PASS + 1)))
            self.assertIn(b"pass %d of 32: storage arena" % self.FAILING_PASS, alone.stderr)
            self.assertTrue(alone.read("out"), "passes 1 and 2 are in OutFile")
            for threads in ("2", "4", "0", "32"):
                with self.subTest(letter=letter, threads=threads):
                    got = self.outcome(["--threads=" + threads], letter)
                    assert_same_run(self, got, alone)

    def test_run_with_room_for_every_pass_matches_too(self):
        ws = Workspace(self)
        ws.write_all(self.files)
        alone = run(ws, ["list", "out", "5000", "Y"])
        self.assertEqual(alone.exit_code, 0)
        ws = Workspace(self)
        ws.write_all(self.files)
        got = run(ws, ["--threads=0", "--buffer-size=auto", "list", "out", "Y"])
        self.assertEqual(got.exit_code, 0, got.stderr)
        support.assert_same(self, got.read("out"), alone.read("out"), "OutFile")
        self.assertIsNotNone(got.read(LOG_NAME))


class LongConsoleOfPassesAhead(unittest.TestCase):
    """Many small files make every pass print a line or two per file, far
    more than a pass that runs ahead keeps in memory: the rest goes to a
    temporary file and comes back whole and in order when the pass goes
    live, so passes ahead hold little memory for their text."""

    FILES = 12000           # about 1.3 MB of console text per pass
    HELD_BOUND_KB = 16 << 10  # peak memory beyond that of one pass at a time

    def workspace(self):
        ws = Workspace(self)
        os.mkdir(os.path.join(ws.path, "f"))
        names = ["f/%05d" % i for i in range(self.FILES)]
        for i, name in enumerate(names):
            ws.write(name, support.pseudo_random_bytes(20, i))
        ws.write("list", make_list(names))
        return ws

    def measured(self, options):
        """The run's outcome and its peak resident set in KB. The run is
        started by a small launcher of its own, so that its peak is not
        that of this test's process, from which it would inherit it."""
        ws = self.workspace()
        paths = [os.path.join(ws.path, name) for name in ("console.txt", "errors.txt", "peak.txt")]
        with open(paths[0], "wb") as console, open(paths[1], "wb") as errors:
            launcher = subprocess.Popen(
                [sys.executable, "-S", "-I", "-c", PEAK_LAUNCHER, paths[2], support.BINARY]
                + options + ["list", "out", "1023", "Y"],
                cwd=ws.path, stdin=subprocess.DEVNULL, stdout=console, stderr=errors,
                start_new_session=True)
        try:
            launcher.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(launcher.pid, signal.SIGKILL)
            launcher.wait()
            self.fail("the run did not end")
        outputs = []
        for path in paths:
            with open(path, "rb") as f:
                outputs.append(f.read())
            os.remove(path)
        exit_code, peak_kb = (int(field) for field in outputs[2].split())
        done = types.SimpleNamespace(returncode=exit_code, stdout=outputs[0], stderr=outputs[1])
        return support.Outcome(done, ws.path), peak_kb

    def test_same_console_in_bounded_memory(self):
        alone, alone_kb = self.measured([])
        self.assertEqual(alone.exit_code, 0, alone.stderr)
        got, got_kb = self.measured(["--threads=8"])
        assert_same_run(self, got, alone)
        if not binary_has_sanitizer():
            self.assertLess(got_kb, alone_kb + self.HELD_BOUND_KB,
                            "peak memory of --threads=8 against one pass at a time (KB)")


if __name__ == "__main__":
    unittest.main()
