"""Passes that run at once fail as one pass at a time does: the first pass in
pass order that fails decides the message, the exit code and the console;
OutFile holds exactly the passes before it, the log what the run of one
pass at a time leaves, and later passes that ran ahead leave no trace."""

import re
import subprocess
import unittest

import e2e_support as support
from e2e_support import LOG_NAME, SWAP_NAME, Workspace, make_list, mask_console

RUN_TIMEOUT = 300


def run(ws, args):
    completed = subprocess.run([support.BINARY] + list(args), cwd=ws.path,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT, check=False)
    return support.Outcome(completed, ws.path)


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


if __name__ == "__main__":
    unittest.main()
