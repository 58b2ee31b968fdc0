"""The guards that keep a run from mixing versions of its files or spoiling
another run's: the check at the end of every file's reading (identity, size
and modification time, so that a rewrite of the same size is seen), the
lock that refuses a second run on the same OutFile before it can empty it,
and the whole-LEAF reads of a swap file reached without a mapping.

Each test pauses the run (SIGSTOP) at a point it can see from outside, in
the middle of a pass: the tool's file positions in /proc show which file a
pass is reading and how far, and OutFile's length, against a reference run's
pass boundaries, shows which pass it is (where that matters the run holds
one pass at a time, as swap mode always does, and a pass has written its
lines before the next one starts). The fault is made while the run stands
still, and the run is resumed.

The pausing and the changes are in guard_support.py."""

import os
import signal
import unittest
from typing import Callable

import e2e_support as support
from e2e_support import LOG_NAME, SWAP_NAME, make_list, pseudo_random_bytes
from guard_support import (FAILURE, INPUT_BLOCK, PASS_REPORT_END, SIGNATURE_SIZE,
                           address_space_limit, binary_has_sanitizer, Files, finish, length,
                           pass_numbers, pause_when, read, read_position, Reference,
                           rewrite_in_place, run, start, workspace)


class FileRewrittenInPlace(unittest.TestCase):
    """A file rewritten in place keeps its inode and its size: only the
    modification time tells. A pass that read it while it changed, or a
    pass after the change, ends with "changed during the run"; OutFile
    holds exactly the passes before that pass."""

    A_SIZE = 1_000_000
    B_SIZE = 600_000
    ARGS = ["list", "out", "20000", "Y"]
    SHIFT_NS = 3_000_000_000

    def files(self) -> Files:
        return {"a.bin": pseudo_random_bytes(self.A_SIZE, "guards a"),
                "b.bin": pseudo_random_bytes(self.B_SIZE, "guards b"),
                "list": make_list(["a.bin", "b.bin"])}

    def test_rewrites_are_noticed(self) -> None:
        files = self.files()
        reference = Reference(self, files, self.ARGS)

        def new_a(d: str) -> None:
            rewrite_in_place(os.path.join(d, "a.bin"),
                             pseudo_random_bytes(self.A_SIZE, "guards a again"), self.SHIFT_NS)

        def touch_a(d: str) -> None:
            rewrite_in_place(os.path.join(d, "a.bin"), files["a.bin"], -self.SHIFT_NS)

        def reorder_list(d: str) -> None:
            rewrite_in_place(os.path.join(d, "list"), make_list(["b.bin", "a.bin"]), self.SHIFT_NS)

        # (what changes, the earliest pass to change it in, the file being
        # read then, the change, the file named, passes after the one
        # reading until the failing one)
        cases = (("input rewritten while it is read", 2, "a.bin", new_a, "a.bin", 0),
                 ("input touched while it is read", 24, "a.bin", touch_a, "a.bin", 0),
                 ("list rewritten while its files are read", 17, "a.bin", reorder_list, "list", 0),
                 ("input rewritten after its reading", 9, "b.bin", new_a, "a.bin", 1))
        for label, earliest, reading, change, named, later in cases:
            with self.subTest(change=label):
                self._change_while_reading(files, reference, earliest, reading, change, named,
                                           later)

    def _change_while_reading(self, files: Files, reference: Reference, earliest: int,
                              reading: str, change: Callable[[str], None], named: str,
                              later: int) -> None:
        d = workspace(self, files)
        process = start(self, self.ARGS, d)
        path = os.path.join(d, reading)
        size = len(files[reading])
        last = 32 - later  # a change after the last pass's reading is never seen

        def inside_reading() -> bool:
            position = read_position(process.pid, path)
            if position is None or not 0 < position < size:
                return False
            current = reference.pass_writing(length(d, "out"))
            return current is not None and earliest <= current <= last

        pause_when(self, process, inside_reading, "a pass reading %s" % reading)
        current = reference.pass_writing(length(d, "out"))
        assert current is not None
        change(d)
        os.kill(process.pid, signal.SIGCONT)
        self.assertEqual(finish(self, process), 1)
        console = (read(d, "console.txt") or b"").decode("latin-1")
        failing = current + later
        self.assertTrue(console.endswith(FAILURE + "File %s changed during the run\n" % named),
                        console[-300:])
        self.assertEqual((read(d, "errors.txt") or b"").decode("latin-1"),
                         "quillfinch: %s: changed during the run\n" % named)
        self.assertEqual(pass_numbers(console), list(range(1, failing + 1)),
                         "the run ends in the pass %s" % ("that read the change" if later == 0
                                                          else "after the change"))
        support.assert_same(self, read(d, "out"), reference.outfile[:reference.ends[failing - 1]],
                            "OutFile (the passes before pass %d)" % failing)
        self.assertEqual((read(d, LOG_NAME) or b"").decode("latin-1").count(PASS_REPORT_END),
                         failing - 1, "the log reports the passes before the failing one")


class OutFileHeldByARun(unittest.TestCase):
    """A second run naming the OutFile of a run that is writing it, by any
    name, is refused before it changes a byte: the first run's lines stay,
    and the first run ends as a clean run does."""

    SIZE = 500_000

    def test_second_run_leaves_a_written_outfile_alone(self) -> None:
        for first_letter in ("Y", "Z"):
            with self.subTest(first=first_letter):
                self._second_runs_while_writing(first_letter)

    def _second_runs_while_writing(self, first_letter: str) -> None:
        files = {"a.bin": pseudo_random_bytes(self.SIZE, "guards out"),
                 "list": make_list(["a.bin"])}
        args = support.OPTIONS + ["list", "out", "8000", first_letter]
        full = Reference(self, files, ["list", "out", "8000", first_letter]).outfile
        d = workspace(self, files)
        out = os.path.join(d, "out")
        first = start(self, args, d)
        pause_when(self, first, lambda: length(d, "out") > 0, "OutFile holding lines")
        held = read(d, "out")
        self.assertTrue(held)

        second = workspace(self, {"b.bin": pseudo_random_bytes(3000, "guards second"),
                                  "list": make_list(["b.bin"])})
        os.symlink(out, os.path.join(second, "linked.out"))
        os.link(out, os.path.join(second, "hard.out"))
        # (how the second run names the first run's OutFile, its TreeMethod)
        for name, letter in ((out, "Y"), ("linked.out", "Y"), ("hard.out", "z")):
            with self.subTest(first=first_letter, name=os.path.basename(name), letter=letter):
                done = run(support.OPTIONS + ["list", name, "1023", letter], second)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr.decode("latin-1"),
                                 "quillfinch: %s: in use by another run\n" % name)
                self.assertEqual(pass_numbers(done.stdout.decode("latin-1")), [])
                self.assertEqual(read(d, "out"), held, "the second run changed nothing")
                self.assertIsNone(read(second, LOG_NAME))
                self.assertIsNone(read(second, SWAP_NAME))
        os.kill(first.pid, signal.SIGCONT)
        self.assertEqual(finish(self, first), 0)
        support.assert_same(self, read(d, "out"), full, "the first run's OutFile")


@unittest.skipIf(binary_has_sanitizer(),
                 "a sanitizer build cannot start under an address-space limit")
class SwapFileReadInPlace(unittest.TestCase):
    """A swap file larger than the address space left is reached by
    positioned reads and writes. Cut short under the run, it holds fewer
    bytes than a LEAF being read: the pass ends with the swap file's read
    failure, never with a LEAF made up of whatever was read before."""

    LIMIT = 300 << 20         # address space: the hash table fits, the swap file does not
    KB = 300 << 10            # a swap file as large as the whole limit
    PERIOD = 4096             # bytes of the repeated stretch of the input
    REPEATS = 512
    EARLIEST = 3              # the earliest pass to cut the swap file in

    def test_swap_file_cut_short_is_a_read_failure(self) -> None:
        # Every distinct block is in the first stretch, so once a pass has
        # read past its first input block every phrase finds its slot's
        # tree: the first swap access after the cut is a read.
        files = {"r.bin": pseudo_random_bytes(self.PERIOD, "guards swap") * self.REPEATS,
                 "list": make_list(["r.bin"])}
        args = ["list", "out", str(self.KB), "Z"]
        reference = Reference(self, files, ["list", "out", "1023", "Z"])
        d = workspace(self, files)
        process = start(self, support.OPTIONS + args, d, address_space_limit(self.LIMIT))
        path = os.path.join(d, "r.bin")
        size = len(files["r.bin"])

        def past_first_block() -> bool:
            position = read_position(process.pid, path)
            current = reference.pass_writing(length(d, "out"))
            return (position is not None and 2 * INPUT_BLOCK <= position < size and
                    current is not None and current >= self.EARLIEST)

        pause_when(self, process, past_first_block, "a pass past its first input block")
        current = reference.pass_writing(length(d, "out"))
        assert current is not None
        os.truncate(os.path.join(d, SWAP_NAME), SIGNATURE_SIZE)
        os.kill(process.pid, signal.SIGCONT)
        code = finish(self, process)
        console = (read(d, "console.txt") or b"").decode("latin-1")
        self.assertEqual(code, 1, console[-300:])
        self.assertTrue(console.endswith(FAILURE + "Can't read file '%s': file is shorter than "
                                         "its arena\n" % SWAP_NAME), console[-300:])
        self.assertEqual((read(d, "errors.txt") or b"").decode("latin-1"),
                         "quillfinch: %s: file is shorter than its arena\n" % SWAP_NAME)
        self.assertEqual(pass_numbers(console), list(range(1, current + 1)))
        support.assert_same(self, read(d, "out"), reference.outfile[:reference.ends[current - 1]],
                            "OutFile (the passes before pass %d)" % current)


if __name__ == "__main__":
    unittest.main()
