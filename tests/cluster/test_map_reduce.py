"""The runner's map-reduce mode (--map-reduce) against one run of the tool:
OutFile, the log, the exit code and the tool's failure lines the same in
every TreeMethod, for reduces of whole passes and of slot ranges, with
the input cut into shards at awkward offsets; a worker killed in the
middle of a map and of a reduce; an input changed between two tasks; a
full arena, also with result files asked for (none left, as by the tool);
the parts left with --output-parts; the result files merged
from the reduces' as one run's; the options the mode refuses. And the plan of shards and units itself, case by case."""

import os
import re
import unittest

import cluster_support as support
from test_results import assert_same_summary
from quillfinch_dask.shards import (MAX_SHARD_BYTES, WINDOW_REACH, default_map_tasks,
                                    default_reduce_tasks, plan_shards, reduce_tasks)

INPUT_BYTES = 2 * 7919 + 100003 + 15 + 61001   # the list's entries below
BUFFER_KB = "3000"
SMALL_BUFFER_KB = "1185"     # passes 1-13 of the inputs below fit in it, pass 14 does not


def inputs(site):
    """A large file listed between small ones, of sizes that put the cuts
    at odd places, a file under one block and a file listed twice."""
    site.write("words.txt", support.text_like_bytes(100003, "mr-words"))
    site.write("noise.bin", support.pseudo_random_bytes(61001, "mr-noise"))
    site.write("small.txt", support.text_like_bytes(7919, "mr-small"))
    site.write("tiny", b"under one block")
    site.write("list", support.make_list(["small.txt", "words.txt", "tiny", "noise.bin",
                                          "small.txt"]))


def runner_options(workers, *options):
    return ["--local-workers", str(workers), "--tool", support.BINARY, "--map-reduce"] \
        + list(options)


class SameAsOneRun(unittest.TestCase):

    CASES = [
        # (TreeMethod, runner options, tool options)
        ("Y", ["--reduce-tasks=4", "--map-tasks=7"], []),
        ("y", ["--reduce-tasks=32", "--map-tasks=3"], []),
        ("Z", ["--reduce-tasks=64", "--map-tasks=5"], []),
        ("Y", ["--reduce-tasks=40", "--map-tasks=11"], ["--files-per-block", "--min-count=2"]),
        ("Z", ["--reduce-tasks=5"], ["--buffer-size=auto"]),
    ]

    def test_outfile_and_log_as_one_run(self):
        for method, options, tool_options in self.CASES:
            with self.subTest(method=method, options=options, tool=tool_options):
                site = support.Site(self)
                inputs(site)
                buffer = [] if tool_options[-1:] == ["--buffer-size=auto"] else [BUFFER_KB]
                args = ["list", "out"] + buffer + [method]
                single = site.run_single(tool_options + args)
                self.assertEqual(single.exit_code, 0, single.stderr)
                dask = site.run_runner(runner_options(4, *options), tool_options + args)
                support.assert_same_run(self, single, dask)
                self.assertRegex(dask.stderr.decode(),
                                 r"^quillfinch_dask: map-reduce traffic: input %s bytes, "
                                 r"read [0-9,]+ \(1\.0[0-9]{2} times\); run files "
                                 % format(INPUT_BYTES, ","))

    ANSWER_CASES = [
        # (TreeMethod, runner options, the tool's options: the answers' and others)
        ("Y", ["--reduce-tasks=4", "--map-tasks=7"],
         ["--summary=s.json", "--histogram=h.txt", "--top=30", "--top-file=t.txt"]),
        ("Z", ["--reduce-tasks=64", "--map-tasks=5"],
         ["--summary=s.json", "--histogram=h.txt", "--top=30", "--top-file=t.txt",
          "--min-count=2"]),
        ("Y", ["--reduce-tasks=4", "--map-tasks=3"],
         ["--files-per-block", "--summary=s.json", "--histogram=h.txt",
          "--files-histogram=f.txt", "--top=30", "--top-file=t.txt", "--top-by=files"]),
        ("Z", ["--reduce-tasks=64", "--map-tasks=11"],
         ["--files-per-block", "--summary=s.json", "--histogram=h.txt",
          "--files-histogram=f.txt", "--top=30", "--top-file=t.txt", "--top-by=files",
          "--min-files=2"]),
    ]

    def test_result_files_as_one_run(self):
        # The reduces' answers merged: the summary's members but arguments
        # and seconds (64 reduces cut every pass in two), the other files
        # byte for byte.
        for method, options, tool_options in self.ANSWER_CASES:
            with self.subTest(method=method, options=options, tool=tool_options):
                site = support.Site(self)
                inputs(site)
                args = ["list", "out", BUFFER_KB, method]
                single = site.run_single(tool_options + args)
                self.assertEqual(single.exit_code, 0, single.stderr)
                runner = runner_options(4, *options)
                dask = site.run_runner(runner, tool_options + args)
                support.assert_same_run(self, single, dask)
                assert_same_summary(self, dask.read("s.json"), single.read("s.json"),
                                    runner + tool_options + args)
                for name in ("h.txt", "t.txt", "f.txt"):
                    if "=" + name in " ".join(tool_options):
                        self.assertTrue(single.read(name), name)
                        support.assert_same(self, dask.read(name), single.read(name), name)

    def test_full_arena_ends_as_one_run(self):
        # Whole passes, and slot ranges whose arenas each hold their units
        # but not, all together, the pass: both end at the pass one run
        # fails in, with its lines, exit code, OutFile and log.
        for options in (["--reduce-tasks=3"], ["--reduce-tasks=64"]):
            with self.subTest(options=options):
                site = support.Site(self)
                inputs(site)
                args = ["list", "out", SMALL_BUFFER_KB, "Y"]
                single = site.run_single(args)
                self.assertEqual(single.exit_code, 1)
                dask = site.run_runner(runner_options(4, *options), args)
                support.assert_same_run(self, single, dask)
                self.assertEqual(dask.stderr, single.stderr)
                self.assertTrue(dask.stdout.endswith(support.failure_lines(single.stdout)))

    FAILING_ANSWER_CASES = [
        # (runner options, the tool's options: the answers' and others)
        (["--reduce-tasks=3"],
         ["--summary=s.json", "--histogram=h.txt", "--top=30", "--top-file=t.txt"]),
        (["--reduce-tasks=64"],
         ["--files-per-block", "--summary=s.json", "--histogram=h.txt",
          "--files-histogram=f.txt", "--top=30", "--top-file=t.txt"]),
    ]
    ANSWER_NAMES = ("s.json", "h.txt", "t.txt", "f.txt")

    def test_full_arena_leaves_no_result_files(self):
        # A reduce whose pass fills the arena, asked for result files: the
        # run ends as one run ends, and as the tool, leaves none of them,
        # those of an earlier run under the same names removed.
        for options, tool_options in self.FAILING_ANSWER_CASES:
            with self.subTest(options=options, tool=tool_options):
                site = support.Site(self)
                inputs(site)
                for name in self.ANSWER_NAMES:
                    site.write(name, b"an earlier run's answer\n")
                args = tool_options + ["list", "out", SMALL_BUFFER_KB, "Y"]
                single = site.run_single(args)
                self.assertEqual(single.exit_code, 1, single.stderr)
                dask = site.run_runner(runner_options(4, *options), args)
                support.assert_same_run(self, single, dask)
                self.assertEqual(dask.stderr, single.stderr)
                self.assertTrue(dask.stdout.endswith(support.failure_lines(single.stdout)))
                asked = [name for name in self.ANSWER_NAMES
                         if any(option.endswith("=" + name) for option in tool_options)]
                for name in self.ANSWER_NAMES:
                    self.assertEqual(single.read(name) is None, name in asked, name)
                    self.assertEqual(dask.read(name), single.read(name), name)

    def test_parts_left_in_a_folder(self):
        # 64 reduces on 8 workers: the parts, in name order, are OutFile;
        # OutFile itself is left empty and the log is the run's.
        site = support.Site(self)
        inputs(site)
        args = ["list", "out", BUFFER_KB, "Y"]
        single = site.run_single(args)
        parts = os.path.join(site.root, "parts")
        dask = site.run_runner(runner_options(8, "--reduce-tasks=64", "--output-parts", parts),
                               args)
        self.assertEqual(dask.exit_code, 0, dask.stderr)
        names = sorted(os.listdir(parts))
        self.assertEqual(names, ["part-%05d" % n for n in range(64)])
        joined = b"".join(open(os.path.join(parts, name), "rb").read() for name in names)
        support.assert_same(self, joined, single.read("out"), "the parts joined")
        self.assertEqual(dask.read("out"), b"")
        support.assert_same(self, dask.read(support.LOG_NAME), single.read(support.LOG_NAME),
                            "Quillfinch.LOG")
        support.assert_no_leftover(self, dask)


# A --tool in front of the real binary. On the first attempt of the task
# it is told of, it does part of the task's work into the task's
# temporary file (a map: half a run file of other bytes; a reduce: its
# first unit only), or changes an input, then goes on or kills its worker.
WRAPPER = r'''#!/usr/bin/python3
import ctypes, os, signal, subprocess, sys, time
REAL, MARKS, WHAT, TARGET = %(real)r, %(marks)r, %(what)r, %(target)r
args = sys.argv[1:]
option = next((a for a in args if a.startswith(("--map=", "--units="))), "")
kind = "map" if option.startswith("--map=") else "reduce" if option else "passes"
name = os.path.basename(option.split("=", 1)[1]).split(".")[0] if kind == "map" else option
hit = (WHAT.startswith("kill") and name == WHAT.split(" ", 1)[1]) or \
      (WHAT.startswith("change") and kind == WHAT.split(" ", 1)[1])
if hit:
    try:
        os.close(os.open(os.path.join(MARKS, "hit"), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        hit = False
if hit and WHAT.startswith("change"):
    st = os.stat(TARGET)
    data = open(TARGET, "rb").read()
    with open(TARGET, "r+b") as f:
        f.write(bytes(reversed(data)))
    os.utime(TARGET, ns=(st.st_atime_ns, st.st_mtime_ns + 10 ** 9))
elif hit:
    if kind == "map":
        with open(option.split("=", 1)[1], "wb") as f:
            f.write(b"QFMAPRUN" + b"\xff" * 5000)
    else:
        first = option.split("=", 1)[1].split("-")[0]
        subprocess.call([REAL] + ["--units=%%s-%%s" %% (first, first) if a == option else a
                                  for a in args], stdout=subprocess.DEVNULL)
    with open(os.path.join(MARKS, "journal"), "a") as journal:
        journal.write("killed %%s\n" %% name)
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    os.kill(os.getppid(), signal.SIGKILL)
    time.sleep(60)
    sys.exit(1)
os.execv(REAL, [REAL] + args)
'''


def wrapper(site, what, target=""):
    marks = os.path.join(site.root, "marks")
    os.makedirs(marks, exist_ok=True)
    path = os.path.join(site.root, "quillfinch-wrapped")
    with open(path, "w") as f:
        f.write(WRAPPER % {"real": support.BINARY, "marks": marks, "what": what,
                           "target": target})
    os.chmod(path, 0o755)
    return path, marks


class Faults(unittest.TestCase):

    def test_worker_killed_during_a_task(self):
        # The task is run again elsewhere; its partial file is never taken.
        for what, options in (("kill run-01", ["--map-tasks=4", "--reduce-tasks=8"]),
                              ("kill --units=8-11", ["--map-tasks=3", "--reduce-tasks=8"]),
                              ("kill --units=40-40", ["--map-tasks=2", "--reduce-tasks=64"])):
            with self.subTest(what):
                site = support.Site(self)
                inputs(site)
                tool, marks = wrapper(site, what)
                args = ["list", "out", BUFFER_KB, "Y"]
                single = site.run_single(args)
                dask = site.run_runner(["--local-workers", "3", "--tool", tool,
                                        "--map-reduce"] + options, args)
                support.assert_same_run(self, single, dask)
                with open(os.path.join(marks, "journal")) as f:
                    self.assertEqual(f.read(), "killed %s\n" % what.split(" ", 1)[1])

    def test_input_changed_between_two_tasks(self):
        # On one worker the tasks run in turn: a file changed at the start
        # of the first map, or of the first reduce, is found by the task
        # that reads it so; the run ends as the tool ends it, with no pass
        # in OutFile and the log as it was.
        for when in ("map", "reduce"):
            with self.subTest(changed_at=when):
                site = support.Site(self)
                inputs(site)
                target = os.path.join(site.dask, "noise.bin")
                tool, marks = wrapper(site, "change " + when, target)
                dask = site.run_runner(["--local-workers", "1", "--tool", tool, "--map-reduce",
                                        "--map-tasks=3", "--reduce-tasks=4"],
                                       ["list", "out", BUFFER_KB, "Y"])
                self.assertEqual(dask.exit_code, 1, dask.stderr)
                self.assertTrue(dask.stdout.endswith(
                    b"\nQuillfinch: Failure! File noise.bin changed during the run\n"))
                self.assertTrue(dask.stderr.endswith(
                    b"quillfinch: noise.bin: changed during the run\n"))
                self.assertEqual(dask.read("out"), b"")
                self.assertEqual(dask.read(support.LOG_NAME), support.EARLIER_LOG)
                support.assert_no_leftover(self, dask)

    def test_refused_options(self):
        site = support.Site(self)
        inputs(site)
        for options, words in (
                (["--map-reduce", "--tasks=4"], "--tasks is for the default mode"),
                (["--reduce-tasks=4"], "--reduce-tasks needs --map-reduce"),
                (["--map-reduce", "--reduce-tasks=2049"], "--reduce-tasks needs a whole")):
            with self.subTest(options=options):
                site.write("out", b"kept")
                dask = site.run_runner(["--local-workers", "1"] + options,
                                       ["list", "out", BUFFER_KB, "Y"])
                self.assertEqual(dask.exit_code, 2)
                self.assertIn(words, dask.stderr.decode())
                self.assertEqual(dask.read("out"), b"kept")


class Plan(unittest.TestCase):
    """The shards cover the list from its start to its end, every byte of
    a ranged file once, with no sliver; the units go to the reduce tasks
    in order, each task within one pass when passes are cut."""

    SIZES = [
        ([100, 200, 300], 2),
        ([10] * 10, 3),
        ([1000], 4),
        ([5, 1000, 5, 5], 3),
        ([0, 0, 7], 2),
        ([100003, 61001, 7919, 15], 7),
        ([48, 47, 1, 5000, 3, 999999], 13),
    ]

    def test_shards_follow_each_other(self):
        for sizes, count in self.SIZES:
            with self.subTest(sizes=sizes, count=count):
                shards = plan_shards(sizes, count)
                share = sum(sizes) / count
                entry, offset = 0, 0
                for shard in shards:
                    self.assertEqual((shard.first, shard.start or 0), (entry, offset),
                                     shard.text())
                    if shard.start is None:
                        entry, offset = shard.last + 1, 0
                    else:
                        assert shard.end is not None
                        self.assertGreaterEqual(shard.end - shard.start, share / 2 - 1)
                        entry, offset = ((entry + 1, 0) if shard.end == sizes[entry]
                                         else (entry, shard.end))
                        self.assertEqual(shard.bytes_read(sizes), shard.end - shard.start
                                         + min(WINDOW_REACH, shard.start))
                self.assertEqual((entry, offset), (len(sizes), 0))
                self.assertLessEqual(len(shards), count + 2)
                self.assertTrue(re.fullmatch(r"[0-9]+(-[0-9]+|:[0-9]+-[0-9]+)?",
                                             shards[0].text()))

    def test_units_shared_in_order(self):
        for count in (1, 4, 5, 32, 33, 48, 64, 100, 2048):
            with self.subTest(reduce_tasks=count):
                tasks = reduce_tasks(count)
                self.assertEqual(len(tasks), count)
                split = tasks[0].split
                self.assertEqual([t.first for t in tasks],
                                 [0] + [t.last + 1 for t in tasks[:-1]])
                self.assertEqual(tasks[-1].last, 32 * split - 1)
                completed = [p for t in tasks for p in t.completes()]
                self.assertEqual(completed, list(range(1, 33)))
                if split > 1:
                    self.assertTrue(all(len(t.passes()) == 1 for t in tasks))

    def test_default_shards_stay_within_a_map_memory(self):
        # A large input on few workers: the shards still hold at most about
        # MAX_SHARD_BYTES each, whole files or ranges of a large one.
        gib = 1 << 30
        cases = [
            ([10 * gib], 4),
            ([3 * gib, 1000, 5 * gib, 7], 1),
            ([MAX_SHARD_BYTES // 3] * 500, 2),
            ([100 << 20] * 40, 100),
        ]
        for sizes, workers in cases:
            with self.subTest(sizes=len(sizes), workers=workers):
                count = default_map_tasks(workers, sum(sizes))
                self.assertGreaterEqual(count, 4 * workers)
                shards = plan_shards(sizes, count)
                largest = max(shard.bytes_read(sizes) for shard in shards)
                self.assertLessEqual(largest, MAX_SHARD_BYTES * 3 // 2)

    def test_default_reduces_give_every_worker_a_task(self):
        for workers, expected, split in ((1, 2, 1), (4, 8, 1), (16, 32, 1), (17, 32, 1),
                                         (33, 64, 2), (100, 128, 4), (5000, 2048, 64)):
            with self.subTest(workers=workers):
                count = default_reduce_tasks(workers)
                self.assertEqual(count, expected)
                self.assertEqual(reduce_tasks(count)[0].split, split)


if __name__ == "__main__":
    unittest.main()
