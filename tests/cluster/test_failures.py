"""Runs that fail: a pass that fails for a reason of its data ends the
runner as it ends one run of the tool (exit code, message, the whole passes
before it in OutFile, the log); a command line or list that cannot be
handed to the cluster is refused before anything is emptied."""

import fcntl
import os
import re
import socket
import unittest

import cluster_support as support


def overflowing_input(site):
    # Random bytes that fill the 1023 KB arena of a middle pass first.
    site.write("a.bin", support.pseudo_random_bytes(146000, "arena-1"))
    return b"a.bin\n"


def missing_input(site):
    site.write("words.txt", support.text_like_bytes(30000, "missing"))
    return b"words.txt\nsub/missing.bin\n"


def no_list(site):
    site.write("words.txt", support.text_like_bytes(30000, "no list"))
    return None


def distinct_in_reports(log):
    """The distinct phrases of the passes the log reports as done:
    collisions plus trees of each statistics report."""
    collisions = re.findall(rb"\nNumber Of Hash Collisions\(Distinct WORDs - Number Of Trees\): "
                            rb"([0-9,]+)\n", log)
    trees = re.findall(rb"\nNumber Of Trees\(GREATER THE BETTER\): ([0-9,]+)\n", log)
    return sum(int(n.replace(b",", b"")) for n in collisions + trees)


class DataFailures(unittest.TestCase):

    def test_failure_ends_the_run_as_one_run_ends(self):
        cases = [
            # name, inputs, positional arguments after list and out, tasks,
            # whether the first failing pass must lie inside a later task
            ("arena full, memory", overflowing_input, ["Y"], "4", True),
            ("arena full, swap file", overflowing_input, ["Z"], "32", True),
            ("an input that cannot be opened", missing_input, ["3000", "Y"], "3", False),
            ("the list cannot be opened", no_list, ["3000", "Y"], "32", False),
        ]
        for name, inputs, arguments, tasks, in_later_task in cases:
            with self.subTest(case=name):
                site = support.Site(self)
                listed = inputs(site)
                if listed is not None:
                    site.write("list", listed)
                site.write("out", b"older output\n")
                args = ["list", "out"] + arguments
                single = site.run_single(args)
                self.assertNotEqual(single.exit_code, 0)
                if in_later_task:
                    # The input does what the case says: the single run fails
                    # after passes that a first task (and the failing task) end well.
                    failing = single.read(support.LOG_NAME).count(b"Quillfinch report:\n") - 1
                    group = 32 // int(tasks)
                    self.assertGreater(failing, group)
                    if group > 1:
                        self.assertNotEqual((failing - 1) % group, 0)
                dask = site.run_runner(["--local-workers", "4", "--tasks", tasks,
                                        "--tool", support.BINARY], args)
                support.assert_same_run(self, single, dask)
                if in_later_task:
                    # OutFile holds the whole passes before the failing one
                    # and nothing else: their distinct phrases, from the log.
                    self.assertEqual(len(dask.read("out")),
                                     108 * distinct_in_reports(dask.read(support.LOG_NAME)))
                # The failing pass's message, as the single run printed it.
                self.assertTrue(dask.stdout.endswith(support.failure_lines(single.stdout)),
                                dask.stdout[-500:])
                # The reason the single run gave on stderr, after its program name.
                self.assertTrue(single.stderr.startswith(b"quillfinch: "), single.stderr)
                self.assertIn(single.stderr[len(b"quillfinch: "):], dask.stderr)


def hold_outfile(path):
    """Holds the lock that a run writing OutFile holds."""
    f = open(path, "ab")
    fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    return f


class Refusals(unittest.TestCase):

    def old_tool(self, site):
        path = os.path.join(site.root, "old-quillfinch")
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho 'Usage: quillfinch InFile OutFile'\nexit 1\n")
        os.chmod(path, 0o755)
        return path

    def test_refused_before_anything_is_emptied(self):
        tool = ["--tool", support.BINARY]
        workers = ["--local-workers", "2"]
        cases = [
            # name, runner arguments (site -> list), exit code, words of the message
            ("no arguments", lambda s: [], 2, "InFile and OutFile"),
            ("one positional", lambda s: workers + tool + ["list"], 2, "InFile and OutFile"),
            ("six positionals", lambda s: workers + tool + ["list", "out", "1", "2", "3", "Y"],
             2, "InFile and OutFile"),
            ("no cluster named", lambda s: tool + ["list", "out", "Y"], 2, "--local-workers"),
            ("two clusters named", lambda s: workers + ["--scheduler", "tcp://127.0.0.1:1"]
             + tool + ["list", "out", "Y"], 2, "either"),
            ("tasks 0", lambda s: workers + tool + ["--tasks", "0", "list", "out", "Y"], 2,
             "--tasks"),
            ("tasks 33", lambda s: workers + tool + ["--tasks=33", "list", "out", "Y"], 2,
             "--tasks"),
            ("tasks not a number", lambda s: workers + tool + ["--tasks", "x", "list", "out"],
             2, "--tasks"),
            ("no workers", lambda s: ["--local-workers", "0"] + tool + ["list", "out", "Y"], 2,
             "--local-workers"),
            ("value missing", lambda s: workers + tool + ["--tasks"], 2, "--tasks needs a value"),
            ("unknown option", lambda s: workers + tool + ["--threads=4", "list", "out", "Y"],
             2, "--threads"),
            ("tool missing", lambda s: workers + ["--tool", os.path.join(s.root, "none"),
                                                  "list", "out", "Y"], 2, "executable"),
            ("tool without --passes", lambda s: workers + ["--tool", self.old_tool(s),
                                                           "list", "out", "Y"], 2, "--passes"),
            ("name too long made absolute",
             lambda s: workers + tool + ["long.lst", "out", "Y"], 2, "255"),
            ("OutFile held by another run", lambda s: workers + tool + ["list", "out", "Y"], 1,
             "in use by another run"),
        ]
        for name, arguments, exit_code, words in cases:
            with self.subTest(case=name):
                site = support.Site(self)
                site.write("list", b"words.txt\n")
                site.write("words.txt", support.text_like_bytes(5000, "refused"))
                # A relative name of 256 characters once made absolute.
                site.write("long.lst", b"words.txt\n" + b"n" * (255 - len(site.dask)) + b"\n")
                site.write("out", b"older output\n")
                held = None
                if name == "OutFile held by another run":
                    held = hold_outfile(os.path.join(site.dask, "out"))
                    self.addCleanup(held.close)
                outcome = site.run_runner(arguments(site), [])
                self.assertEqual(outcome.exit_code, exit_code, outcome.stderr)
                self.assertIn(words, outcome.stderr.decode())
                self.assertTrue(outcome.stderr.startswith(b"quillfinch_dask: "), outcome.stderr)
                self.assertEqual(outcome.read("out"), b"older output\n")
                self.assertEqual(outcome.read(support.LOG_NAME), support.EARLIER_LOG)
                self.assertEqual(sorted(os.listdir(site.dask)),
                                 ["Quillfinch.LOG", "list", "long.lst", "out", "words.txt"])
                support.assert_no_leftover(self, outcome)

    def test_unreachable_scheduler(self):
        site = support.Site(self)
        site.write("list", b"")
        with socket.socket() as s:  # a loopback port that nothing listens on
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        env = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
        outcome = site.run_runner(["--scheduler", "tcp://127.0.0.1:%d" % port,
                                   "--tool", support.BINARY], ["list", "out", "Y"], env=env)
        self.assertEqual(outcome.exit_code, 3, outcome.stderr)
        self.assertIn(b"cannot reach the scheduler", outcome.stderr)
        self.assertEqual(sorted(os.listdir(site.dask)), ["Quillfinch.LOG", "list", "out"])
        support.assert_no_leftover(self, outcome)


if __name__ == "__main__":
    unittest.main()
