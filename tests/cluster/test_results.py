"""The runner's result options end to end: the summary, histogram and top
list it merges from its tasks are those of one run of the tool over all
passes (the summary's arguments and seconds aside), its OutFile is filtered
by count as the tool's is, a run that fails or is interrupted leaves no
result file (an earlier run's is removed), and a wrong combination of
options is refused before anything is touched."""

import collections
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from typing import Any, Dict, List, Tuple


import cluster_support as support

WORKERS = ["--local-workers", "2"]
BUFFER_KB = "3000"
STALE = b"left by an earlier run\n"
POSITIONAL = ["list", "out", BUFFER_KB, "Y"]
MARK_TIMEOUT = 120   # seconds for a slow task to begin, cluster start included

# A 48-byte period of the bytes the top list writes in escaped form; 12
# periods in a row give its 48 rotations nearly the same count (ties).
PERIOD = (b"\x00\t\n\r\\\x7f\x80\xff" + b' "tie" ~{|}' + bytes(range(0x01, 0x08))
          + b"back\\slash" + bytes([0xC3, 0xA9, 0xE2, 0x82, 0xAC]) + b"\x1b[0m" + b"end")
assert len(PERIOD) == 48
LINE_A = b"the same line over and over in the file\n"
LINE_B = b"another line, a little longer than the first one is\n"
# Masks the two members of a summary that are the runner's own.
OWN_MEMBERS = re.compile(rb'^  "(arguments|seconds)": .*$', re.M)


def repeating_inputs(site: Any) -> Tuple[bytes, List[bytes]]:
    """Blocks of many counts: singletons (words), two tie groups of lines
    repeated, the escaped bytes of PERIOD in a file listed twice."""
    files = {
        "words.txt": support.text_like_bytes(20000, "results words"),
        "lines.txt": LINE_A * 30 + LINE_B * 7,
        "odd.bin": (support.pseudo_random_bytes(3000, "results head") + PERIOD * 12
                    + support.pseudo_random_bytes(2000, "results tail")),
    }
    for name, data in files.items():
        site.write(name, data)
    order = ["words.txt", "lines.txt", "odd.bin", "odd.bin"]
    return support.make_list(order), [files[name] for name in order]


def no_input(site: Any) -> Tuple[bytes, List[bytes]]:
    """An empty list: no file, no block."""
    return b"", []


def masked(summary: bytes) -> bytes:
    """The summary with the runner's own members (arguments, seconds) masked."""
    return OWN_MEMBERS.sub(lambda m: b'  "%s": masked' % m.group(1), summary)


def assert_same_summary(testcase: unittest.TestCase, dask: bytes, single: bytes,
                        runner_arguments: List[str]) -> None:
    """The same members but arguments and seconds, parsed and as bytes; the
    runner's arguments are its own."""
    merged, alone = json.loads(dask), json.loads(single)
    testcase.assertEqual(merged["arguments"], runner_arguments)
    testcase.assertRegex(dask, rb'\n  "seconds": [0-9]+\.[0-9]{3}\n}\n$')
    for member in ("arguments", "seconds"):
        del merged[member], alone[member]
    testcase.assertEqual(merged, alone)
    support.assert_same(testcase, masked(dask), masked(single), "summary, masked")


def fake_tool(site: Any, name: str, body: str) -> str:
    """An executable script named name in the site's folder, for --tool."""
    path = os.path.join(site.root, name)
    with open(path, "w") as f:
        f.write(body)
    os.chmod(path, 0o755)
    return path


class MergedResults(unittest.TestCase):

    def test_same_results_as_one_run(self) -> None:
        cases = [
            # name, inputs, OutFile, the positional arguments after it,
            # result options (both forms), tasks, top length that cuts a
            # tie group (None: no such check)
            ("counts, memory, filtered at both ends", repeating_inputs, "out", [BUFFER_KB, "Y"],
             ["--summary", "s.json", "--histogram=h.txt", "--top", "60", "--top-file=t.txt",
              "--min-count=2", "--max-count", "25"], "4", 60),
            ("digitless, swap file, uneven groups, every block in the top", repeating_inputs,
             "out", [BUFFER_KB, "z"], ["--summary=s.json", "--histogram", "h.txt",
                                       "--top=1000000", "--top-file", "t.txt",
                                       "--min-count", "3"], "3", None),
            ("summary alone, singletons kept", repeating_inputs, "out", [BUFFER_KB, "Y"],
             ["--summary=s.json", "--max-count=1"], "7", None),
            ("OutFile a device, filtered", repeating_inputs, "/dev/null", [BUFFER_KB, "Y"],
             ["--summary=s.json", "--top=3", "--top-file=t.txt", "--min-count=20"], "5", None),
            ("no block at all", no_input, "out", ["Y"],
             ["--summary=s.json", "--histogram=h.txt", "--top=5", "--top-file=t.txt"], "2",
             None),
        ]
        for name, inputs, out, positional, options, tasks, cut in cases:
            with self.subTest(case=name):
                site = support.Site(self)
                listed, contents = inputs(site)
                site.write("list", listed)
                args = ["list", out] + positional
                single = site.run_single(options + args)
                self.assertEqual(single.exit_code, 0, single.stderr)
                runner_options = WORKERS + ["--tasks", tasks, "--tool", support.BINARY]
                dask = site.run_runner(runner_options + options, args)
                # Exit code, OutFile (filtered), log, the same files, no process.
                support.assert_same_run(self, single, dask, out)
                assert_same_summary(self, dask.read("s.json"), single.read("s.json"),
                                    runner_options + options + args)
                for result in ("h.txt", "t.txt"):
                    if single.read(result) is not None or dask.read(result) is not None:
                        support.assert_same(self, dask.read(result), single.read(result),
                                            result)
                summary = json.loads(single.read("s.json"))
                # The closing line counts the blocks stored, not the lines kept.
                self.assertEqual(support.summary_distinct(dask.stdout), summary["distinct"])
                if cut is not None:
                    self.assert_fixture_shows_faults(contents, summary, single, cut)

    def assert_fixture_shows_faults(self, contents: List[bytes], summary: Dict[str, Any],
                                    single: Any, cut: int) -> None:
        """The inputs do what the case needs, and the tool's files are those
        of the blocks counted directly: the count range leaves lines out at
        both ends, the top list ends inside a tie group and writes escaped
        bytes."""
        counts = support.e2e_support.window_counts(contents)
        spectrum = collections.Counter(counts.values())
        self.assertEqual(single.read("h.txt"),
                         b"".join(b"%d %d\n" % (c, spectrum[c]) for c in sorted(spectrum)))
        ranked = sorted(counts.items(), key=lambda item: (-item[1], item[0]))[:cut]
        top = single.read("t.txt").splitlines()
        self.assertEqual([line.split(b"\t")[:2] for line in top],
                         [[b"%d" % n, key] for key, n in ranked])
        last = ranked[-1][1]
        self.assertGreater(spectrum[last], sum(1 for _, n in ranked if n == last))
        self.assertGreater(len({n for _, n in ranked}), 1)
        self.assertTrue(any(b"\\x00" in line and b"\\\\" in line and b"\\t" in line
                            for line in top))
        self.assertGreater(spectrum[1], 0)
        self.assertGreater(max(spectrum), summary["max_count"])
        self.assertGreater(summary["lines_filtered"], 0)


class FailedRuns(unittest.TestCase):

    def test_failed_run_leaves_no_result_file(self) -> None:
        def missing_input(site: Any) -> bytes:
            site.write("words.txt", support.text_like_bytes(30000, "results missing"))
            return b"words.txt\nsub/missing.bin\n"

        def overflowing_input(site: Any) -> bytes:
            # Random bytes that fill the 1023 KB arena of a middle pass first.
            site.write("a.bin", support.pseudo_random_bytes(146000, "arena-1"))
            return b"a.bin\n"

        def whole_input(site: Any) -> bytes:
            site.write("words.txt", support.text_like_bytes(30000, "results unwritable"))
            return b"words.txt\n"

        all_files = ["--summary=s.json", "--histogram=h.txt", "--top=5", "--top-file=t.txt"]
        cases = [
            # name, inputs, positional after list and out, result options, tasks
            ("an input that cannot be opened", missing_input, [BUFFER_KB, "Y"], all_files, "3"),
            ("arena full in a later task", overflowing_input, ["Y"], all_files, "4"),
            ("a result file that cannot be written", whole_input, [BUFFER_KB, "Y"],
             ["--histogram=h.txt", "--summary=no-folder/s.json"], "2"),
        ]
        for name, inputs, positional, options, tasks in cases:
            with self.subTest(case=name):
                site = support.Site(self)
                site.write("list", inputs(site))
                for stale in ("s.json", "h.txt", "t.txt"):
                    site.write(stale, STALE)
                args = ["list", "out"] + positional
                single = site.run_single(options + args)
                self.assertNotEqual(single.exit_code, 0)
                dask = site.run_runner(WORKERS + ["--tasks", tasks, "--tool", support.BINARY]
                                       + options, args)
                # The same exit code, OutFile, log and files: no result file,
                # the earlier run's removed, nothing half written.
                support.assert_same_run(self, single, dask)
                asked = [option.split("=", 1)[1] for option in options
                         if option.startswith(("--summary=", "--histogram=", "--top-file="))]
                for stale in ("s.json", "h.txt", "t.txt"):
                    self.assertEqual(dask.read(stale), None if stale in asked else STALE, stale)
                self.assertEqual([n for n in os.listdir(site.dask) if ".partial-" in n], [])
                self.assertTrue(single.stderr.startswith(b"quillfinch: "), single.stderr)
                self.assertIn(single.stderr[len(b"quillfinch: "):].splitlines()[0],
                              dask.stderr)

    def test_interrupted_run_leaves_no_result_file(self) -> None:
        site = support.Site(self)
        listed, _ = repeating_inputs(site)
        site.write("list", listed)
        for stale in ("s.json", "h.txt", "t.txt"):
            site.write(stale, STALE)
        marks = os.path.join(site.root, "marks")
        os.mkdir(marks)
        # The task of passes 9-16 says it has begun and waits to be ended;
        # the others run the tool.
        slow = fake_tool(site, "quillfinch-slow-task", (
            "#!/usr/bin/python3\n"
            "import os, sys, time\n"
            "if '--passes=9-16' in sys.argv:\n"
            "    open(os.path.join(%r, 'begun'), 'w').close()\n"
            "    time.sleep(%d)\n"
            "    sys.exit(1)\n"
            "os.execv(%r, [%r] + sys.argv[1:])\n"
            % (marks, support.RUN_TIMEOUT, support.BINARY, support.BINARY)))
        command = [sys.executable, support.RUNNER] + WORKERS + [
            "--tasks", "4", "--tool", slow, "--summary=s.json", "--histogram=h.txt",
            "--top=5", "--top-file=t.txt", "list", "out", BUFFER_KB, "Y"]
        runner = subprocess.Popen(command, cwd=site.dask, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  start_new_session=True)
        try:
            deadline = time.monotonic() + MARK_TIMEOUT
            while not os.path.exists(os.path.join(marks, "begun")):
                self.assertIsNone(runner.poll(), "the runner ended before the slow task began")
                self.assertLess(time.monotonic(), deadline, "the slow task did not begin")
                time.sleep(0.1)
            runner.send_signal(signal.SIGTERM)
            stdout, stderr = runner.communicate(timeout=support.RUN_TIMEOUT)
            deadline = time.monotonic() + support.LEFTOVER_TIMEOUT
            while support.group_members(runner.pid) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(support.group_members(runner.pid), [], "processes left")
        finally:
            try:
                os.killpg(runner.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            runner.communicate()
        self.assertEqual(runner.returncode, 128 + signal.SIGTERM, stderr)
        self.assertIn(b"interrupted", stderr)
        self.assertEqual(sorted(os.listdir(site.dask)),
                         ["Quillfinch.LOG", "lines.txt", "list", "odd.bin", "out", "words.txt"])


class Refusals(unittest.TestCase):

    def test_wrong_options_refused_before_anything_is_touched(self) -> None:
        tool = ["--tool", support.BINARY]
        old_tool = (
            "#!/bin/sh\n"
            "[ \"$1\" = --version ] && { echo 'quillfinch 2.0.0'; exit 0; }\n"
            "echo \"quillfinch: unknown option '$1' (see --help)\" >&2\n"
            "exit 1\n")
        cases = [
            # name, options before the positional arguments (site -> list),
            # words of the message
            ("--top without --top-file", lambda s: ["--top=5"], "--top needs --top-file"),
            ("--top-file without --top", lambda s: ["--top-file", "t.txt"],
             "--top-file needs --top"),
            ("--top 0", lambda s: ["--top", "0", "--top-file=t.txt"], "--top needs a whole"),
            ("--top over the limit", lambda s: ["--top=1000001", "--top-file=t.txt"],
             "from 1 to 1000000"),
            ("--top not a number", lambda s: ["--top=many", "--top-file=t.txt"], "'many'"),
            ("--min-count 0", lambda s: ["--min-count=0"], "--min-count needs a whole"),
            ("--max-count over the limit", lambda s: ["--max-count", "10000000"],
             "from 1 to 9999999"),
            ("--min-count above --max-count", lambda s: ["--min-count=5", "--max-count=4"],
             "--min-count (5) is greater than --max-count (4)"),
            ("empty file name", lambda s: ["--summary="], "--summary needs a file name"),
            ("file name missing", lambda s: ["--histogram"], "--histogram needs a value"),
            ("summary is OutFile", lambda s: ["--summary=out"],
             "the file of --summary is OutFile"),
            ("histogram is InFile, by another name", lambda s: ["--histogram=./list"],
             "the file of --histogram is InFile"),
            ("top file is the log", lambda s: ["--top=1", "--top-file", "Quillfinch.LOG"],
             "the file of --top-file is the log"),
            ("two options, one file", lambda s: ["--summary=r.txt", "--histogram=r.txt"],
             "the file of --histogram is the file of --summary"),
            ("a tool without the options",
             lambda s: ["--tool", fake_tool(s, "old-quillfinch", old_tool), "--summary=s.json"],
             "does not take --summary"),
        ]
        for name, options, words in cases:
            with self.subTest(case=name):
                site = support.Site(self)
                site.write("list", b"words.txt\n")
                site.write("words.txt", support.text_like_bytes(5000, "results refused"))
                site.write("out", b"older output\n")
                for stale in ("s.json", "h.txt", "t.txt"):
                    site.write(stale, STALE)
                before = sorted(os.listdir(site.dask))
                arguments = options(site)
                # The option whose value is missing ends the command line.
                positional = [] if name == "file name missing" else POSITIONAL
                outcome = site.run_runner(WORKERS + tool + arguments, positional)
                self.assertEqual(outcome.exit_code, 2, outcome.stderr)
                self.assertTrue(outcome.stderr.startswith(b"quillfinch_dask: "), outcome.stderr)
                self.assertIn(words, outcome.stderr.decode())
                self.assertEqual(outcome.read("out"), b"older output\n")
                self.assertEqual(outcome.read(support.LOG_NAME), support.EARLIER_LOG)
                for stale in ("s.json", "h.txt", "t.txt"):
                    self.assertEqual(outcome.read(stale), STALE)
                self.assertEqual(sorted(os.listdir(site.dask)), before)
                support.assert_no_leftover(self, outcome)

    def test_runs_from_anywhere_and_by_a_link(self) -> None:
        # The merge module is found beside the runner, not in the working
        # directory or on the interpreter's path.
        with tempfile.TemporaryDirectory(prefix="quillfinch-cluster-link-") as folder:
            link = os.path.join(folder, "quillfinch_dask.py")
            os.symlink(support.RUNNER, link)
            env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
            for runner in (support.RUNNER, link):
                with self.subTest(runner=runner):
                    help_run = subprocess.run([sys.executable, runner, "--help"], cwd=folder,
                                              env=env, stdin=subprocess.DEVNULL,
                                              capture_output=True, timeout=support.RUN_TIMEOUT)
                    self.assertEqual(help_run.returncode, 0, help_run.stderr)
                    self.assertIn(b"--top-file", help_run.stdout)


if __name__ == "__main__":
    unittest.main()
