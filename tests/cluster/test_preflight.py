"""The checks before OutFile is emptied, and the operator's faults: a
malformed scheduler address, an unreachable scheduler, one without
workers, workers that fail the probe (no tool, another version, an input
they cannot see, a scratch folder they cannot write), a task that fails
for its worker's sake, a scheduler lost mid-run, --buffer-size given to
every task, and --debug. Each run's exit code, stderr and OutFile (filled
with known bytes beforehand) are checked.

The schedulers and workers here are processes of their own (Dask's
scheduler and worker commands), each in a process group that the test
kills when it ends. A worker's faults come from its environment: the
--tool given is a wrapper that runs the tool named by TOOL_VARIABLE, which
each worker sets (or not) as its case needs, and a worker that must not
see a folder runs in a mount namespace of its own where a fresh tmpfs
covers the folder or a read-only copy of it is mounted over it."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import distributed

import cluster_support as support
from quillfinch_dask import preflight

PREVIOUS = b"older output\n"            # OutFile's bytes before every run
TOOL_VARIABLE = "QUILLFINCH_PREFLIGHT_TOOL"
START_TIMEOUT = 60       # seconds for a scheduler or workers to come up
WAIT_BOUND = 120         # seconds a wrapper waits for what it waits on
WRAPPER = "#!/bin/sh\nexec \"$%s\" \"$@\"\n" % TOOL_VARIABLE
OLD_VERSION = "#!/bin/sh\necho 'quillfinch 1.9.9'\n"
# Tools that answer --version as the real one does, and then fail a task
# for their worker's sake: one cannot be started otherwise; the other
# hides the shared folder from its worker (a tmpfs over it, in the
# worker's mount namespace) and runs the real tool, which cannot open the
# inputs there, nor can the worker state them after it.
STARTS_ONLY_FOR_VERSION = "#!/bin/sh\n[ \"$1\" = --version ] && exec %(real)s \"$@\"\nexit 127\n"
HIDES_INPUTS = ("#!/bin/sh\n[ \"$1\" = --version ] && exec %(real)s \"$@\"\n"
                "mount -t tmpfs none %(shared)s && exec %(real)s \"$@\"\nexit 127\n")
# The tool of the group of passes 9-16: once OutFile holds a part, kills
# the scheduler, then waits for its worker to end.
KILLS_SCHEDULER = r'''#!/usr/bin/python3
import os, signal, sys, time
REAL, OUT, PID_FILE = %(real)r, %(out)r, %(pid_file)r
if any(a == "--passes=9-16" for a in sys.argv[1:]):
    for _ in range(%(bound)d * 10):
        if os.path.exists(OUT) and os.path.getsize(OUT) > 0:
            break
        time.sleep(0.1)
    with open(PID_FILE) as f:
        os.kill(int(f.read()), signal.SIGKILL)
    time.sleep(%(bound)d)
    sys.exit(1)
os.execv(REAL, [REAL] + sys.argv[1:])
'''


def closed_port():
    """A loopback port that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_unshare():
    """True when this process may make mount namespaces (root, unshare)."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


OWN_NAMESPACE = ["unshare", "--mount", "--propagation", "private"]


def covered(folder, read_only):
    """The command prefix of a worker that does not see folder (a tmpfs over
    it) or sees it read-only."""
    mount = ("mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\"" if read_only
             else "mount -t tmpfs none \"$0\"")
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            mount + " && shift && exec \"$@\"", folder, "--"]


def reset_log(site):
    """The runner's log as it was before its first run."""
    with open(os.path.join(site.dask, support.LOG_NAME), "wb") as f:
        f.write(support.EARLIER_LOG)


class Cluster:
    """A scheduler process and worker processes, ended with the test."""

    def __init__(self, owner, root):
        self.owner = owner
        self.root = root
        self.workers = 0
        self.logs = tempfile.mkdtemp(prefix="logs-", dir=root)
        self.pid_file = os.path.join(root, "scheduler.pid")
        address_file = os.path.join(root, "scheduler.json")
        self.scheduler = self.start(
            "scheduler", [sys.executable, "-m", "distributed.cli.dask_scheduler",
                          "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                          "--scheduler-file", address_file], os.environ)
        with open(self.pid_file, "w") as f:
            f.write(str(self.scheduler.pid))
        for _ in range(START_TIMEOUT * 10):
            if os.path.exists(address_file) and os.path.getsize(address_file) > 0:
                try:
                    with open(address_file) as f:
                        self.address = json.load(f)["address"]
                    break
                except ValueError:
                    pass
            owner.assertIsNone(self.scheduler.poll(), "the scheduler ended")
            time.sleep(0.1)
        else:
            owner.fail("no scheduler address within %d s" % START_TIMEOUT)

    def start(self, name, command, env):
        with open(os.path.join(self.logs, name), "wb") as log:
            process = subprocess.Popen(command, env=env, cwd=self.root, stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=log, start_new_session=True)

        def end():
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        self.owner.addCleanup(end)
        return process

    def add_worker(self, tool=None, prefix=(), threads=1):
        """A worker whose TOOL_VARIABLE names tool (unset when None), run
        behind prefix."""
        self.workers += 1
        env = {k: v for k, v in os.environ.items() if k != TOOL_VARIABLE}
        if tool is not None:
            env[TOOL_VARIABLE] = tool
        folder = os.path.join(self.root, "worker-%d" % self.workers)
        os.mkdir(folder)
        self.start("worker-%d" % self.workers,
                   list(prefix) + [sys.executable, "-m", "distributed.cli.dask_worker",
                                   self.address, "--nthreads", str(threads), "--no-dashboard",
                                   "--no-nanny", "--local-directory", folder], env)

    def wait_for_workers(self):
        """Returns once every worker added has joined."""
        with distributed.Client(self.address, timeout=START_TIMEOUT) as client:
            client.wait_for_workers(self.workers, timeout=START_TIMEOUT)


class Preflight(unittest.TestCase):

    def site(self, inputs_shared=False):
        """A site with a list of one text input (in shared/ when
        inputs_shared), OutFile holding PREVIOUS, and the wrapper tool."""
        site = support.Site(self)
        text = support.text_like_bytes(60000, "preflight")
        if inputs_shared:
            site.write("list", (site.write_shared("words.txt", text) + "\n").encode())
        else:
            site.write("words.txt", text)
            site.write("list", b"words.txt\n")
        site.write("out", PREVIOUS)
        site.wrapper = self.script(site, "quillfinch-wrapper", WRAPPER)
        return site

    def script(self, site, name, text):
        path = os.path.join(site.root, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def assert_untouched(self, site, outcome, exit_code, lines):
        """The run ended with exit_code before anything was written: stderr
        is lines (each under the runner's name), OutFile and the log as
        they were, no scratch folder, no process left."""
        self.assertEqual(outcome.exit_code, exit_code, outcome.stderr)
        expected = "".join("quillfinch_dask: %s\n" % line for line in lines)
        self.assertEqual(outcome.stderr.decode(), expected)
        self.assertEqual(outcome.read("out"), PREVIOUS)
        self.assertEqual(outcome.read(support.LOG_NAME), support.EARLIER_LOG)
        self.assertFalse([n for n in os.listdir(site.dask) if n.startswith(".quillfinch")])
        support.assert_no_leftover(self, outcome)

    def test_malformed_addresses_are_usage_errors(self):
        cases = [
            # address, what is wrong
            ("foo://bar:1", "unknown protocol 'foo' (tcp://, ws://)"),
            ("127.0.0.1:41685x", "bad port '41685x' (a number from 1 to 65535)"),
            ("tcp://:1", "empty host"),
            ("tcp://127.0.0.1:0", "bad port '0' (a number from 1 to 65535)"),
            ("tcp://127.0.0.1:65536", "bad port '65536' (a number from 1 to 65535)"),
            ("tcp://127.0.0.1", "no port (HOST:PORT; a scheduler's own is usually 8786)"),
            ("tcp://ho st:1", "bad host 'ho st'"),
            ("tcp://[::1:1", "an IPv6 host without its closing ']'"),
            ("tls://127.0.0.1:1", "protocol 'tls' is not one the runner can use "
                                  "(tcp://, ws://)"),
            ("tcp://127.0.0.1:1/x", "a path after the port ('/x')"),
        ]
        for address, wrong in cases:
            with self.subTest(address=address):
                site = self.site()
                outcome = site.run_runner(["--scheduler", address, "--tool", support.BINARY],
                                          ["list", "out", "Y"])
                self.assert_untouched(site, outcome, 2,
                                      ["--scheduler '%s': %s" % (address, wrong)])
        # Well-formed ones are read as they stand.
        for address, host, port in [("tcp://[::1]:8786", "::1", 8786), ("h-1.x:1", "h-1.x", 1),
                                    ("ws://127.0.0.1:65535", "127.0.0.1", 65535)]:
            read = preflight.check_address(address)
            self.assertEqual((read.host, read.port), (host, port))

    def test_unreachable_scheduler_leaves_outfile(self):
        site = self.site()
        port = closed_port()
        outcome = site.run_runner(["--scheduler", "tcp://127.0.0.1:%d" % port,
                                   "--tool", support.BINARY], ["list", "out", "Y"])
        self.assert_untouched(site, outcome, 3, [
            "cannot reach the scheduler at tcp://127.0.0.1:%d: Connection refused" % port,
            "out is left as it was"])
        # A port that takes the connection but never answers as a scheduler:
        # bounded by --connect-timeout.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            address = "tcp://127.0.0.1:%d" % listener.getsockname()[1]
            outcome = site.run_runner(["--scheduler", address, "--connect-timeout=1",
                                       "--tool", support.BINARY], ["list", "out", "Y"])
        self.assertEqual(outcome.exit_code, 3, outcome.stderr)
        lines = outcome.stderr.decode().splitlines()
        self.assertEqual(len(lines), 2, outcome.stderr)
        self.assertTrue(lines[0].startswith(
            "quillfinch_dask: cannot reach the scheduler at %s: no Dask scheduler answered "
            "within 1 s" % address), lines[0])
        self.assertEqual(outcome.read("out"), PREVIOUS)

    def test_scheduler_without_workers(self):
        site = self.site()
        cluster = Cluster(self, site.root)
        for wait in ("0", "1"):
            with self.subTest(wait=wait):
                outcome = site.run_runner(["--scheduler", cluster.address,
                                           "--wait-workers=" + wait, "--tool", support.BINARY],
                                          ["list", "out", "Y"])
                self.assertEqual(outcome.stdout.decode(),
                                 "quillfinch_dask: no worker has joined the scheduler yet; "
                                 "waiting up to %s s\n" % wait)
                self.assert_untouched(site, outcome, 3, [
                    "no worker joined the scheduler at %s within %s s" % (cluster.address, wait),
                    "out is left as it was"])

    def test_workers_that_fail_the_probe(self):
        if not can_unshare():
            self.skipTest("needs root and unshare, for a worker that cannot see a folder")
        site = self.site(inputs_shared=True)
        scratch = os.path.join(site.root, "scratch")
        os.mkdir(scratch)
        old = self.script(site, "old-quillfinch", OLD_VERSION)
        cluster = Cluster(self, site.root)
        cluster.add_worker(tool=None)                                    # no tool
        cluster.add_worker(tool=old)                                     # another version
        cluster.add_worker(tool=support.BINARY, prefix=covered(site.shared, False))
        cluster.add_worker(tool=support.BINARY, prefix=covered(scratch, True))
        cluster.wait_for_workers()
        options = ["--scheduler", cluster.address, "--tool", site.wrapper, "--scratch", scratch,
                   "--tasks", "4"]
        env = dict(os.environ, **{TOOL_VARIABLE: support.BINARY})
        outcome = site.run_runner(options, ["list", "out", "Y"], env=env)
        version = subprocess.run([support.BINARY, "--version"], stdout=subprocess.PIPE,
                                 check=True).stdout.decode().strip()
        lines = outcome.stderr.decode().splitlines()
        self.assertEqual(outcome.exit_code, 3, outcome.stderr)
        kinds = [("no tool", ""), ("wrong version", "quillfinch 1.9.9 there, %s here" % version),
                 ("cannot see input", os.path.join(site.shared, "words.txt")
                  + ": No such file or directory"),
                 ("scratch not writable", scratch + "/.quillfinch-parts-")]
        self.assertEqual(len(lines), len(kinds) + 2, outcome.stderr)
        for line, (kind, detail) in zip(lines, kinds):
            self.assertRegex(line, r"^quillfinch_dask: worker tcp://127\.0\.0\.1:\d+: ")
            self.assertIn(": %s: %s" % (kind, detail), line)
        self.assertTrue(lines[3].endswith(": Read-only file system"), lines[3])
        self.assertEqual(lines[-2:], ["quillfinch_dask: no worker of the scheduler passed the "
                                      "probe", "quillfinch_dask: out is left as it was"])
        self.assertEqual(outcome.read("out"), PREVIOUS)
        self.assertEqual(os.listdir(scratch), [])
        support.assert_no_leftover(self, outcome)

        # With one worker that passes, the run is that worker's alone and
        # ends as one run of the tool; the others are named.
        cluster.add_worker(tool=support.BINARY)
        cluster.wait_for_workers()
        reset_log(site)
        single = site.run_single(["list", "out", "Y"])
        dask = site.run_runner(options, ["list", "out", "Y"], env=env)
        support.assert_same_run(self, single, dask)
        left_out = [line for line in dask.stderr.decode().splitlines()
                    if line.endswith("; left out of the run")]
        self.assertEqual(len(left_out), len(kinds), dask.stderr)

    def test_task_failing_on_its_worker_runs_elsewhere(self):
        cases = [
            # case, the failing worker's tool, whether its worker needs a
            # mount namespace of its own, the reason the runner gives
            ("no tool", STARTS_ONLY_FOR_VERSION, False,
             "the tool could not be started there (exit code 127)"),
            ("input hidden", HIDES_INPUTS, True, "cannot see input %(input)s there"),
        ]
        for case, script, isolated, reason in cases:
            with self.subTest(case):
                if isolated and not can_unshare():
                    self.skipTest("needs root and unshare, for a worker that loses a folder")
                self.fail_on_worker(script, OWN_NAMESPACE if isolated else [], reason)

    def fail_on_worker(self, script, prefix, reason):
        """Alone, the worker that passed the probe but fails its task for its
        own sake ends the run as a cluster failure, not as a data failure
        (nor as a file changed); with a good worker beside it, the tasks it
        could not run run there. A fresh cluster each time: a worker that
        lost a folder keeps it lost."""
        for beside in (False, True):
            site = self.site(inputs_shared=True)
            failing = self.script(site, "failing-quillfinch",
                                  script % {"real": support.BINARY, "shared": site.shared})
            cluster = Cluster(self, site.root)
            cluster.add_worker(tool=failing, prefix=prefix)
            if beside:
                cluster.add_worker(tool=support.BINARY)
            cluster.wait_for_workers()
            options = ["--scheduler", cluster.address, "--tool", site.wrapper, "--tasks", "4"]
            env = dict(os.environ, **{TOOL_VARIABLE: support.BINARY})
            said = (reason % {"input": os.path.join(site.shared, "words.txt")}).encode()
            if not beside:
                outcome = site.run_runner(options, ["list", "out", "Y"], env=env)
                self.assertEqual(outcome.exit_code, 3, outcome.stderr)
                self.assertIn(b"failed on every worker that passed the probe; on the last: "
                              + said + b"\n", outcome.stderr)
                self.assertTrue(outcome.stderr.endswith(b"quillfinch_dask: out holds no pass\n"),
                                outcome.stderr)
                self.assertNotIn(b"failed (task of", outcome.stdout)
                self.assertNotIn(b"changed during the run", outcome.stdout + outcome.stderr)
                self.assertEqual(outcome.read("out"), b"")
                continue
            single = site.run_single(["list", "out", "Y"])
            dask = site.run_runner(options, ["list", "out", "Y"], env=env)
            support.assert_same_run(self, single, dask)
            self.assertIn(said + b"; left out of the run, the task is run again\n", dask.stderr)

    def test_worker_faults_are_told_from_data_failures(self):
        site = self.site()
        here = os.path.join(site.dask, "words.txt").encode()
        gone = os.path.join(site.dask, "gone.txt").encode()
        task_list = os.path.join(site.dask, "list")
        cases = [
            # exit code, stdout tail, whether it is the worker's fault
            (127, b"", True),
            (126, b"", True),
            (1, b"Pass #1 of 32:\nQuillfinch: Can't open file " + here + b" \n", True),
            (1, b"Quillfinch: Can't open file " + task_list.encode() + b" \n", True),
            (1, b"Pass #1 of 32:\nQuillfinch: Can't open file " + gone + b" \n", False),
            (1, b"\nQuillfinch: Failure! Increment BufferSize\n", False),
            (13, b"", False),
        ]
        for exit_code, stdout, fault in cases:
            with self.subTest(exit_code=exit_code, stdout=stdout[-40:]):
                found = preflight.worker_fault(exit_code, stdout, task_list)
                self.assertEqual(found is not None, fault, found)

    def test_lost_scheduler(self):
        site = self.site()
        single = site.run_single(["--passes=1-8", "list", "out", "Y"])
        self.assertEqual(single.exit_code, 0)
        self.assertGreater(len(single.read("out")), 0)
        cluster = Cluster(self, site.root)
        killer = self.script(site, "quillfinch-killing-the-scheduler", KILLS_SCHEDULER % {
            "real": support.BINARY, "out": os.path.join(site.dask, "out"),
            "pid_file": cluster.pid_file, "bound": WAIT_BOUND})
        cluster.add_worker(tool=None, threads=2)
        cluster.wait_for_workers()
        outcome = site.run_runner(["--scheduler", cluster.address, "--tool", killer,
                                   "--tasks", "4"], ["list", "out", "Y"])
        self.assertEqual(outcome.exit_code, 3, outcome.stderr)
        self.assertEqual(outcome.stderr.decode(),
                         "quillfinch_dask: the scheduler at %s was lost\n"
                         "quillfinch_dask: out holds passes 1-8\n" % cluster.address)
        self.assertEqual(outcome.read("out"), single.read("out"))
        support.assert_no_leftover(self, outcome)

    def test_buffer_size_goes_to_every_task(self):
        cases = [
            # runner and tool options, arguments after list and out, whether it ends well
            (["--buffer-size=auto"], ["Y"], True),
            (["--buffer-size=64"], ["Z"], False),     # arena full, with the tool's advice
        ]
        for flags, arguments, ends_well in cases:
            with self.subTest(flags=flags):
                site = self.site()
                site.write("noise.bin", support.pseudo_random_bytes(146000, "arena"))
                site.write("list", b"words.txt\nnoise.bin\n")
                args = flags + ["list", "out"] + arguments
                single = site.run_single(args)
                self.assertEqual(single.exit_code == 0, ends_well, single.stderr)
                dask = site.run_runner(["--local-workers", "2", "--tasks", "4",
                                        "--tool", support.BINARY] + flags,
                                       ["list", "out"] + arguments)
                support.assert_same_run(self, single, dask)
                if not ends_well:
                    self.assertIn(b"rerun with --buffer-size=auto", single.stderr)
                    self.assertIn(single.stderr[len(b"quillfinch: "):], dask.stderr)
        # What the tool refuses of it, the runner refuses with its words.
        for flags, arguments in [(["--buffer-size=12k"], []), (["--buffer-size="], []),
                                 (["--buffer-size=2147483648"], []),
                                 (["--buffer-size=auto"], ["3000", "Y"])]:
            with self.subTest(refused=flags + arguments):
                site = self.site()
                single = site.run_single(flags + ["list", "out"] + arguments)
                dask = site.run_runner(["--local-workers", "1", "--tool", support.BINARY]
                                       + flags, ["list", "out"] + arguments)
                self.assertEqual(dask.exit_code, single.exit_code)
                self.assertEqual(dask.stderr, single.stderr)
                self.assertEqual(dask.read("out"), PREVIOUS)

    def test_debug_shows_what_dask_says(self):
        # A scheduler process imports packages the runner keeps out, so Dask
        # finds the versions mismatched.
        site = self.site()
        cluster = Cluster(self, site.root)
        cluster.add_worker(tool=support.BINARY)
        cluster.wait_for_workers()
        single = site.run_single(["list", "out", "Y"])
        options = ["--scheduler", cluster.address, "--tool", support.BINARY, "--tasks", "2"]
        quiet = site.run_runner(options, ["list", "out", "Y"])
        support.assert_same_run(self, single, quiet)
        self.assertEqual(quiet.stderr, b"")
        reset_log(site)
        debug = site.run_runner(options + ["--debug"], ["list", "out", "Y"])
        support.assert_same_run(self, single, debug)
        self.assertIn(b"Mismatched versions", debug.stderr)


if __name__ == "__main__":
    unittest.main()
