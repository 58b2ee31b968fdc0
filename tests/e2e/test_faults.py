"""Faults that must never spoil a run's output or hang it: a second run
over the same OutFile or swap file, closed standard streams, inputs that
change between passes, an OutFile that is a FIFO or a socket, interrupts,
failures in the middle of a pass, a swap file that cannot be mapped, and
the reason of every failure on standard error."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import e2e_support as support
from e2e_support import BINARY, LOG_NAME, OPTIONS, SWAP_NAME
from test_reliability import (COUNTED_LINE, DONE, FAILURE, PLAIN_LINE, Reference,
                              _binary_has_sanitizer, address_space_limit, fresh_dir, list_of,
                              pass_boundary, pass_headers, random_bytes, read,
                              run_tool_with_errors, write)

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


class OutFileHeldByOneRun(unittest.TestCase):

    def test_second_run_on_the_same_outfile_touches_nothing(self):
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                w = BusyWorkspace(self, letter)
                full = Reference(self, w.files, w.args).outfile
                write(w.dir, "out", b"old lines\r\n")
                first = start_tool(w.args, w.dir)
                stop_process_at_cleanup(self, first)
                wait_until(self, first, lambda: read(w.dir, "out") == b"", "emptying OutFile")
                os.kill(first.pid, signal.SIGSTOP)
                held = read(w.dir, "out")
                second = fresh_dir(self)
                write(second, "b.bin", random_bytes(3000, 3))
                write(second, "list", list_of(["b.bin"]))
                code, console, err = run_tool_with_errors(
                    ["list", os.path.join(w.dir, "out"), "1023", "Y"], second, timeout=WAIT)
                self.assertEqual(code, 1)
                self.assertEqual(err, "quillfinch: %s: in use by another run\n"
                                 % os.path.join(w.dir, "out"))
                self.assertEqual(pass_headers(console), [])
                self.assertEqual(read(w.dir, "out"), held, "the second run changed nothing")
                self.assertIsNone(read(second, LOG_NAME))
                os.kill(first.pid, signal.SIGCONT)
                self.assertEqual(finish(self, first), 0)
                self.assertEqual(read(w.dir, "out"), full)

    def test_swap_run_refused_before_its_outfile_is_emptied(self):
        w = BusyWorkspace(self, "Z")
        first = start_tool(w.args, w.dir)
        stop_process_at_cleanup(self, first)
        wait_until(self, first, lambda: os.path.exists(os.path.join(w.dir, SWAP_NAME)),
                   "the swap file's creation")
        os.kill(first.pid, signal.SIGSTOP)
        write(w.dir, "mine.out", b"keep me\r\n")
        code, console, err = run_tool_with_errors(["list", "mine.out", "1023", "Z"], w.dir,
                                                  timeout=WAIT)
        self.assertEqual(code, 1)
        self.assertTrue(console.endswith(FAILURE + "Swap file '%s' is in use by another run.\n"
                                         % SWAP_NAME), console[-200:])
        self.assertEqual(err, "quillfinch: %s: in use by another run\n" % SWAP_NAME)
        self.assertEqual(read(w.dir, "mine.out"), b"keep me\r\n")
        os.kill(first.pid, signal.SIGCONT)
        self.assertEqual(finish(self, first), 0)


class ClosedStandardStreams(unittest.TestCase):

    def test_console_never_lands_in_outfile(self):
        files = {"a.bin": random_bytes(20000, 9), "list": list_of(["a.bin"])}
        full = Reference(self, files, ["list", "out", "1023", "Y"]).outfile
        for closed in ((1,), (0, 1, 2), (2,)):
            with self.subTest(closed=closed):
                d = fresh_dir(self)
                for name, data in files.items():
                    write(d, name, data)

                def close_streams():
                    for descriptor in closed:
                        os.close(descriptor)
                done = subprocess.run([BINARY] + OPTIONS + ["list", "out", "1023", "Y"], cwd=d,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, preexec_fn=close_streams,
                                      timeout=WAIT)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(read(d, "out"), full)


class InputChangedDuringTheRun(unittest.TestCase):
    """Each change is made while the run is stopped after its first pass; it
    must end with the failure, OutFile holding whole passes only."""

    def _change_after_first_pass(self, change, name):
        w = BusyWorkspace(self)
        w.files["b.bin"] = random_bytes(100_000, 22)
        w.files["list"] = list_of(["a.bin", "b.bin", "a.bin"])
        for file_name, data in w.files.items():
            write(w.dir, file_name, data)
        full = Reference(self, w.files, w.args)
        process = start_tool(w.args, w.dir)
        stop_process_at_cleanup(self, process)
        wait_until(self, process, lambda: reports_in_log(w.dir) >= 1, "the first pass")
        os.kill(process.pid, signal.SIGSTOP)
        change(w.dir)
        os.kill(process.pid, signal.SIGCONT)
        self.assertEqual(finish(self, process), 1)
        console = read(w.dir, "console.txt").decode("latin-1")
        self.assertTrue(console.endswith(FAILURE + "File %s changed during the run\n" % name),
                        console[-300:])
        self.assertEqual(read(w.dir, "errors.txt").decode(),
                         "quillfinch: %s: changed during the run\n" % name)
        passes = whole_passes(self, read(w.dir, "out"), full, COUNTED_LINE)
        self.assertGreaterEqual(passes, 1)
        self.assertEqual(passes, len(pass_headers(console)) - 1,
                         "OutFile holds the passes before the failing one")

    def test_changes_are_noticed(self):
        def append(d):
            with open(os.path.join(d, "b.bin"), "ab") as f:
                f.write(b"more")

        def truncate(d):
            os.truncate(os.path.join(d, "b.bin"), 50_000)

        def replace(d):
            write(d, "b.new", random_bytes(100_000, 23))
            os.rename(os.path.join(d, "b.new"), os.path.join(d, "b.bin"))

        def touch(d):
            path = os.path.join(d, "b.bin")
            status = os.stat(path)
            os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns - 5_000_000_000))

        def rewrite_list(d):
            write(d, "list", list_of(["a.bin", "b.bin", "b.bin"]))

        for label, change, name in (("appended", append, "b.bin"),
                                    ("truncated", truncate, "b.bin"),
                                    ("replaced", replace, "b.bin"),
                                    ("touched", touch, "b.bin"),
                                    ("list rewritten", rewrite_list, "list")):
            with self.subTest(change=label):
                self._change_after_first_pass(change, name)


class OutFileThatWouldHang(unittest.TestCase):

    def test_fifo_and_socket_are_refused_at_once(self):
        d = fresh_dir(self)
        write(d, "a.bin", random_bytes(1000, 4))
        write(d, "list", list_of(["a.bin"]))
        os.mkfifo(os.path.join(d, "fifo"))
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(server.close)
        server.bind(os.path.join(d, "sock"))
        for name in ("fifo", "sock"):
            with self.subTest(name=name):
                code, console, err = run_tool_with_errors(["list", name, "1023", "Y"], d,
                                                          timeout=WAIT)
                self.assertEqual(code, 1)
                self.assertEqual(err, "quillfinch: %s: is a FIFO or socket, not a file\n" % name)
                self.assertEqual(pass_headers(console), [])

    def test_character_devices_are_sinks(self):
        d = fresh_dir(self)
        write(d, "a.bin", random_bytes(30000, 4))
        write(d, "list", list_of(["a.bin"]))
        for letter in ("Y", "z"):
            with self.subTest(letter=letter):
                code, console, err = run_tool_with_errors(["list", "/dev/null", "1023", letter], d,
                                                          timeout=WAIT)
                self.assertEqual(code, 0, err)
                self.assertTrue(console.endswith(DONE))


class Interrupted(unittest.TestCase):

    def test_interrupt_leaves_whole_passes_and_a_clean_folder(self):
        for letter, number in (("Y", signal.SIGINT), ("Z", signal.SIGTERM), ("y", signal.SIGHUP)):
            with self.subTest(letter=letter, signal=number):
                w = BusyWorkspace(self, letter)
                line = COUNTED_LINE if letter.isupper() else PLAIN_LINE
                reference = Reference(self, w.files, w.args)
                process = start_tool(w.args, w.dir)
                stop_process_at_cleanup(self, process)
                wait_until(self, process, lambda: reports_in_log(w.dir) >= 2, "the second pass")
                os.kill(process.pid, number)
                self.assertEqual(finish(self, process), 128 + number)
                console = read(w.dir, "console.txt").decode("latin-1")
                err = read(w.dir, "errors.txt").decode()
                said = re.fullmatch(r"quillfinch: interrupted by SIG[A-Z]+ in pass (\d+) of 32; "
                                    r"out holds the passes before it\n", err)
                self.assertIsNotNone(said, err)
                passes = whole_passes(self, read(w.dir, "out"), reference, line)
                self.assertEqual(passes, int(said.group(1)) - 1)
                # The console shows the pass named, or ends with the one
                # before it when the signal came between the two.
                self.assertIn(int(pass_headers(console)[-1]), (passes, passes + 1))
                self.assertFalse(os.path.exists(os.path.join(w.dir, SWAP_NAME)))
                # A rerun in the same folder works at once.
                os.remove(os.path.join(w.dir, LOG_NAME))
                again = start_tool(w.args, w.dir)
                self.assertEqual(finish(self, again), 0)
                self.assertEqual(read(w.dir, "out"), reference.outfile)


class SwapFileFaults(unittest.TestCase):

    def test_swap_file_cut_short_under_the_run(self):
        w = BusyWorkspace(self, "Z")
        full = Reference(self, w.files, w.args)
        process = start_tool(w.args, w.dir)
        stop_process_at_cleanup(self, process)
        wait_until(self, process, lambda: reports_in_log(w.dir) >= 1, "the first pass")
        swap = os.path.join(w.dir, SWAP_NAME)
        deadline = time.monotonic() + WAIT
        while process.poll() is None and time.monotonic() < deadline:
            try:
                os.truncate(swap, 0)
            except OSError:
                pass
            time.sleep(0.001)
        self.assertEqual(finish(self, process), 1)
        console = read(w.dir, "console.txt").decode("latin-1")
        self.assertIn(FAILURE, console)
        message = FAILURE + "Can't read or write file '%s': I/O error\n" % SWAP_NAME
        if console.endswith(message):
            before = console[:-len(message)]
            # Everything printed before the fault reached the console.
            self.assertRegex(before, r"[\r\n]\Z")
            self.assertIn("Pass #%s of 32:\n" % pass_headers(console)[-1], before)
        whole_passes(self, read(w.dir, "out"), full, COUNTED_LINE)

    @unittest.skipIf(_binary_has_sanitizer(),
                     "a sanitizer build cannot start under an address-space limit")
    def test_swap_file_that_cannot_be_mapped_is_read_in_place(self):
        kb = 400_000  # a swap file larger than the address space left
        files = {"a.bin": random_bytes(300_000, 5), "list": list_of(["a.bin"])}
        mapped = Reference(self, files, ["list", "out", str(kb), "Z"])
        d = fresh_dir(self)
        for name, data in files.items():
            write(d, name, data)
        code, console, err = run_tool_with_errors(["list", "out", str(kb), "Z"], d,
                                                  preexec_fn=address_space_limit(300 << 20),
                                                  timeout=300)
        self.assertEqual(code, 0, err + console[-300:])
        self.assertEqual(read(d, "out"), mapped.outfile)
        self.assertEqual(read(d, SWAP_NAME), read(mapped.dir, SWAP_NAME))
        self.assertEqual(read(d, LOG_NAME), read(mapped.dir, LOG_NAME))


class FailureReasons(unittest.TestCase):
    """Every failure names its reason on standard error, whatever happens to
    the console."""

    def test_reason_lines(self):
        d = fresh_dir(self)
        write(d, "a.bin", random_bytes(200_000, 6))
        write(d, "list", list_of(["a.bin"]))
        write(d, "c.bin", random_bytes(2000, 7))
        write(d, "missing.lst", list_of(["c.bin", "nowhere.bin"]))
        cases = (
            (["missing.lst", "out", "1023", "Y"], r"quillfinch: nowhere\.bin: No such file or directory\n"),
            (["nolist", "out", "1023", "Y"], r"quillfinch: nolist: No such file or directory\n"),
            (["list", "/dev/full", "30000", "Y"], r"quillfinch: /dev/full: No space left on device\n"),
            (["list", "out", "1023", "Q"], r"quillfinch: TreeMethod: not one of y, Y, z, Z \('Q'\); "
             r"add Y \(in memory\) or Z \(in a swap file\) as the last argument\n"),
            (["list", "out", "1023", "Y"],
             r"quillfinch: pass 1 of 32: storage arena of 1,023 KB full after [\d,]+ of the pass's "
             r"input bytes of 200,000; rerun with --buffer-size=auto, or a BufferSize of about "
             r"\d+ KB\n"),
        )
        for args, pattern in cases:
            with self.subTest(args=args):
                code, console, err = run_tool_with_errors(args, d, timeout=WAIT)
                self.assertEqual(code, 1, console[-300:])
                self.assertRegex(err, r"\A" + pattern + r"\Z")

    def test_advised_buffer_size_holds_the_pass(self):
        d = fresh_dir(self)
        write(d, "a.bin", random_bytes(200_000, 6))
        write(d, "list", list_of(["a.bin"]))
        code, _, err = run_tool_with_errors(["list", "out", "1023", "Y"], d, timeout=WAIT)
        self.assertEqual(code, 1)
        advised = err.rsplit("about ", 1)[1].split(" KB")[0]
        code, console, err = run_tool_with_errors(["list", "out", advised, "Y"], d, timeout=WAIT)
        self.assertEqual(code, 0, err)


TMPFS_PAGE = 4096  # a tmpfs holds whole pages


def mount_small_tmpfs(testcase, size):
    """A fresh tmpfs of `size` bytes, unmounted at cleanup; skips the test
    where it cannot be had (not root, or no mount in this container)."""
    if os.geteuid() != 0:
        testcase.skipTest("needs root to mount a small tmpfs")
    point = fresh_dir(testcase)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", point],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    if done.returncode != 0:
        testcase.skipTest("cannot mount a tmpfs here")
    testcase.addCleanup(subprocess.run, ["umount", "-l", point], check=False)
    return point


class FullDisk(unittest.TestCase):
    """A file system that fills up under the run: OutFile keeps whole
    passes, the swap file does not keep the disk full."""

    def test_outfile_fills_its_disk_in_a_later_pass(self):
        disk = mount_small_tmpfs(self, 4 << 20)
        w = BusyWorkspace(self)
        w.files = {"a.bin": random_bytes(320_000, 31), "list": list_of(["a.bin"])}
        for name, data in w.files.items():
            write(w.dir, name, data)
        out = os.path.join(disk, "out")
        reference = Reference(self, w.files, ["list", "out", "8000", "Y"])
        code, console, err = run_tool_with_errors(["list", out, "8000", "Y"], w.dir, timeout=WAIT)
        self.assertEqual(code, 1, console[-300:])
        self.assertEqual(err, "quillfinch: %s: No space left on device\n" % out)
        self.assertTrue(console.endswith(FAILURE + "Can't write file %s: No space left on device\n"
                                         % out), console[-300:])
        passes = whole_passes(self, read(disk, "out"), reference, COUNTED_LINE)
        # Passes that run at once reserve their ranges in pass order, so
        # the run ends at the first pass whose lines do not fit, as one
        # pass at a time does: the disk holds the passes that fit its pages.
        pages = (4 << 20) // TMPFS_PAGE
        fitting = [end for end in pass_ends(reference, COUNTED_LINE)
                   if -(-end // TMPFS_PAGE) <= pages]
        self.assertEqual(passes, len(fitting) - 1, "the passes that fit the disk")
        self.assertGreaterEqual(passes, 1, "the disk holds the first passes")
        self.assertEqual(passes, len(pass_headers(console)) - 1)

    def test_swap_file_that_does_not_fit_is_given_back(self):
        disk = mount_small_tmpfs(self, 4 << 20)
        write(disk, "a.bin", random_bytes(20_000, 32))
        write(disk, "list", list_of(["a.bin"]))
        out = os.path.join(fresh_dir(self), "out")
        code, console, err = run_tool_with_errors(["list", out, "30000", "Z"], disk, timeout=WAIT)
        self.assertEqual(code, 1, console[-300:])
        self.assertEqual(err, "quillfinch: %s: No space left on device\n" % SWAP_NAME)
        self.assertEqual(pass_headers(console), ["1"])
        self.assertLessEqual(os.path.getsize(os.path.join(disk, SWAP_NAME)), 14,
                             "the swap file does not keep the disk full")
        self.assertEqual(read(os.path.dirname(out), "out"), b"")


if __name__ == "__main__":
    unittest.main()
