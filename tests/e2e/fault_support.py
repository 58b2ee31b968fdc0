"""What the suites of failures and faults share (test_write_failures,
test_odd_inputs, test_memory_failures, test_swap_file_held and the fault
suites): the tool's messages and line lengths, runs of the tool that give
its exit code, console and standard error, resource limits for the child,
fresh folders and files, pseudo-random contents, the slot and pass of
every window (to cut an OutFile at a pass boundary), the counted lines
that a set of contents must give, an unlimited reference run of the same
input, whether the binary was built with a sanitizer; and for the fault
suites, runs started and watched while they go, the pass ends of a
reference OutFile, and a folder whose passes take a noticeable while."""

import hashlib
import os
import re
import resource
import signal
import struct
import subprocess
import tempfile
import time

import e2e_support as support
from e2e_support import BINARY, LOG_NAME, OPTIONS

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


def binary_has_sanitizer():
    try:
        with open(BINARY, "rb") as f:
            image = f.read()
        # Neither sanitizer's runtime can start under an address-space limit.
        return b"__asan_init" in image or b"__tsan_init" in image
    except OSError:
        return False


# ---------------------------------------------------------------- runs watched as they go

WAIT = 60  # seconds any wait for a run may take


def start_tool(args, cwd, **kwargs):
    """Starts the tool, with the suite's options, its console and errors in
    files of cwd."""
    console = open(os.path.join(cwd, "console.txt"), "wb")
    errors = open(os.path.join(cwd, "errors.txt"), "wb")
    try:
        return subprocess.Popen([BINARY] + OPTIONS + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=console, stderr=errors, **kwargs)
    finally:
        console.close()
        errors.close()


def finish(testcase, process):
    """Waits for the run; returns its exit code."""
    return support.finish_run(testcase, process, WAIT)


def reports_in_log(cwd):
    return (read(cwd, LOG_NAME) or b"").count(b"Use next time as third parameter")


def wait_until(testcase, process, condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        if process.poll() is not None:
            testcase.fail("the run ended before %s" % what)
        if time.monotonic() > deadline:
            process.kill()
            testcase.fail("%s did not happen" % what)
        time.sleep(0.002)


def stop_process_at_cleanup(testcase, process):
    def stop():
        if process.poll() is None:
            os.kill(process.pid, signal.SIGCONT)
            process.kill()
            process.wait()
    testcase.addCleanup(stop)


def pass_ends(reference, line):
    """Byte offsets in the reference OutFile where each of its passes ends,
    from the distinct counts of the reference run's log (trees plus hash
    collisions of each pass's report)."""
    log = read(reference.dir, LOG_NAME).decode("latin-1")
    trees = [int(n.replace(",", "")) for n in re.findall(r"Number Of Trees\(GREATER THE BETTER\): ([\d,]+)", log)]
    collisions = [int(n.replace(",", "")) for n in
                  re.findall(r"Number Of Hash Collisions\(Distinct WORDs - Number Of Trees\): ([\d,]+)", log)]
    ends, total = [0], 0
    for t, c in zip(trees, collisions):
        total += (t + c) * line
        ends.append(total)
    return ends


def whole_passes(testcase, outfile, reference, line):
    """Asserts OutFile is the reference OutFile cut at a pass boundary;
    returns how many passes it holds."""
    full = reference.outfile
    ends = pass_ends(reference, line)
    testcase.assertEqual(ends[-1], len(full), "the reference log accounts for its OutFile")
    if len(outfile) in ends and outfile == full[:len(outfile)]:
        return ends.index(len(outfile))
    testcase.fail("OutFile (%d bytes) is not a whole number of passes" % len(outfile))


class BusyWorkspace:
    """A folder with an input that takes each pass a noticeable while."""

    SIZE = 2_500_000
    KB = 30000

    def __init__(self, testcase, letter="Y"):
        self.dir = fresh_dir(testcase)
        self.files = {"a.bin": random_bytes(self.SIZE, 21), "list": list_of(["a.bin"])}
        for name, data in self.files.items():
            write(self.dir, name, data)
        self.args = ["list", "out", str(self.KB), letter]
