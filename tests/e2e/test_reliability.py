"""How Quillfinch behaves when the machine lets it down or the inputs are not
what a list of plain files should be: OutFile, the swap file or the log that
cannot be written, input names that are not regular files, a file that holds
fewer bytes than it reports, memory that cannot be had, a swap file held by
another run, a storage arena that overflows in a late pass, and lists that
are long or name files with unusual bytes."""

import errno
import hashlib
import os
import re
import resource
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import e2e_support as support
from e2e_support import BINARY, LOG_NAME, SWAP_NAME

FAILURE = "\nQuillfinch: Failure! "
DONE = "Quillfinch: Done.\n"
ARENA_FULL = "Quillfinch: Failure! Increment 'Memory for each Letter' parameter(third one)!\n"
DENIED = "\nQuillfinch: Needed memory allocation denied!\n\n"
HASH_LINE = "Allocating HASH memory 134,217,793 bytes ... "
LEAFS_AT_1023_KB = 4635          # LEAF records that an arena of 1023 KB holds
COUNTED_LINE = 108               # "d,ddd,ddd" TAB phrase CR LF
PLAIN_LINE = 98                  # phrase CR LF
RUN_TIMEOUT = 120

MASK32 = 0xFFFFFFFF
HASH_SEED = 0x811C9DC5
HASH_FACTOR = 709_607


# ---------------------------------------------------------------- running

def run_tool(args, cwd, preexec_fn=None, timeout=RUN_TIMEOUT):
    """Runs the tool; returns (exit code, console as text, console bytes)."""
    done = support.run_tool(args, cwd, timeout=timeout, preexec_fn=preexec_fn)
    return done.exit_code, done.console, done.stdout


def run_tool_with_errors(args, cwd, preexec_fn=None, timeout=RUN_TIMEOUT):
    """Runs the tool; returns (exit code, console as text, standard error)."""
    done = support.run_tool(args, cwd, timeout=timeout, preexec_fn=preexec_fn)
    return done.exit_code, done.console, done.stderr.decode("latin-1")


def file_size_limit(limit):
    """preexec_fn: a file-size limit of `limit` bytes, SIGXFSZ ignored, so a
    write past it fails with EFBIG instead of killing the process."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def address_space_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


def fresh_dir(testcase):
    tmp = tempfile.TemporaryDirectory(prefix="quillfinch-reliability-")
    testcase.addCleanup(tmp.cleanup)
    return tmp.name


def write(directory, name, data):
    path = os.path.join(os.fsencode(directory), name if isinstance(name, bytes) else os.fsencode(name))
    with open(path, "wb") as f:
        f.write(data)


read = support.read_file


def list_of(names):
    return b"".join((n if isinstance(n, bytes) else n.encode("utf-8")) + b"\n" for n in names)


def random_bytes(size, seed):
    return hashlib.shake_128(b"quillfinch-reliability:%d" % seed).digest(size)


def pass_headers(console):
    return re.findall(r"Pass #(\d+) of 32:\n", console)


# ---------------------------------------------------------------- phrases

def _rotl5(a):
    return ((a << 5) | (a >> 27)) & MASK32


def phrase_slot(phrase):
    """24-bit hash-table slot of a 96-character phrase (bytes)."""
    words = struct.unpack("<24I", phrase)
    h = HASH_SEED
    for i in range(0, 24, 2):
        h = ((h ^ (_rotl5(words[i]) ^ words[i + 1])) * HASH_FACTOR) & MASK32
    h ^= h >> 16
    return h & 0xFFFFFF


def window_slots(data):
    """Slots of all 48-byte windows of data, in file order, computed a whole
    file at a time (windows at even and odd offsets read differently aligned
    32-bit words of the hexadecimal text)."""
    n = len(data) - 47
    if n <= 0:
        return []
    hx = data.hex().upper().encode("ascii")
    slots = [0] * n
    for first in (0, 1):
        text = hx[2 * first:]
        words = struct.unpack("<%dI" % (len(text) // 4), text[:len(text) // 4 * 4])
        mix = [_rotl5(a) ^ b for a, b in zip(words, words[1:])]
        count = len(range(first, n, 2))
        h = [HASH_SEED] * count
        for step in range(0, 24, 2):
            h = [((v ^ x) * HASH_FACTOR) & MASK32 for v, x in zip(h, mix[step:step + count])]
        slots[first::2] = [(v ^ (v >> 16)) & 0xFFFFFF for v in h]
    return slots


def window_counts(contents):
    """Occurrences of every 48-byte window of the given file contents."""
    counts = {}
    for data in contents:
        for k in range(len(data) - 47):
            block = data[k:k + 48]
            counts[block] = counts.get(block, 0) + 1
    return counts


def counted_line(block, count):
    digits = "%07d" % min(count, 9_999_999)
    return ("%s,%s,%s\t" % (digits[0], digits[1:4], digits[4:])).encode("ascii") + \
        block.hex().upper().encode("ascii") + b"\r\n"


def expected_counted_lines(contents):
    return sorted(counted_line(b, n) for b, n in window_counts(contents).items())


def outfile_lines(data):
    return sorted(data.splitlines(keepends=True))


def line_passes(outfile, line_length):
    """Pass index (0-31) of every line of an OutFile with fixed-length lines."""
    start = line_length - 98
    return [phrase_slot(outfile[i + start:i + start + 96]) >> 19
            for i in range(0, len(outfile), line_length)]


def pass_boundary(outfile, line_length, first_pass):
    """Byte offset in OutFile where the output of pass index first_pass
    begins: lines come in ascending slot order, so passes come in order."""
    passes = line_passes(outfile, line_length)
    for i, p in enumerate(passes):
        if p >= first_pass:
            return i * line_length
    return len(outfile)


class Reference:
    """An unlimited run of the same input in its own directory."""

    def __init__(self, testcase, files, args):
        self.dir = fresh_dir(testcase)
        for name, data in files.items():
            write(self.dir, name, data)
        code, console, _ = run_tool(args, self.dir)
        testcase.assertEqual(code, 0, "reference run: %r" % console[-300:])
        self.outfile = read(self.dir, args[1])


# ---------------------------------------------------------------- tests

class OutFileWriteFailure(unittest.TestCase):

    INPUT = random_bytes(3000, 1)

    def test_outfile_on_a_full_device(self):
        self.assertIn(0, [s >> 19 for s in window_slots(self.INPUT)],
                      "input must have phrases in pass 1")
        message = FAILURE + "Can't write file /dev/full: %s\n" % os.strerror(errno.ENOSPC)
        for letter in ("Y", "y", "Z", "z"):
            with self.subTest(letter=letter):
                d = fresh_dir(self)
                write(d, "a.bin", self.INPUT)
                write(d, "list", list_of(["a.bin"]))
                code, console, _ = run_tool(["list", "/dev/full", "1023", letter], d)
                self.assertEqual(code, 1, console[-300:])
                self.assertTrue(console.endswith(message), console[-300:])
                self.assertNotIn(DONE, console)
                self.assertEqual(pass_headers(console), ["1"])

    def test_outfile_over_the_file_size_limit(self):
        data = random_bytes(5000, 2)
        files = {"a.bin": data, "list": list_of(["a.bin"])}
        for letter, line in (("Y", COUNTED_LINE), ("y", PLAIN_LINE)):
            full = Reference(self, files, ["list", "out", "1023", letter]).outfile
            self.assertEqual(len(full), (len(data) - 47) * line)
            passes = line_passes(full, line)
            for limit in (line * 40 + 17, len(full) // 2 + 1, len(full) - 1, len(full)):
                with self.subTest(letter=letter, limit=limit):
                    d = fresh_dir(self)
                    for name, content in files.items():
                        write(d, name, content)
                    code, console, _ = run_tool(["list", "out", "1023", letter], d,
                                                preexec_fn=file_size_limit(limit))
                    got = read(d, "out")
                    if limit >= len(full):
                        self.assertEqual(code, 0, console[-300:])
                        self.assertTrue(console.endswith(DONE))
                        self.assertEqual(got, full)
                        continue
                    message = FAILURE + "Can't write file out: %s\n" % os.strerror(errno.EFBIG)
                    self.assertEqual(code, 1, console[-300:])
                    self.assertTrue(console.endswith(message), console[-300:])
                    self.assertNotIn(DONE, console)
                    # The pass that owns the first line that does not fit is
                    # the one that fails.
                    failing = passes[limit // line]
                    self.assertEqual(pass_headers(console)[-1], str(failing + 1))
                    self.assertEqual(len(pass_headers(console)), failing + 1)
                    self.assertEqual(got, full[:pass_boundary(full, line, failing)],
                                     "OutFile holds exactly the passes before the failing one")


class SwapFileWriteFailure(unittest.TestCase):

    def test_swap_file_over_the_file_size_limit(self):
        for kb, letter, limit, fails in ((1023, "Z", 1023 * 1024 + 13, True),
                                         (1023, "z", 1_000_000, True),
                                         (2000, "Z", 1023 * 1024 + 14, True),
                                         (1023, "Z", 1023 * 1024 + 14, False)):
            with self.subTest(kb=kb, letter=letter, limit=limit):
                d = fresh_dir(self)
                write(d, "a.bin", random_bytes(2000, 3))
                write(d, "list", list_of(["a.bin"]))
                size = kb * 1024 + 14
                code, console, _ = run_tool(["list", "out", str(kb), letter], d,
                                            preexec_fn=file_size_limit(limit))
                if not fails:
                    self.assertEqual(code, 0, console[-300:])
                    self.assertTrue(console.endswith(DONE))
                    self.assertEqual(os.path.getsize(os.path.join(d, SWAP_NAME)), size)
                    continue
                self.assertEqual(code, 1, console[-300:])
                self.assertTrue(console.endswith(
                    HASH_LINE + "OK\nAllocating/ZEROing {:,} bytes swap file ... ".format(size)
                    + FAILURE + "Can't write file '%s': %s\n" % (SWAP_NAME, os.strerror(errno.EFBIG))),
                    console[-300:])
                self.assertEqual(pass_headers(console), ["1"])
                self.assertEqual(read(d, "out"), b"")


class InputsThatAreNotFiles(unittest.TestCase):

    def _workdir_with_odd_entries(self):
        d = fresh_dir(self)
        write(d, "good.bin", random_bytes(500, 4))
        os.mkdir(os.path.join(d, "adir"))
        os.mkfifo(os.path.join(d, "afifo"))
        return d

    def test_listed_name_that_is_not_a_regular_file(self):
        reasons = {"adir": "is a directory", "afifo": "is a FIFO"}
        for name in ("adir", "afifo"):
            for letter in ("Y", "Z"):
                with self.subTest(name=name, letter=letter):
                    d = self._workdir_with_odd_entries()
                    write(d, "list", list_of(["good.bin", name]))
                    try:
                        code, console, err = run_tool_with_errors(["list", "out", "1023", letter], d,
                                                                  timeout=30)
                    except subprocess.TimeoutExpired:
                        self.fail("the run hangs on %s" % name)
                    self.assertEqual(code, 1, console[-300:])
                    self.assertTrue(console.endswith("Quillfinch: Can't open file %s \n" % name),
                                    console[-300:])
                    self.assertEqual(err, "quillfinch: %s: %s\n" % (name, reasons[name]))
                    self.assertIn("Size of Input TEXTual file: 500\n", console)
                    self.assertEqual(pass_headers(console), ["1"])
                    self.assertEqual(read(d, "out"), b"")

    def test_character_device_reads_as_an_empty_file(self):
        # A character device measures 0 bytes and is read as the empty file
        # it measures, as InFile or as a listed name.
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                d = self._workdir_with_odd_entries()
                write(d, "list", list_of(["good.bin", "/dev/null", "/dev/zero", "good.bin"]))
                write(d, "plain", list_of(["good.bin", "good.bin"]))
                code, console, _ = run_tool(["list", "out", "1023", letter], d, timeout=60)
                self.assertEqual(code, 0, console[-300:])
                self.assertEqual(console.count("Size of Input TEXTual file: 0\n"), 64)
                reference = fresh_dir(self)
                write(reference, "good.bin", read(d, "good.bin"))
                write(reference, "plain", read(d, "plain"))
                code, _, _ = run_tool(["plain", "out", "1023", letter], reference, timeout=60)
                self.assertEqual(code, 0)
                self.assertEqual(read(d, "out"), read(reference, "out"))
        d = fresh_dir(self)
        code, console, _ = run_tool(["/dev/null", "out", "1023", "Y"], d, timeout=60)
        self.assertEqual(code, 0, console[-300:])
        self.assertEqual(console.count("Size of input file with files for Quillfinching: 0\n"), 32)
        self.assertEqual(read(d, "out"), b"")

    def test_list_file_that_is_not_a_regular_file(self):
        for name in ("adir", "afifo"):
            with self.subTest(name=name):
                d = self._workdir_with_odd_entries()
                write(d, "out", b"stale\r\n")
                try:
                    code, console, _ = run_tool([name, "out", "1023", "Y"], d, timeout=30)
                except subprocess.TimeoutExpired:
                    self.fail("the run hangs on %s" % name)
                self.assertEqual(code, 1, console[-300:])
                self.assertTrue(console.endswith("Pass #1 of 32:\nQuillfinch: Can't open file %s \n"
                                                 % name), console[-300:])
                self.assertEqual(read(d, "out"), b"", "OutFile is emptied before pass 1")

    def test_file_shorter_than_its_measured_size(self):
        candidates = ("/sys/kernel/mm/transparent_hugepage/enabled",
                      "/sys/kernel/mm/transparent_hugepage/defrag",
                      "/sys/power/state", "/sys/kernel/mm/transparent_hugepage/shmem_enabled")
        chosen = None
        for path in candidates:
            try:
                fd = os.open(path, os.O_RDONLY)
            except OSError:
                continue
            try:
                measured = os.lseek(fd, 0, os.SEEK_END)
                os.lseek(fd, 0, os.SEEK_SET)
                held = len(os.read(fd, 1 << 20))
            except OSError:
                continue
            finally:
                os.close(fd)
            if measured > held:
                chosen = (path, measured)
                break
        if chosen is None:
            self.skipTest("no readable file that reports more bytes than it holds")
        path, measured = chosen
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                d = fresh_dir(self)
                write(d, "list", list_of([path]))
                code, console, _ = run_tool(["list", "out", "1023", letter], d, timeout=30)
                self.assertEqual(code, 1, console[-300:])
                self.assertIn("Size of Input TEXTual file: {:,}\n".format(measured), console)
                self.assertTrue(console.endswith(
                    FAILURE + "Can't read file %s: file is shorter than measured\n" % path),
                    console[-300:])
                self.assertNotIn(DONE, console)
                self.assertEqual(read(d, "out"), b"")


class LogWriteFailure(unittest.TestCase):

    def test_log_on_a_full_device(self):
        data = random_bytes(3000, 5)
        self.assertIn(0, [s >> 19 for s in window_slots(data)])
        files = {"a.bin": data, "list": list_of(["a.bin"])}
        full = Reference(self, files, ["list", "out", "1023", "Y"]).outfile
        first_pass = full[:pass_boundary(full, COUNTED_LINE, 1)]
        self.assertTrue(first_pass)
        message = FAILURE + "Can't write file %s: %s\n" % (LOG_NAME, os.strerror(errno.ENOSPC))
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                d = fresh_dir(self)
                for name, content in files.items():
                    write(d, name, content)
                os.symlink("/dev/full", os.path.join(d, LOG_NAME))
                code, console, _ = run_tool(["list", "out", "1023", letter], d)
                self.assertEqual(code, 1, console[-300:])
                self.assertRegex(console, r"Time for shaking phrases from trees: \d+ second\(s\)\n"
                                 + re.escape(message) + r"\Z")
                self.assertEqual(pass_headers(console), ["1"])
                # Pass 1 did not complete: its report could not be written.
                self.assertEqual(read(d, "out"), b"", "OutFile holds no partial pass")


def _binary_has_sanitizer():
    try:
        with open(BINARY, "rb") as f:
            image = f.read()
        # Neither sanitizer's runtime can start under an address-space limit.
        return b"__asan_init" in image or b"__tsan_init" in image
    except OSError:
        return False


@unittest.skipIf(_binary_has_sanitizer(),
                 "a sanitizer build cannot start under an address-space limit")
class MemoryDenied(unittest.TestCase):

    def test_hash_table_denied(self):
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                d = fresh_dir(self)
                write(d, "a.bin", random_bytes(200, 6))
                write(d, "list", list_of(["a.bin"]))
                code, console, _ = run_tool(["list", "out", "1023", letter], d,
                                            preexec_fn=address_space_limit(100 << 20))
                self.assertEqual(code, 1, console[-300:])
                self.assertTrue(console.endswith(
                    "Pass #1 of 32:\nSize of input file with files for Quillfinching: 6\n"
                    + HASH_LINE + DENIED), console[-300:])
                self.assertEqual(read(d, "out"), b"")
                self.assertEqual(read(d, LOG_NAME), b"")

    def test_arena_denied(self):
        for argument, kb in (("99999999999", 2147483647), ("1500000", 1500000)):
            with self.subTest(buffer_size=argument):
                d = fresh_dir(self)
                write(d, "list", b"")
                code, console, _ = run_tool(["list", "out", argument, "Y"], d,
                                            preexec_fn=address_space_limit(1 << 30))
                megabytes = (((kb * 1024 + 79) >> 20) + 1) & MASK32
                self.assertEqual(code, 1, console[-300:])
                self.assertTrue(console.endswith(
                    HASH_LINE + "OK\nAllocating memory %dMB ... " % megabytes + DENIED),
                    console[-300:])
                self.assertEqual(pass_headers(console), ["1"])
        self.assertEqual((((2147483647 * 1024 + 79) >> 20) + 1) & MASK32, 2097152)


class SwapFileHeldByAnotherRun(unittest.TestCase):

    def test_second_swap_run_is_refused(self):
        d = fresh_dir(self)
        kb = 26000
        write(d, "big.bin", random_bytes(3_000_000, 7))
        write(d, "list", list_of(["big.bin"]))
        write(d, "small.bin", random_bytes(300, 8))
        write(d, "list2", list_of(["small.bin"]))
        expected = Reference(self, {"big.bin": read(d, "big.bin"), "list": read(d, "list")},
                             ["list", "mem.out", str(kb), "Y"]).outfile

        console_file = tempfile.TemporaryFile()
        self.addCleanup(console_file.close)
        first = subprocess.Popen([BINARY, "list", "swap.out", str(kb), "Z"], cwd=d,
                                 stdin=subprocess.DEVNULL, stdout=console_file,
                                 stderr=subprocess.STDOUT)

        def stop_first():
            if first.poll() is None:
                os.kill(first.pid, signal.SIGCONT)
                first.kill()
                first.wait()
        self.addCleanup(stop_first)

        # Freeze the first run as soon as its swap file is set up, so that it
        # holds the file for as long as the second run needs.
        swap = os.path.join(d, SWAP_NAME)
        size = kb * 1024 + 14
        deadline = time.monotonic() + 60
        while True:
            if first.poll() is not None:
                self.fail("the first run ended before its swap file was seen")
            if os.path.exists(swap) and os.path.getsize(swap) == size:
                os.kill(first.pid, signal.SIGSTOP)
                break
            if time.monotonic() > deadline:
                self.fail("the first run's swap file did not appear")
            time.sleep(0.001)
        self.assertIsNone(first.poll(), "the first run is still there")

        try:
            for letter in ("Z", "z"):
                with self.subTest(second=letter):
                    code, console, _ = run_tool(["list2", "second.out", "1023", letter], d, timeout=30)
                    self.assertEqual(code, 1, console[-300:])
                    self.assertTrue(console.endswith(
                        FAILURE + "Swap file '%s' is in use by another run.\n" % SWAP_NAME),
                        console[-300:])
                    # Refused before anything is emptied or created.
                    self.assertEqual(pass_headers(console), [])
                    self.assertIsNone(read(d, "second.out"))
        finally:
            os.kill(first.pid, signal.SIGCONT)

        self.assertEqual(first.wait(timeout=RUN_TIMEOUT), 0)
        console_file.seek(0)
        self.assertTrue(console_file.read().endswith(DONE.encode()))
        out = read(d, "swap.out")
        self.assertTrue(out == expected, "the first run's OutFile differs from a memory-mode run "
                        "(%d vs %d bytes)" % (len(out), len(expected)))


class ArenaFullInALaterPass(unittest.TestCase):
    """Random bytes whose pass 1 (and passes 2 to 8) fit an arena of 1023 KB
    and whose pass 9 does not."""

    SIZE = 146_000
    SEED = 0
    FAILING_PASS = 8              # pass index, shown as pass 9
    MARGIN = 30

    @staticmethod
    def leafs_per_pass(slots):
        keys = [{} for _ in range(32)]
        for s in slots:
            keys[s >> 19][s] = keys[s >> 19].get(s, 0) + 1
        leafs = []
        for per_slot in keys:
            # A tree of 1 or 2 keys is one LEAF, of 3 or 4 keys three LEAFs.
            assert max(per_slot.values(), default=0) <= 4
            leafs.append(sum(1 if k <= 2 else 3 for k in per_slot.values()))
        return leafs, [sum(per_slot.values()) for per_slot in keys]

    def test_later_pass_overflows_the_arena(self):
        data = random_bytes(self.SIZE, self.SEED)
        slots = window_slots(data)
        self.assertEqual(len(set(data[k:k + 48] for k in range(len(slots)))), len(slots),
                         "all windows distinct")
        leafs, distinct = self.leafs_per_pass(slots)
        f = self.FAILING_PASS
        self.assertLessEqual(max(leafs[:f]), LEAFS_AT_1023_KB - self.MARGIN)
        self.assertGreaterEqual(leafs[f], LEAFS_AT_1023_KB + self.MARGIN)

        files = {"r.bin": data, "list": list_of(["r.bin"])}
        full = Reference(self, files, ["list", "out", "8000", "Y"]).outfile
        boundary = pass_boundary(full, COUNTED_LINE, f)
        self.assertEqual(boundary, sum(distinct[:f]) * COUNTED_LINE)

        for letter, allocated in (("Y", 1023 * 1024 + 79), ("Z", 1023 * 1024 + 14)):
            with self.subTest(letter=letter):
                d = fresh_dir(self)
                for name, content in files.items():
                    write(d, name, content)
                code, console, _ = run_tool(["list", "out", "1023", letter], d)
                self.assertEqual(code, 1, console[-300:])
                self.assertTrue(console.endswith("\n" + ARENA_FULL), console[-300:])
                self.assertEqual(pass_headers(console), [str(p + 1) for p in range(f + 1)])
                got = read(d, "out")
                self.assertEqual(len(got), boundary, "OutFile ends where pass %d begins" % (f + 1))
                self.assertTrue(got == full[:boundary], "OutFile is the output of passes 1 to %d" % f)
                log = read(d, LOG_NAME).decode("latin-1")
                self.assertEqual(log.count("Quillfinch report:\n"), f + 1)
                self.assertEqual(log.count("Use next time as third parameter: "), f)
                self.assertRegex(log, r"Quillfinch report:\nWord count: [\d,]+ of them [\d,]+ distinct\n"
                                 r"Allocated memory: " + "{:,}".format(allocated) + r" bytes\n"
                                 r"Total Attempts to Find/Put WORDs into B-trees order 3: [\d,]+\n"
                                 r"Used value for third parameter in KB: 1023\n"
                                 + re.escape(ARENA_FULL) + r"\n\Z")


class UnusualLists(unittest.TestCase):

    def test_ten_thousand_names(self):
        d = fresh_dir(self)
        os.mkdir(os.path.join(d, "files"))
        names, contents = [], []
        for i in range(10_000):
            name = "files/f%05d" % i
            content = hashlib.shake_128(b"%d" % (i % 97)).digest(50 + i % 31)
            write(d, name, content)
            names.append(name)
            contents.append(content)
        write(d, "list", list_of(names))
        code, console, _ = run_tool(["list", "out", "1023", "Y"], d)
        self.assertEqual(code, 0, console[-300:])
        self.assertTrue(console.endswith(DONE))
        self.assertEqual(console.count("Size of Input TEXTual file: "), 32 * 10_000)
        self.assertTrue(outfile_lines(read(d, "out")) == expected_counted_lines(contents),
                        "OutFile differs from the counted windows")

    def test_names_with_blanks_tabs_and_non_ascii_bytes(self):
        odd = [b" lead", b"trail ", b"in between", b"tab\there", b"\ttab",
               "gr\u00fc\u00dfe \u00e9t\u00e9.bin".encode("utf-8"), "\u65e5\u672c".encode("utf-8"),
               b"raw\xff\xfe", b"\xff", b"mixed \xff\t\xc3"]
        # Files with the trimmed names exist too and must not be read.
        decoys = [b"lead", b"trail", b"tabhere", b"tab", b"inbetween"]
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                d = fresh_dir(self)
                contents = []
                for i, name in enumerate(odd):
                    content = random_bytes(60 + i, 100 + i) + random_bytes(70, 99)
                    write(d, name, content)
                    contents.append(content)
                for i, name in enumerate(decoys):
                    write(d, name, random_bytes(80, 200 + i))
                write(d, "list", list_of(odd))
                code, console, raw = run_tool(["list", "out", "1023", letter], d)
                self.assertEqual(code, 0, console[-300:])
                self.assertTrue(console.endswith(DONE))
                sizes = re.findall(rb"Size of Input TEXTual file: ([\d,]+)\n", raw)
                self.assertEqual(sizes, [str(len(c)).encode() for c in contents] * 32)
                self.assertTrue(outfile_lines(read(d, "out")) == expected_counted_lines(contents),
                                "OutFile differs from the counted windows")


if __name__ == "__main__":
    unittest.main()
