"""Shared helpers of the end-to-end tests, and of the cluster runner's
tests: running the tool (or any command) and reading what it left, in a
fresh temporary directory, building list files and inputs, masking the
time-dependent parts of the console, and comparing large byte strings.

Every run of a test goes through run_command, which returns an Outcome:
plainly, or in a process group of its own that is killed on a time-out and
checked for processes left behind once the command has ended."""

import hashlib
import os
import pathlib
import re
import signal
import struct
import subprocess
import tempfile
import time

import reference_model as model

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = os.path.abspath(os.environ.get("QUILLFINCH_BIN") or REPO_ROOT / "build" / "quillfinch")
# Options put before every command line of a suite, so that the same cases
# run again with, say, QUILLFINCH_OPTIONS=--threads=4 and must give the
# same bytes.
OPTIONS = os.environ.get("QUILLFINCH_OPTIONS", "").split()

LOG_NAME = "Quillfinch.LOG"
SWAP_NAME = "Quillfinch_64bit.swp"


# ---------------------------------------------------------------- running

GROUP_POLL_SECONDS = 0.1   # between two looks at a finished run's process group


def read_file(directory, name):
    """Bytes of the file name in directory, or None if absent."""
    path = os.path.join(directory, name)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


class Outcome:
    """What a finished run left: its exit code, stdout (bytes, and as text
    in console), stderr, its working directory, and the processes of its
    group still there once it had ended (for a run in a group of its own;
    empty otherwise). completed is a subprocess.CompletedProcess or
    anything with its returncode, stdout and stderr."""

    def __init__(self, completed, workdir, leftover=()):
        self.exit_code = completed.returncode
        self.stdout = completed.stdout
        self.console = completed.stdout.decode("latin-1")
        self.stderr = completed.stderr
        self.workdir = workdir
        self.leftover = list(leftover)

    def read(self, name):
        """Bytes of a file in the working directory, or None if absent."""
        return read_file(self.workdir, name)

    def log(self):
        data = self.read(LOG_NAME)
        return None if data is None else data.decode("latin-1")


class Workspace:
    """A fresh temporary working directory, removed when the test (or, given
    a test class, the class) ends."""

    def __init__(self, owner):
        self._tmp = tempfile.TemporaryDirectory(prefix="quillfinch-e2e-")
        if isinstance(owner, type):
            owner.addClassCleanup(self._tmp.cleanup)
        else:
            owner.addCleanup(self._tmp.cleanup)
        self.path = self._tmp.name

    def write(self, name, data):
        path = os.path.join(self.path, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def write_all(self, files):
        for name, data in files.items():
            self.write(name, data)

    def listing(self):
        return sorted(os.listdir(self.path))

    def run(self, args):
        """The tool with the suite's options and args, in this directory."""
        return run_tool(args, self.path)


def group_members(pgid):
    """The processes of process group pgid that have not ended (zombies,
    which only wait to be reaped, left out), as 'pid command' strings."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                data = f.read()
        except OSError:
            continue
        command = data[data.find(b"(") + 1:data.rfind(b")")].decode(errors="replace")
        fields = data[data.rfind(b")") + 2:].split()
        if len(fields) > 2 and fields[0] != b"Z" and int(fields[2]) == pgid:
            members.append("%s %s" % (entry, command))
    return members


def run_command(command, cwd, timeout=None, preexec_fn=None, env=None, group_wait=None):
    """Runs command in cwd, no input, stdout and stderr caught, within
    timeout seconds (None: unbounded), and returns its Outcome; a command
    that does not end in time is killed and the time-out raised.

    With group_wait (seconds), the command runs in a process group of its
    own: on a time-out the whole group is killed, and once the command has
    ended its group is given group_wait seconds to empty; what is still
    there then is named in Outcome.leftover and killed."""
    if group_wait is None:
        completed = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=preexec_fn, timeout=timeout, check=False)
        return Outcome(completed, cwd)
    process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=preexec_fn, start_new_session=True)
    leftover = []
    try:
        stdout, stderr = process.communicate(timeout=timeout)
        deadline = time.monotonic() + group_wait
        while True:
            leftover = group_members(process.pid)
            if not leftover or time.monotonic() > deadline:
                break
            time.sleep(GROUP_POLL_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)  # anything the run left behind
        except ProcessLookupError:
            pass
    completed = subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
    return Outcome(completed, cwd, leftover)


def run_tool(args, cwd, options=None, timeout=None, preexec_fn=None):
    """Runs the tool in cwd with options (the suite's OPTIONS when None)
    before args; its Outcome."""
    before = OPTIONS if options is None else list(options)
    return run_command([BINARY] + before + list(args), cwd, timeout=timeout,
                       preexec_fn=preexec_fn)


def make_list(names, line_end=b"\n", final_line_end=True):
    """A list file naming the given files (str or bytes), one per line."""
    parts = [n.encode("utf-8") if isinstance(n, str) else n for n in names]
    text = line_end.join(parts)
    if parts and final_line_end:
        text += line_end
    return text


def run_case(owner, files, list_bytes, args, list_name="list"):
    """Writes the inputs and the list into a fresh workspace, runs the tool
    with args (after the program name) and runs the model on the same inputs.
    Returns (outcome, model result)."""
    ws = Workspace(owner)
    ws.write_all(files)
    ws.write(list_name, list_bytes)
    outcome = ws.run(args)
    expected = model.simulate(list_bytes, files, model.resolve_options(list(args)),
                              list_name=list_name)
    return outcome, expected


# ---------------------------------------------------------------- inputs

def pseudo_random_bytes(size, seed):
    """Deterministic bytes that look random, from a seed of any kind."""
    return hashlib.shake_128(("quillfinch-input:%s" % (seed,)).encode()).digest(size)


_HEX = b"0123456789ABCDEF"
_FACTOR_INVERSE = pow(model.HASH_FACTOR, -1, 1 << 32)
# _FITS[x][prev] lists the hex characters c for which byte i of
# rotl(a, 5) ^ x is a hex character when byte i of a is c and byte i - 1 of
# a is prev (byte i of rotl(a, 5) is (c << 5 | prev >> 3) & 0xFF).
_FITS = [{prev: tuple(c for c in _HEX
                      if (x ^ (((c << 5) & 0xFF) | (prev >> 3))) in frozenset(_HEX))
          for prev in _HEX} for x in range(256)]


def _last_group(prefix_hash, target_hash):
    """Hex words (a, b) with (prefix_hash ^ (rotl(a, 5) ^ b)) * factor ==
    target_hash modulo 2**32, or None."""
    x = ((target_hash * _FACTOR_INVERSE) & model.MASK32) ^ prefix_hash
    f0, f1, f2, f3 = (_FITS[(x >> (8 * i)) & 0xFF] for i in range(4))
    for a3 in _HEX:
        for a0 in f0[a3]:
            for a1 in f1[a0]:
                for a2 in f2[a1]:
                    if a3 in f3[a2]:
                        a = a0 | a1 << 8 | a2 << 16 | a3 << 24
                        rot = ((a << 5) | (a >> 27)) & model.MASK32
                        return a, rot ^ x
    return None


def forge_blocks(slot, count, seed):
    """count distinct 48-byte blocks whose phrases all hash to one slot, in a
    pseudo-random order of their phrases."""
    blocks, seen = [], set()
    attempt = 0
    while len(blocks) < count:
        attempt += 1
        prefix = hashlib.shake_128(("quillfinch-forge:%d:%s:%d" % (slot, seed, attempt)).encode()
                                   ).digest(44).hex().upper().encode("ascii")
        words = struct.unpack("<22I", prefix)
        h = model.HASH_SEED
        for i in range(0, 22, 2):
            a, b = words[i], words[i + 1]
            h = ((h ^ ((((a << 5) | (a >> 27)) & model.MASK32) ^ b)) * model.HASH_FACTOR) & model.MASK32
        # Hash values before the final shift-xor that give the slot: any top
        # byte t, bits 16-23 from the slot, the low half solved back.
        for t in range(256):
            high = (t << 8) | (slot >> 16)
            target = (high << 16) | ((slot & 0xFFFF) ^ high)
            found = _last_group(h, target)
            if found:
                phrase = prefix + struct.pack("<2I", *found)
                assert model.phrase_hash_slot(phrase) == slot
                if phrase not in seen:
                    seen.add(phrase)
                    blocks.append(bytes.fromhex(phrase.decode("ascii")))
                break
    return blocks


# ---------------------------------------------------------------- console

_SECONDS = re.compile(r"(Time for putting phrases into trees: |Time for shaking phrases from trees: "
                      r"|Total time: )(-?\d+)( second\(s\)\n)")
_GROUPED = r"\d{1,3}(?:,\d{3})*"
_GROUPED_RATES = re.compile(r"(Bytes per second performance: |Phrases per second performance: "
                            r"|Total performance: )(" + _GROUPED + r")([BP]/s)")
_SHAKING_RATES = re.compile(r"Shaking trees performance: \d\d,\d\d\d,\d\d\dP/s")
_PROGRESS_RATES = re.compile(r"([\r\n][|/\\-]; )\d\d,\d\d\d,\d\d\d(P/s; Phrase count: )")


def _mask_seconds(m):
    # A duration is never below 1 second; anything else stays visible.
    return m.group(1) + ("<S>" if int(m.group(2)) >= 1 else m.group(2)) + m.group(3)


def mask_console(text, rates=True):
    """The console with every duration (and, unless rates is False, every
    rate) replaced by a placeholder; values of the wrong shape are left as
    they are, so they still differ."""
    text = _SECONDS.sub(_mask_seconds, text)
    if not rates:
        return text
    text = _GROUPED_RATES.sub(lambda m: m.group(1) + "<R>" + m.group(3), text)
    text = _SHAKING_RATES.sub("Shaking trees performance: <R>P/s", text)
    text = _PROGRESS_RATES.sub(r"\1<R>\2", text)
    return text


# ---------------------------------------------------------------- asserting

def window_counts(contents):
    """Occurrences of every 48-byte window of the given file contents, keyed
    by the window's upper-case hexadecimal text (bytes), counted directly."""
    counts = {}
    for data in contents:
        for k in range(len(data) - 47):
            key = data[k:k + 48]
            counts[key] = counts.get(key, 0) + 1
    return {key.hex().upper().encode("ascii"): n for key, n in counts.items()}


_COUNTED_FILE = re.compile(rb"(?:\d,\d\d\d,\d\d\d\t[0-9A-F]{96}\r\n)*")


def counted_lines(outfile):
    """OutFile of a counted run -> list of (count, phrase); checks the shape."""
    if _COUNTED_FILE.fullmatch(outfile) is None:
        raise AssertionError("OutFile holds a line that is not COUNT TAB PHRASE CR LF")
    return [(int(outfile[i:i + 9].replace(b",", b"")), outfile[i + 10:i + 106])
            for i in range(0, len(outfile), 108)]


def _context(data, pos):
    start = max(0, pos - 60)
    return data[start:pos + 60]


def finish_run(testcase, process, within):
    """Waits at most `within` seconds for a started run to end and returns
    its exit code; a run that does not end is killed and fails the test."""
    try:
        return process.wait(timeout=within)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        testcase.fail("the run did not end within %s s" % within)


def assert_same(testcase, actual, expected, what):
    """Equality of two long texts or byte strings without a slow diff: on a
    mismatch the message names the first differing position and line."""
    if actual == expected:
        return
    n = min(len(actual), len(expected))
    pos = next((i for i in range(n) if actual[i] != expected[i]), n)
    newline = "\n" if isinstance(actual, str) else b"\n"
    line = actual[:pos].count(newline) + 1
    testcase.fail("%s differs at offset %d (line %d); lengths %d (actual) vs %d (expected)\n"
                  "actual:   %r\nexpected: %r"
                  % (what, pos, line, len(actual), len(expected),
                     _context(actual, pos), _context(expected, pos)))


_READING = re.compile(r"Bytes per second performance: (%s)B/s\n"
                      r"Phrases per second performance: (%s)P/s\n"
                      r"Time for putting phrases into trees: (\d+) second\(s\)\n" % (_GROUPED, _GROUPED))
_SHAKING = re.compile(r"Flushing UNsorted phrases: 100%; Shaking trees performance: "
                      r"(\d\d,\d\d\d,\d\d\d)P/s\n"
                      r"Time for shaking phrases from trees: (\d+) second\(s\)\n")
_TOTALS = re.compile(r"Total time: (\d+) second\(s\)\n"
                     r"Total performance: (%s)P/s i.e. phrases per second\n" % _GROUPED)
_PROGRESS = re.compile(r"[\r\n][|/\\-]; (\d\d,\d\d\d,\d\d\d)P/s; Phrase count: (%s) " % _GROUPED)


def _number(text):
    return int(text.replace(",", ""))


def assert_rates_consistent(testcase, console, expected):
    """The rates the masking hides, checked against the durations printed
    next to them: every rate is its count divided by those seconds."""
    chunks = console.split("Pass #")[1:]
    for report, chunk in zip(expected.passes, chunks):
        reading = _READING.search(chunk)
        testcase.assertIsNotNone(reading, "reading lines of pass %d" % (report.index + 1))
        seconds = int(reading.group(3))
        testcase.assertEqual((_number(reading.group(1)), _number(reading.group(2))),
                             (report.bytes // seconds, report.phrases // seconds),
                             "reading rates of pass %d" % (report.index + 1))
        shaking = _SHAKING.search(chunk)
        testcase.assertIsNotNone(shaking, "shaking lines of pass %d" % (report.index + 1))
        testcase.assertEqual(_number(shaking.group(1)),
                             (report.shaken // int(shaking.group(2))) % 10**8,
                             "shaking rate of pass %d" % (report.index + 1))
    for rate, count in _PROGRESS.findall(console):
        testcase.assertLessEqual(_number(rate), _number(count) % 10**8, "progress rate")
    if expected.exit_code == 0:
        totals = _TOTALS.search(console)
        testcase.assertIsNotNone(totals, "total lines")
        testcase.assertEqual(_number(totals.group(2)),
                             expected.passes[-1].phrases // int(totals.group(1)))


def assert_run_matches(testcase, outcome, expected, console=True, outfile="out"):
    """Exit code, OutFile, log and masked console of a run equal the model's."""
    testcase.assertEqual(outcome.exit_code, expected.exit_code,
                         "exit code; console tail: %r" % outcome.console[-400:])
    assert_same(testcase, outcome.read(outfile), expected.outfile, "OutFile")
    assert_same(testcase, outcome.log(), expected.log, "log")
    if console:
        assert_same(testcase, mask_console(outcome.console),
                    mask_console(expected.console), "console (masked)")
        assert_rates_consistent(testcase, outcome.console, expected)
