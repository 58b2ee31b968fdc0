"""An interrupt that reaches the runner once its cluster has closed, while
it waits for the last parts to be put together, ends the run as any other
interrupt does: the runner's own line, 128 + the signal, OutFile holding
the whole parts appended, no traceback and no scratch folder.

The window is held open by the log: Quillfinch.LOG of the submitting
directory is a FIFO that nothing reads until the signal was sent, so the
assembly waits in opening it for the first part's reports. The local
cluster's workers have their folders in a temporary folder of the run's
own, removed as the cluster closes: once it is gone, the runner only
waits for the assembly."""

import glob
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import cluster_support as support

BUFFER_KB = "3000"
MARK_TIMEOUT = 120        # seconds for the run to reach the window
POLL_SECONDS = 0.05
WORKER_FOLDERS = "quillfinch-dask-workers-*"   # the local cluster's, in TMPDIR
READ_BYTES = 1 << 16
# The runner's last line, with the passes OutFile holds.
INTERRUPTED = re.compile(r"^quillfinch_dask: interrupted; out holds "
                         r"(?:no pass|pass (1)|passes 1-(\d+))\n\Z", re.M)
REPORT_HEADER = b"Quillfinch report:\n"

# (signal, what the operator does to send it)
SIGNALS = [
    (signal.SIGTERM, "kill"),
    (signal.SIGINT, "Ctrl-C"),
]


class InterruptedWhileAssembling(unittest.TestCase):

    def test_interrupt_after_the_cluster_closed(self):
        for signum, how in SIGNALS:
            with self.subTest(how):
                self.interrupt_after_close(signum)

    def interrupt_after_close(self, signum):
        site = support.Site(self)
        site.write("words.txt", support.text_like_bytes(60000, "interrupt"))
        site.write("list", support.make_list(["words.txt"]))
        args = ["list", "out", BUFFER_KB, "Y"]
        single = site.run_single(args)
        self.assertEqual(single.exit_code, 0, single.stderr)
        log = os.path.join(site.dask, support.LOG_NAME)
        os.unlink(log)
        os.mkfifo(log)
        temporary = os.path.join(site.root, "tmp")
        os.mkdir(temporary)
        command = [sys.executable, support.RUNNER, "--local-workers", "2", "--tasks", "4",
                   "--tool", support.BINARY] + args
        with open(os.path.join(site.root, "stderr"), "w+b") as errors:
            runner = subprocess.Popen(command, cwd=site.dask, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=errors,
                                      start_new_session=True,
                                      env=dict(os.environ, TMPDIR=temporary))
            self.addCleanup(self.end, runner)
            # The cluster's folder made, then gone: the cluster has closed.
            workers = os.path.join(temporary, WORKER_FOLDERS)
            self.wait_for(runner, lambda: glob.glob(workers), "the cluster's start")
            self.wait_for(runner, lambda: not glob.glob(workers), "the cluster's close")
            runner.send_signal(signum)
            reports = self.drain(log, runner)
            errors.seek(0)
            stderr = errors.read().decode()
        self.assertEqual(runner.returncode, 128 + signum, stderr)
        self.assertNotIn("Traceback", stderr)
        held = INTERRUPTED.search(stderr)
        self.assertIsNotNone(held, stderr)
        passes = int(held.group(2) or held.group(1) or 0)
        # OutFile and the log hold the same whole passes, as the single run
        # wrote them.
        self.assertEqual(reports.count(REPORT_HEADER), passes, stderr)
        with open(os.path.join(site.dask, "out"), "rb") as f:
            out = f.read()
        self.assertTrue(single.read("out").startswith(out))
        self.assertEqual(single.read(support.LOG_NAME)[len(support.EARLIER_LOG):]
                         [:len(reports)], reports)
        self.assertEqual(glob.glob(os.path.join(site.dask, ".quillfinch-parts-*")), [])

    def wait_for(self, runner, condition, what):
        deadline = time.monotonic() + MARK_TIMEOUT
        while not condition():
            self.assertIsNone(runner.poll(), "the runner ended before %s" % what)
            self.assertLess(time.monotonic(), deadline, "%s did not happen" % what)
            time.sleep(POLL_SECONDS)

    @staticmethod
    def drain(fifo, runner):
        """What the runner writes to the FIFO until it ends (within the
        run's time-out); the bytes read."""
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        data = bytearray()
        deadline = time.monotonic() + support.RUN_TIMEOUT
        try:
            while time.monotonic() < deadline:
                try:
                    chunk = os.read(fd, READ_BYTES)
                except BlockingIOError:
                    chunk = None
                if chunk:
                    data += chunk
                elif runner.poll() is not None:
                    break
                else:
                    time.sleep(POLL_SECONDS)
        finally:
            os.close(fd)
        runner.wait(timeout=support.LEFTOVER_TIMEOUT)
        return bytes(data)

    @staticmethod
    def end(runner):
        try:
            os.killpg(runner.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        runner.wait()


if __name__ == "__main__":
    unittest.main()
