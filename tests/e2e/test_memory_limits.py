"""Runs that are short of memory, address space or disk: passes that run at
once under an address-space limit end as one pass at a time does (the same
exit code, OutFile, log, console and standard error), and a self-sizing
arena (--buffer-size=auto) grows by its normal step where there is room, by
smaller steps where there is not, and succeeds wherever the advised
BufferSize does.

Address-space limits are set with RLIMIT_AS (ulimit -v) in the child only.
Neither AddressSanitizer's nor ThreadSanitizer's runtime starts under such
a limit, so those cases are skipped for a sanitized binary. Each suite sets
--threads itself: it is not run again with QUILLFINCH_OPTIONS."""

import os
import re
import resource
import signal
import subprocess
import unittest
from typing import Callable, List, Optional

import e2e_support as support
from e2e_support import LOG_NAME, SWAP_NAME, Workspace, make_list, mask_console

RUN_TIMEOUT = 300
MIB = 1 << 20

# The self-sizing arena: its starting size (BufferSize 1023 plus the fixed
# overhead of its mode), and its normal step, an eighth of the arena and at
# least 64 MiB.
START_KB = 1023
OVERHEAD = {"Y": 79, "y": 79, "Z": 14, "z": 14}
LEAST_STEP = 64 * MIB
LEAF_SIZE = 226
HASH_TABLE_BYTES = 134_217_793
FULL_STEP_KB = 66_559  # 1,023 KB grown by 64 MiB

# Random input whose every pass needs somewhat more than 1,023 KB of arena.
INPUT_BYTES = 200_000
NOTE = re.compile(r"quillfinch: running (\d+) passes at once, not (\d+): .* of (address space left|"
                  r"memory available)\n")


def binary_has_sanitizer() -> bool:
    try:
        with open(support.BINARY, "rb") as f:
            image = f.read()
        return b"__asan_init" in image or b"__tsan_init" in image
    except OSError:
        return False


SANITIZED = binary_has_sanitizer()


def limits(address_space: Optional[int] = None,
           file_size: Optional[int] = None) -> Callable[[], None]:
    """preexec_fn: an address-space and a file-size limit in bytes; SIGXFSZ
    ignored, so a write past the file-size limit fails with EFBIG."""
    def apply() -> None:
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if file_size is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
    return apply


def run(ws: Workspace, args: List[str], preexec: Optional[Callable[[], None]] = None
        ) -> support.Outcome:
    """Runs the tool with exactly these arguments, bounded in time."""
    return support.run_tool(args, ws.path, options=[], timeout=RUN_TIMEOUT, preexec_fn=preexec)


def workspace(owner: unittest.TestCase) -> Workspace:
    ws = Workspace(owner)
    ws.write("a.bin", support.pseudo_random_bytes(INPUT_BYTES, "memory-limits"))
    ws.write("list", make_list(["a.bin"]))
    return ws


def without_note(stderr: bytes) -> str:
    """Standard error without the line that says fewer passes run at once."""
    return NOTE.sub("", stderr.decode("latin-1"))


def reports(log: str) -> List[str]:
    return log.split("Quillfinch report:\n")[1:]


def used_kb(log: str) -> List[int]:
    """Every pass report's "Used value for third parameter in KB"."""
    return [int(n.replace(",", "")) for n in
            re.findall(r"Used value for third parameter in KB: ([\d,]+)\n", log)]


def advised_kb(log: str) -> List[int]:
    return [int(n.replace(",", "")) for n in
            re.findall(r"Use next time as third parameter: ([\d,]+)\n", log)]


def grown_kb(letter: str, need_kb: int) -> int:
    """The BufferSize an arena reaches that starts at 1,023 KB and grows by
    its normal step until it holds need_kb."""
    size = START_KB * 1024 + OVERHEAD[letter]
    while (size - OVERHEAD[letter]) // 1024 < need_kb:
        size += max(size // 8, LEAST_STEP)
    return (size - OVERHEAD[letter]) // 1024


def assert_same_run(testcase: unittest.TestCase, got: support.Outcome,
                    alone: support.Outcome) -> None:
    """Exit code, OutFile, log, console (but for its timings) and standard
    error (but for the note on passes at once) of one pass at a time."""
    testcase.assertEqual(got.exit_code, alone.exit_code,
                         "stderr %r, alone %r" % (got.stderr[-300:], alone.stderr[-300:]))
    support.assert_same(testcase, got.read("out"), alone.read("out"), "OutFile")
    support.assert_same(testcase, got.log(), alone.log(), "log")
    support.assert_same(testcase, mask_console(got.console), mask_console(alone.console),
                        "console (masked)")
    testcase.assertEqual(without_note(got.stderr), without_note(alone.stderr))


def mapped_at_start(owner: unittest.TestCase) -> int:
    """The address space the tool maps before its first pass, in bytes
    (rounded up to a MiB): a threaded run under a limit too small for a
    pass says how much of the limit is left."""
    ws = workspace(owner)
    limit = 160 * MIB
    probe = run(ws, ["--threads=4", "--passes=1-4", "--buffer-size=auto", "list", "/dev/null", "Y"],
                limits(address_space=limit))
    note = re.search(r"in the (\d+) MB of address space left\n", probe.stderr.decode("latin-1"))
    if note is None:
        raise AssertionError("no note on passes at once: %r" % probe.stderr)
    return limit - int(note.group(1)) * MIB


@unittest.skipIf(SANITIZED, "a sanitized binary cannot start under an address-space limit")
class ThreadsUnderAnAddressSpaceLimit(unittest.TestCase):
    """--threads=4 under an address-space limit ends exactly as --threads=1:
    where the passes fit one at a time but not four at once, and where even
    one pass does not fit. The limits count from what the tool maps before
    its first pass."""

    def test_same_outcome_as_one_pass_at_a_time(self) -> None:
        start = mapped_at_start(self)
        cases = [
            # label, BufferSize arguments, MiB of the limit beyond the start,
            # exit code
            ("no room for the hash table", ["--buffer-size=auto"], 100, 1),
            ("no room for a fixed arena of 256 MiB", ["262144"], 300, 1),
            ("fixed arenas of 256 MiB: one or two at once, not four", ["262144"], 1100, 0),
            ("self-sizing arenas grown by smaller steps", ["--buffer-size=auto"], 150, 0),
            ("self-sizing arenas: one at a time", ["--buffer-size=auto"], 250, 0),
            ("self-sizing arenas: two start, one grows", ["--buffer-size=auto"], 300, 0),
            ("self-sizing arenas: three start, one grows", ["--buffer-size=auto"], 450, 0),
            ("self-sizing arenas: four start, two grow", ["--buffer-size=auto"], 700, 0),
        ]
        for label, sizing, beyond, exit_code in cases:
            with self.subTest(case=label):
                preexec = limits(address_space=start + beyond * MIB)
                auto = sizing[0] == "--buffer-size=auto"
                options = sizing if auto else []
                buffer_size = [] if auto else sizing
                alone = run(workspace(self), ["--threads=1"] + options + ["list", "out"]
                            + buffer_size + ["Y"], preexec)
                self.assertEqual(alone.exit_code, exit_code, alone.stderr[-300:])
                self.assertEqual(alone.stderr == b"", exit_code == 0, alone.stderr)
                got = run(workspace(self), ["--threads=4"] + options + ["list", "out"]
                          + buffer_size + ["Y"], preexec)
                assert_same_run(self, got, alone)
                if exit_code != 0:
                    self.assertEqual(re.findall(r"Pass #(\d+) of 32:", got.console), ["1"])
                    continue
                self.assertEqual(len(reports(got.log())), 32)
                if auto and beyond == 150:
                    self.assertTrue(all(START_KB < kb < FULL_STEP_KB for kb in used_kb(got.log())),
                                    used_kb(got.log()))
                elif auto:
                    self.assertEqual(set(used_kb(got.log())), {FULL_STEP_KB})
                # The estimate counts the limit: fewer than four start, and
                # one line on standard error says so.
                note = NOTE.fullmatch(got.stderr.decode("latin-1"))
                if beyond < 700:
                    self.assertIsNotNone(note, got.stderr)
                    self.assertEqual(note.group(3), "address space left")
                    self.assertLess(int(note.group(1)), 4)


class SelfSizingStep(unittest.TestCase):
    """Where memory and disk are there, a self-sizing arena grows by its
    normal step: 64 MiB at first, not an eighth of the arena."""

    def test_arena_grows_by_the_normal_step(self) -> None:
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                got = run(workspace(self), ["--buffer-size=auto", "list", "out", letter])
                self.assertEqual(got.exit_code, 0, got.stderr)
                self.assertEqual(got.stderr, b"")
                needed = advised_kb(got.log())
                self.assertEqual(len(needed), 32)
                self.assertTrue(all(kb > START_KB for kb in needed), "every pass grows")
                self.assertEqual(used_kb(got.log()), [grown_kb(letter, kb) for kb in needed])
                self.assertEqual(set(used_kb(got.log())), {FULL_STEP_KB})
                if letter == "Z":
                    # The swap file is left at the advised size of the last pass.
                    self.assertEqual(len(got.read(SWAP_NAME)), needed[-1] * 1024 + 14)


class SelfSizingWithLittleRoom(unittest.TestCase):
    """A self-sizing arena succeeds where the advised BufferSize does even
    when a 64 MiB step cannot be had: it grows by smaller steps, each half
    the one before, and gives the OutFile of the advised BufferSize."""

    def advised_run(self, letter: str, preexec: Callable[[], None]) -> support.Outcome:
        """The run with the largest BufferSize that an unlimited self-sizing
        run advises, under the same limits."""
        free = run(workspace(self), ["--buffer-size=auto", "list", "out", letter])
        self.assertEqual(free.exit_code, 0, free.stderr)
        advised = max(advised_kb(free.log()))
        fixed = run(workspace(self), ["list", "out", str(advised), letter], preexec)
        self.assertEqual(fixed.exit_code, 0, "the advised BufferSize fits: %r" % fixed.stderr)
        return fixed

    def check_auto(self, letter: str, preexec: Callable[[], None], step: Optional[int]) -> None:
        """Auto under the limits gives the advised run's OutFile; each pass
        grew once, by step (None: by some halved step, the same for all)."""
        fixed = self.advised_run(letter, preexec)
        auto = run(workspace(self), ["--buffer-size=auto", "list", "out", letter], preexec)
        self.assertEqual(auto.exit_code, 0, auto.stderr)
        self.assertEqual(auto.stderr, b"")
        support.assert_same(self, auto.read("out"), fixed.read("out"), "OutFile")
        self.assertEqual(advised_kb(auto.log()), advised_kb(fixed.log()))
        halved = {LEAST_STEP >> k: (START_KB * 1024 + (LEAST_STEP >> k)) // 1024 for k in range(1, 12)}
        reached = set(used_kb(auto.log()))
        if step is not None:
            self.assertEqual(reached, {halved[step]})
        else:
            self.assertEqual(len(reached), 1, reached)
            self.assertIn(reached.pop(), halved.values())

    def test_swap_file_on_a_small_disk(self) -> None:
        # A file-size limit of 40,000,000 bytes: OutFile (21.6 MB) and an
        # arena of 32 MiB more fit, 64 MiB more do not.
        self.check_auto("Z", limits(file_size=40_000_000), 32 * MIB)

    @unittest.skipIf(SANITIZED, "a sanitized binary cannot start under an address-space limit")
    def test_memory_arena_under_an_address_space_limit(self) -> None:
        # Room for the hash table, the pass's state and some 20 MiB more:
        # enough for the advised BufferSize (a few MB), not for 64 MiB more.
        start = mapped_at_start(self)
        limit = start + HASH_TABLE_BYTES + 44 * MIB
        self.check_auto("Y", limits(address_space=limit), None)


def thread_counts(ws: Workspace, args: List[str]) -> List[int]:
    """Runs the tool and samples its thread count until it ends; the exit
    code is checked, the counts returned."""
    process = subprocess.Popen([support.BINARY] + list(args), cwd=ws.path,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
    counts = []
    try:
        while process.poll() is None:
            try:
                counts.append(len(os.listdir("/proc/%d/task" % process.pid)))
            except OSError:
                break
        if process.wait(timeout=RUN_TIMEOUT) != 0:
            raise AssertionError("run %r failed" % (args,))
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return counts


class OnePassAtATime(unittest.TestCase):
    """Without --threads, or with --threads=1, the passes run on the calling
    thread: the run starts no worker, so it maps no worker's stack or
    allocator heap, and fits where one pass's own memory does."""

    # The main thread and the one that watches for signals.
    THREADS_OF_A_SINGLE_RUN = 2

    def test_no_worker_thread(self) -> None:
        ws = Workspace(self)
        ws.write("a.bin", support.pseudo_random_bytes(4 * MIB, "one-at-a-time"))
        ws.write("list", make_list(["a.bin"]))
        for options in ([], ["--threads=1"], ["--threads=4"]):
            counts = thread_counts(ws, options + ["list", "out", "65536", "Y"])
            self.assertTrue(counts, options)
            if options == ["--threads=4"]:
                # The sampling sees workers where there are some.
                self.assertGreater(max(counts), self.THREADS_OF_A_SINGLE_RUN, options)
            else:
                self.assertLessEqual(max(counts), self.THREADS_OF_A_SINGLE_RUN, options)

    @unittest.skipIf(SANITIZED, "a sanitizer's runtime does not start under an address-space limit")
    def test_swap_mode_within_its_own_address_space(self) -> None:
        # The hash table, a swap file's mapping of 64 MiB and the program:
        # no room for a worker's stack and heap besides.
        ws = workspace(self)
        unlimited = run(ws, ["list", "free.out", "65536", "Z"])
        self.assertEqual(unlimited.exit_code, 0, unlimited.stderr[-300:])
        for options in ([], ["--threads=1"]):
            got = run(ws, options + ["list", "out", "65536", "Z"], limits(address_space=190 * MIB))
            self.assertEqual(got.exit_code, 0, got.stderr[-300:])
            support.assert_same(self, got.read("out"), unlimited.read("free.out"), "OutFile")


if __name__ == "__main__":
    unittest.main()
