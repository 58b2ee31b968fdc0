"""The runner on a cluster of worker processes gives the OutFile and the log
reports of one run of the tool over all 32 passes."""

import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import cluster_support as support

BUFFER_KB = "3000"


def plain_inputs(site):
    site.write("files/words.txt", support.text_like_bytes(70000, "words"))
    site.write("files/noise.bin", support.pseudo_random_bytes(30000, "noise"))
    return support.make_list(["files/words.txt", "files/noise.bin", "files/words.txt"])


def tricky_list(site):
    """A list that uses every rule of the tool's list reading, with relative
    names (made absolute for the tasks), an absolute one and one outside the
    working directory."""
    site.write("files/a.txt", support.text_like_bytes(40000, "a"))
    site.write("files/b.bin", support.pseudo_random_bytes(20000, "b"))
    site.write("../side/d.txt", support.text_like_bytes(30000, "d"))
    shared = site.write_shared("c.txt", support.text_like_bytes(25000, "c")).encode()
    # 255 characters once made absolute in the runner's working directory.
    longest_relative = "e" * (254 - len(site.dask))
    site.write(longest_relative, support.text_like_bytes(20000, "e"))
    # 255 characters as it stands.
    longest_absolute = site.write_shared("f" * (254 - len(site.shared)),
                                         support.pseudo_random_bytes(9000, "f")).encode()
    return (longest_relative.encode() + b"\n"
            + longest_absolute + b"\n"
            + b"files/a.txt\r\n"         # CR LF line end
            b"\n\r\n"                  # an empty line and a line of a lone CR
            b"fi\rles/b.bin\n"         # a CR inside a name is dropped
            + b"m" * 256 + b"\n"       # over 255 characters: skipped
            + shared + b"\n"           # absolute: handed on as it stands
            b"../side/d.txt\n"         # relative, outside the working directory
            b"/dev/null\n"             # reads as an empty file
            b"files/a.txt\n"           # named twice, read twice
            b"never-read.bin")         # no line feed: not read


class LocalCluster(unittest.TestCase):

    def test_same_output_and_log_as_one_run(self):
        cases = [
            # name, inputs, OutFile, positional arguments after list and
            # OutFile, runner options
            ("one pass a task, counts, memory", plain_inputs, "out", [BUFFER_KB, "Y"], []),
            ("uneven groups, digitless, swap file", plain_inputs, "out", [BUFFER_KB, "S", "z"],
             ["--tasks", "5"]),
            ("every rule of the list", tricky_list, "out", [BUFFER_KB, "Y"], ["--tasks=3"]),
            ("all passes in one task", plain_inputs, "out", ["y"], ["--tasks", "1"]),
            ("swap file, counts, 1023 KB", plain_inputs, "out", ["Z"], ["--tasks", "11"]),
            ("OutFile a device", plain_inputs, "/dev/null", [BUFFER_KB, "Y"], ["--tasks", "6"]),
        ]
        for name, inputs, out, arguments, options in cases:
            with self.subTest(case=name):
                site = support.Site(self)
                site.write("list", inputs(site))
                args = ["list", out] + arguments
                single = site.run_single(args)
                self.assertEqual(single.exit_code, 0, single.stderr)
                dask = site.run_runner(["--local-workers", "4", "--tool", support.BINARY]
                                       + options, args)
                support.assert_same_run(self, single, dask, out)
                self.assertEqual(dask.stderr, b"")   # no warning of Dask's either
                distinct = re.search(rb"\nTotal distinct phrases: ([0-9,]+)\n", single.stdout)
                self.assertEqual(support.summary_distinct(dask.stdout),
                                 int(distinct.group(1).replace(b",", b"")))

    def test_run_as_a_module(self):
        # python3 -m quillfinch_dask, the package's folder on the path,
        # leaves what the script leaves.
        site = support.Site(self)
        site.write("list", plain_inputs(site))
        args = ["list", "out", BUFFER_KB, "Y"]
        single = site.run_single(args)
        self.assertEqual(single.exit_code, 0, single.stderr)
        env = dict(os.environ, PYTHONPATH=support.PACKAGE_FOLDER)
        dask = support.run_bounded([sys.executable, "-m", support.PACKAGE, "--local-workers",
                                    "2", "--tasks", "4", "--tool", support.BINARY] + args,
                                   site.dask, env=env)
        support.assert_same_run(self, single, dask)
        self.assertEqual(dask.stderr, b"")


class SchedulerAndWorkers(unittest.TestCase):
    """A scheduler and workers started by their own commands, as on
    separate machines, all on this machine's loopback address."""

    def start(self, module, arguments, folder):
        log = open(os.path.join(folder, module.rsplit(".", 1)[-1] + ".log"), "wb")
        self.addCleanup(log.close)
        process = subprocess.Popen([sys.executable, "-m", module] + arguments, cwd=folder,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   start_new_session=True)
        self.addCleanup(self.stop, process)
        return process

    @staticmethod
    def stop(process):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()

    @staticmethod
    def scheduler_address(address_file, seconds=120):
        """The address the scheduler writes into its file once it listens."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                with open(address_file) as f:
                    return json.load(f)["address"]
            except (OSError, ValueError, KeyError):
                if time.monotonic() > deadline:
                    raise
            time.sleep(0.1)

    def start_cluster(self, site):
        """A scheduler and three workers of one thread each; the scheduler's
        address."""
        folder = os.path.join(site.root, "cluster")
        os.mkdir(folder)
        address_file = os.path.join(folder, "scheduler.json")
        self.start("distributed.cli.dask_scheduler",
                   ["--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                    "--scheduler-file", address_file], folder)
        self.start("distributed.cli.dask_worker",
                   ["--scheduler-file", address_file, "--nworkers", "3", "--nthreads", "1",
                    "--host", "127.0.0.1", "--no-dashboard", "--local-directory", folder],
                   folder)
        return self.scheduler_address(address_file)

    def test_runner_on_a_running_scheduler(self):
        site = support.Site(self)
        site.write("list", plain_inputs(site))
        address = self.start_cluster(site)
        args = ["list", "out", BUFFER_KB, "Y"]
        single = site.run_single(args)
        dask = site.run_runner(["--scheduler", address, "--tasks", "7",
                                "--tool", support.BINARY], args)
        support.assert_same_run(self, single, dask)

    def test_interrupted_run_ends_its_tasks_on_the_workers(self):
        # The workers outlive the runner, so a task still running when the
        # runner is interrupted ends only because the runner tells it to.
        site = support.Site(self)
        site.write("list", plain_inputs(site))
        address = self.start_cluster(site)
        marks = os.path.join(site.root, "marks")
        os.mkdir(marks)
        slow = os.path.join(site.root, "quillfinch-slow-task")
        with open(slow, "w") as f:
            f.write("#!/usr/bin/python3\n"
                    "import os, sys, time\n"
                    "if '--passes=1-16' in sys.argv:\n"
                    "    with open(os.path.join(%r, 'pid.tmp'), 'w') as mark:\n"
                    "        mark.write(str(os.getpid()))\n"
                    "    os.rename(os.path.join(%r, 'pid.tmp'), os.path.join(%r, 'pid'))\n"
                    "    time.sleep(%d)\n"
                    "    sys.exit(1)\n"
                    "os.execv(%r, [%r] + sys.argv[1:])\n"
                    % (marks, marks, marks, support.RUN_TIMEOUT, support.BINARY,
                       support.BINARY))
        os.chmod(slow, 0o755)
        command = [sys.executable, support.RUNNER, "--scheduler", address, "--tasks", "2",
                   "--tool", slow, "list", "out", BUFFER_KB, "Y"]
        runner = subprocess.Popen(command, cwd=site.dask, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  start_new_session=True)
        self.addCleanup(self.stop, runner)
        pid_file = os.path.join(marks, "pid")
        deadline = time.monotonic() + support.RUN_TIMEOUT
        while not os.path.exists(pid_file):
            self.assertIsNone(runner.poll(), "the runner ended before the slow task began")
            self.assertLess(time.monotonic(), deadline, "the slow task did not begin")
            time.sleep(0.1)
        with open(pid_file) as f:
            tool_pid = int(f.read())
        runner.send_signal(signal.SIGTERM)
        stdout, stderr = runner.communicate(timeout=support.RUN_TIMEOUT)
        self.assertEqual(runner.returncode, 128 + signal.SIGTERM, stderr)
        deadline = time.monotonic() + support.LEFTOVER_TIMEOUT
        while os.path.exists("/proc/%d" % tool_pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        ended = not os.path.exists("/proc/%d" % tool_pid)
        if not ended:
            os.kill(tool_pid, signal.SIGKILL)
        self.assertTrue(ended, "the task's tool still runs after the runner ended")


if __name__ == "__main__":
    unittest.main()
