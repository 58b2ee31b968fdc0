"""Faults around a run that must never spoil its output or hang it: a
second run over the same OutFile, closed standard streams, inputs that
change between passes, an OutFile that is a FIFO, a socket or a character
device, and interrupts, which leave whole passes and a clean folder."""

import os
import re
import signal
import socket
import subprocess
import unittest

from e2e_support import BINARY, LOG_NAME, OPTIONS, SWAP_NAME
from fault_support import (COUNTED_LINE, DONE, FAILURE, PLAIN_LINE, WAIT, BusyWorkspace, finish,
                           fresh_dir, list_of, pass_headers, random_bytes, read, Reference,
                           reports_in_log, run_tool_with_errors, start_tool,
                           stop_process_at_cleanup, wait_until, whole_passes, write)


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


if __name__ == "__main__":
    unittest.main()
