"""The scratch folder named after the run: a rerun after the runner was
killed outright takes up OutFile, the log and the whole parts the earlier
run left and runs only the missing tasks, leaving what one uninterrupted
run leaves; the task of a runner killed outright stops, on workers that
outlive it; scratch folders of other runs are named, kept, and removed
with --clean, but for one that a run still holds."""

import fcntl
import glob
import json
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

import distributed

import cluster_support as support
import test_local_cluster
from quillfinch_dask.formats import COUNT_LIMIT
from quillfinch_dask.scratch import LEASE_SECONDS
from quillfinch_dask.shards import MAPS_PER_WORKER
from quillfinch_dask.shards import reduce_tasks

BUFFER_KB = "3000"
MARK_TIMEOUT = 120        # seconds for a run to reach the point a test waits for
POLL_SECONDS = 0.1
# The lease's bound and the time for the tool to be killed.
STOP_TIMEOUT = LEASE_SECONDS + support.LEFTOVER_TIMEOUT

# A --tool in front of the real binary that notes every task it runs in
# JOURNAL (a group of passes as "N-M", a map as "shard=S", a reduce as
# "units=A-B", the runner's forming of a pass's log as "pass-log"); the
# first attempt of the task of HELD writes its pid to PID and then only
# waits, so that the run stays short of that part (the pass's log, until
# the runner that started it is gone). The first map to start once the
# file CHANGE names a file changes that file. A reduce takes REDUCE_SECONDS at
# least: Dask moves a task queued behind the held one to an idle worker
# only when the tasks it has seen take long enough to be worth it.
PASS_LOG = "pass-log"
REDUCE_SECONDS = 0.3
WRAPPER = r'''#!/usr/bin/python3
import os, sys, time
REAL, MARKS, HELD, WAIT = %(real)r, %(marks)r, %(held)r, %(wait)d
args = sys.argv[1:]
passes = next((a.split("=", 1)[1] for a in args if a.startswith("--passes=")), None)
passes = next((a[2:] for a in args if a.startswith(("--shard=", "--units="))), passes)
if any(a.startswith("--pass-log=") for a in args):
    passes = "%(pass_log)s"
if passes is not None:
    with open(os.path.join(MARKS, "journal"), "a") as journal:
        journal.write(passes + "\n")
change = os.path.join(MARKS, "change")
if passes is not None and passes.startswith("shard="):
    try:
        os.rename(change, change + ".done")
        with open(change + ".done") as named, open(named.read(), "ab") as target:
            target.write(b"changed since the run began\n")
    except FileNotFoundError:
        pass
if passes == HELD:
    try:
        os.close(os.open(os.path.join(MARKS, "held"), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        first = True
    except FileExistsError:
        first = False
    if first:
        with open(os.path.join(MARKS, "pid.tmp"), "w") as mark:
            mark.write(str(os.getpid()))
        os.rename(os.path.join(MARKS, "pid.tmp"), os.path.join(MARKS, "pid"))
        parent, deadline = os.getppid(), time.monotonic() + WAIT
        while time.monotonic() < deadline and (passes != "%(pass_log)s"
                                               or os.getppid() == parent):
            time.sleep(0.1)
        sys.exit(1)
if passes is not None and passes.startswith("units="):
    time.sleep(%(reduce_seconds)r)
os.execv(REAL, [REAL] + args)
'''


def make_wrapper(site, held):
    marks = os.path.join(site.root, "marks")
    os.mkdir(marks)
    wrapper = os.path.join(site.root, "quillfinch-holding-a-task")
    with open(wrapper, "w") as f:
        f.write(WRAPPER % {"real": support.BINARY, "marks": marks, "held": held,
                           "wait": support.RUN_TIMEOUT, "pass_log": PASS_LOG,
                           "reduce_seconds": REDUCE_SECONDS})
    os.chmod(wrapper, 0o755)
    return wrapper, marks


def write_inputs(site):
    site.write("words.txt", support.text_like_bytes(60000, "resume"))
    site.write("noise.bin", support.pseudo_random_bytes(30000, "resume"))
    site.write("list", support.make_list(["words.txt", "noise.bin"]))


def journal_lines(marks):
    with open(os.path.join(marks, "journal")) as f:
        return f.read().splitlines()


def wait_for(testcase, condition, what, process=None, seconds=MARK_TIMEOUT):
    """Waits until condition() is true, within seconds; fails naming what
    otherwise, or when process ends first."""
    deadline = time.monotonic() + seconds
    while not condition():
        if process is not None:
            testcase.assertIsNone(process.poll(), "the runner ended before %s" % what)
        testcase.assertLess(time.monotonic(), deadline, "%s did not happen" % what)
        time.sleep(POLL_SECONDS)


def scratch_folders(folder):
    return sorted(glob.glob(os.path.join(folder, ".quillfinch-parts-*")))


def journal_parts(scratch):
    try:
        with open(os.path.join(scratch, "journal")) as f:
            return json.load(f).get("parts")
    except (OSError, ValueError):
        return None


def process_gone(pid):
    return not os.path.exists("/proc/%d" % pid)


def start_runner(testcase, command, cwd):
    runner = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)

    def end():
        try:
            os.killpg(runner.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        runner.wait()
    testcase.addCleanup(end)
    return runner


def folder_bytes(folder):
    """Every file of folder (not in its subfolders), by name, with its bytes."""
    found = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                found[name] = f.read()
    return found


def closed_port():
    """A loopback port that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def grow_outfile(site):
    """OutFile written to after the runner died: the rerun cannot take it up."""
    with open(os.path.join(site.dask, "out"), "ab") as f:
        f.write(b"written since\n")


# (case, done between the kill and the rerun, parts reused, tasks run again)
RERUNS = [
    ("OutFile as the killed run left it", None, 7, ["17-20"]),
    ("OutFile written to since", grow_outfile, 3, ["1-4", "5-8", "9-12", "13-16", "17-20"]),
]


def kill_runner(case, runner, pid_file):
    """Kills the runner outright, then waits for the task it held (whose
    tool wrote its process id to pid_file) and the rest of its processes
    to end."""
    os.kill(runner.pid, signal.SIGKILL)
    runner.wait()
    with open(pid_file) as f:
        held_pid = int(f.read())
    wait_for(case, lambda: process_gone(held_pid), "the end of the held task",
             seconds=STOP_TIMEOUT)
    wait_for(case, lambda: not support.group_members(runner.pid),
             "the end of the killed run's processes", seconds=STOP_TIMEOUT)


class Resume(unittest.TestCase):

    def test_rerun_after_the_runner_was_killed_takes_up_the_whole_parts(self):
        for case, between, reused, ran in RERUNS:
            with self.subTest(case):
                self.kill_and_rerun(between, reused, ran)

    def kill_and_rerun(self, between, reused, ran):
        site = support.Site(self)
        write_inputs(site)
        args = ["list", "out", BUFFER_KB, "Y"]
        single = site.run_single(args)
        self.assertEqual(single.exit_code, 0, single.stderr)
        # Tasks 1-4 are appended, the task of 17-20 is held, 5-7 are whole.
        wrapper, marks = make_wrapper(site, "17-20")
        options = ["--local-workers", "2", "--tasks", "8", "--tool", wrapper]
        runner = start_runner(self, [sys.executable, support.RUNNER] + options + args,
                              site.dask)
        pid_file = os.path.join(marks, "pid")
        wait_for(self, lambda: os.path.exists(pid_file), "the held task's start", runner)
        wait_for(self, lambda: len(scratch_folders(site.dask)) == 1, "the scratch folder",
                 runner)
        scratch = scratch_folders(site.dask)[0]
        wait_for(self, lambda: journal_parts(scratch) == 4
                 and all(os.path.exists(os.path.join(scratch, "part-%02d" % i))
                         for i in (5, 6, 7)), "the parts before and after the held one",
                 runner)
        kill_runner(self, runner, pid_file)
        self.assertFalse(os.path.exists(os.path.join(scratch, "part-04")))
        ran_before = len(journal_lines(marks))
        if between is not None:
            between(site)

        # A rerun whose cluster fails its checks takes nothing up and
        # leaves OutFile, the log and the scratch folder as they were.
        left = folder_bytes(site.dask)
        held = folder_bytes(scratch)
        address = "tcp://127.0.0.1:%d" % closed_port()
        failed = site.run_runner(["--scheduler", address] + options[2:], args)
        self.assertEqual(failed.exit_code, 3, failed.stderr)
        self.assertEqual(failed.stderr.decode().splitlines()[-1],
                         "quillfinch_dask: out is left as it was")
        self.assertEqual(folder_bytes(site.dask), left)
        self.assertEqual(scratch_folders(site.dask), [scratch])
        self.assertEqual(folder_bytes(scratch), held)

        dask = site.run_runner(options, args)
        self.assertIn(b"reused %d of 8 parts from an earlier run\n" % reused, dask.stderr)
        self.assertEqual(sorted(journal_lines(marks)[ran_before:]), sorted(ran))
        support.assert_same_run(self, single, dask)


MR_WORKERS = 2                 # the map-reduce run killed: the maps by default
MR_MAPS = MAPS_PER_WORKER * MR_WORKERS
MR_REDUCES = 4                 # whole passes a reduce
MR_SPLIT_REDUCES = 64          # two slot ranges a pass, a reduce each
MR_HELD = 2                    # the reduce held: 0 and 1 appended, the later whole


def units(count):
    """The journal's names of the reduces of a run of count of them."""
    return ["units=" + task.units_text() for task in reduce_tasks(count)]


def remove_run_file(site, scratch):
    """A run file gone since: its map runs again, before the reduces."""
    os.unlink(os.path.join(scratch, "run-01"))


def unrenamed_part(site, scratch):
    """A reduce part back under a temporary name, as a task killed while
    writing it leaves it, its record still there: it is not taken up."""
    os.rename(os.path.join(scratch, "part-03"), os.path.join(scratch, "part-03.0a1b.tmp"))


def record_gone(site, scratch):
    """A reduce part in place without its record: it is not taken up."""
    os.unlink(os.path.join(scratch, "part-03.record"))


def appended_record_gone(site, scratch):
    """The record of a reduce OutFile holds gone: OutFile is not taken up."""
    os.unlink(os.path.join(scratch, "part-00.record"))


def outfile_grown(site, scratch):
    grow_outfile(site)


# (case, reduce tasks, the task held (None: reduce MR_HELD, PASS_LOG: the
# first pass's log, formed once its first unit is appended), done between
# the kill and the rerun, the rerun's workers, run files and reduce parts
# reused (None: nothing taken up; the parts OutFile holds count as
# reused), maps run again, reduces run again)
MR_RERUNS = [
    ("the folder as the killed run left it", MR_REDUCES, None, None, MR_WORKERS,
     (MR_MAPS, 3), 0, [2]),
    ("slot ranges", MR_SPLIT_REDUCES, None, None, MR_WORKERS,
     (MR_MAPS, MR_SPLIT_REDUCES - 1), 0, [2]),
    # OutFile holds the first unit of pass 1 when the runner dies: the
    # pass's log needs the stats of both, and OutFile is taken up to the
    # end of the last whole pass only.
    ("a pass cut short", MR_SPLIT_REDUCES, PASS_LOG, None, MR_WORKERS,
     (MR_MAPS, MR_SPLIT_REDUCES - 1), 0, [0]),
    ("a run file gone", MR_REDUCES, None, remove_run_file, MR_WORKERS, (MR_MAPS - 1, 3), 1,
     [2]),
    ("a part under its temporary name", MR_REDUCES, None, unrenamed_part, MR_WORKERS,
     (MR_MAPS, 2), 0, [2, 3]),
    ("a part without its record", MR_REDUCES, None, record_gone, MR_WORKERS, (MR_MAPS, 2), 0,
     [2, 3]),
    # OutFile not taken up: emptied, the log cut back, the whole parts
    # after it taken up still.
    ("a part in OutFile without its record", MR_REDUCES, None, appended_record_gone,
     MR_WORKERS, (MR_MAPS, 1), 0, [0, 1, 2]),
    ("OutFile written to since", MR_REDUCES, None, outfile_grown, MR_WORKERS, (MR_MAPS, 1),
     0, [0, 1, 2]),
    # Fewer workers, fewer maps by default: the files are of another plan.
    ("another plan", MR_REDUCES, None, None, 1, None, MAPS_PER_WORKER, [0, 1, 2, 3]),
]


class MapReduceResume(unittest.TestCase):
    """--map-reduce takes up OutFile and the log as far as the journal says
    the reduces' parts were put together, and the whole run files and
    reduce parts of a killed run, runs only the missing tasks and leaves
    what one uninterrupted run leaves."""

    def test_rerun_after_the_runner_was_killed_takes_up_the_whole_files(self):
        for case, count, held, between, workers, reused, maps, reduces in MR_RERUNS:
            with self.subTest(case):
                self.kill_and_rerun(count, held, between, workers, reused, maps, reduces)

    def test_file_changed_in_a_rerun_ends_it_after_the_passes_taken_up(self):
        # The rerun runs the map of a run file gone again, which finds an
        # input changed: the run ends at the pass after those OutFile
        # holds, which stay, as a change ends pass-split's run.
        site = support.Site(self)
        single, dask = self.kill_and_rerun(MR_REDUCES, None, remove_run_file, MR_WORKERS,
                                           (MR_MAPS - 1, 3), 1, [], site=site,
                                           changed=os.path.join(site.dask, "words.txt"))
        self.assertEqual(dask.exit_code, 1, dask.stderr)
        passes = sum(len(task.completes()) for task in reduce_tasks(MR_REDUCES)[:MR_HELD])
        self.assertRegex(dask.stdout.decode(), r"(?m)^quillfinch_dask: pass %d failed \(task of "
                         r"map 1 \(shard [^)]*\) on [^,]*, file words.txt changed\); out holds "
                         r"passes 1-%d$" % (passes + 1, passes))
        self.assertTrue(dask.stdout.endswith(
            b"\nQuillfinch: Failure! File words.txt changed during the run\n"))
        self.assertTrue(dask.stderr.endswith(b"quillfinch: words.txt: changed during the run\n"))
        out, log = dask.read("out"), dask.read(support.LOG_NAME)
        self.assertTrue(out and single.read("out").startswith(out))
        self.assertTrue(single.read(support.LOG_NAME).startswith(log))
        self.assertEqual(log.count(b"Quillfinch report:"), passes + 1)   # the earlier run's too
        self.assertEqual(scratch_folders(site.dask), [])
        support.assert_no_leftover(self, dask)

    # (case, the tool's options)
    PARTS_CASES = [
        ("parts of blocks", []),
        # No block kept: every part is empty, as OutFile is.
        ("empty parts", ["--min-count=%d" % COUNT_LIMIT]),
    ]

    def test_parts_left_in_a_folder(self):
        # With --output-parts the parts moved to the folder are not taken
        # up: the folder is cleared, the log cut back, and the reduces
        # whose parts were moved run again; the whole part after the held
        # one is taken up. The folder ends with every part, OutFile empty.
        for case, tool_options in self.PARTS_CASES:
            with self.subTest(case):
                site = support.Site(self)
                parts = os.path.join(site.root, "parts")
                single, dask = self.kill_and_rerun(MR_REDUCES, None, None, MR_WORKERS,
                                                   (MR_MAPS, 1), 0, [0, 1, 2], site=site,
                                                   parts=parts, tool_options=tool_options)
                self.assertEqual(dask.exit_code, 0, dask.stderr)
                names = sorted(os.listdir(parts))
                self.assertEqual(names, ["part-%05d" % n for n in range(MR_REDUCES)])
                joined = b"".join(folder_bytes(parts).values())
                support.assert_same(self, joined, single.read("out"), "the parts joined")
                self.assertEqual(dask.read("out"), b"")
                support.assert_same(self, dask.read(support.LOG_NAME),
                                    single.read(support.LOG_NAME), "Quillfinch.LOG")
                self.assertEqual(scratch_folders(site.dask), [])
                support.assert_no_leftover(self, dask)

    def kill_and_rerun(self, count, held, between, workers, reused, maps, reduces, site=None,
                       changed=None, parts=None, tool_options=()):
        """The run killed with the task held, between done to the scratch
        folder, and the rerun checked against the single run; with changed,
        the first map of the rerun changes that file, and with parts (the
        folder of --output-parts) the parts are left there: the rest is
        then left to the caller to check; tool_options go to both runs.
        Returns both runs."""
        site = site or support.Site(self)
        write_inputs(site)
        args = list(tool_options) + ["list", "out", BUFFER_KB, "Y"]
        single = site.run_single(args)
        self.assertEqual(single.exit_code, 0, single.stderr)
        wrapper, marks = make_wrapper(site, units(count)[MR_HELD] if held is None else held)
        options = ["--map-reduce", "--reduce-tasks", str(count), "--tool", wrapper] + \
            (["--output-parts", parts] if parts is not None else [])
        # The parts OutFile holds when the run is killed, those whole in
        # the scratch folder, and how far the journal says OutFile is put
        # together (for a pass cut short, left to the rerun to tell).
        appended, settled = ([0], None) if held == PASS_LOG \
            else (list(range(MR_HELD)), MR_HELD)
        later = ["part-%02d" % i for i in range(appended[-1] + 1, count)
                 if held is not None or i != MR_HELD]
        runner = start_runner(self, [sys.executable, support.RUNNER, "--local-workers",
                                     str(MR_WORKERS)] + options + args, site.dask)
        pid_file = os.path.join(marks, "pid")
        wait_for(self, lambda: os.path.exists(pid_file), "the held task's start", runner)
        wait_for(self, lambda: len(scratch_folders(site.dask)) == 1, "the scratch folder",
                 runner)
        scratch = scratch_folders(site.dask)[0]
        wait_for(self, lambda: settled in (None, journal_parts(scratch))
                 and all(os.path.exists(os.path.join(scratch, name)) for name in later)
                 and not any(os.path.exists(os.path.join(scratch, "part-%02d" % i))
                             for i in appended),
                 "the parts before and after the held one", runner)
        kill_runner(self, runner, pid_file)
        self.assertEqual(sorted(n for n in os.listdir(scratch) if in_place(n)),
                         later + ["run-%02d" % i for i in range(MR_MAPS)])
        ran_before = len(journal_lines(marks))
        if between is not None:
            between(site, scratch)
        if changed is not None:
            with open(os.path.join(marks, "change"), "w") as f:
                f.write(changed)

        dask = site.run_runner(["--local-workers", str(workers)] + options, args)
        if reused is None:
            self.assertNotIn(b"reused", dask.stderr)
        else:
            self.assertIn(b"reused %d of %d map runs and %d of %d reduce parts from an "
                          b"earlier run\n" % (reused[0], MR_MAPS, reused[1], count),
                          dask.stderr)
        ran = journal_lines(marks)[ran_before:]
        self.assertEqual(len([line for line in ran if line.startswith("shard=")]), maps, ran)
        self.assertEqual(sorted(line for line in ran if line.startswith("units=")),
                         sorted(units(count)[i] for i in reduces))
        if changed is None and parts is None:
            support.assert_same_run(self, single, dask)
        return single, dask


def in_place(name):
    """Whether name is that of a run file or a part in place."""
    return name.startswith(("part-", "run-")) and "." not in name


CLUSTER_WORKERS = 3        # the workers of start_cluster
TASKS = ["1-16", "17-32"]  # the groups of --tasks 2, in order


class KilledRunnerStopsItsTasks(unittest.TestCase):
    """On workers that outlive the runner, nobody sets the stop event of a
    runner killed outright: its task stops when the run's lease ends."""

    # A scheduler and workers of their own, as the cluster tests start them.
    cluster = test_local_cluster.SchedulerAndWorkers
    start = cluster.start
    stop = staticmethod(cluster.stop)
    scheduler_address = staticmethod(cluster.scheduler_address)
    start_cluster = cluster.start_cluster

    def test_task_of_a_killed_runner_stops(self):
        site = support.Site(self)
        write_inputs(site)
        address = self.start_cluster(site)
        # All three workers joined before the run, so that the probe finds
        # them and the run's two tasks begin at once.
        with distributed.Client(address, timeout=MARK_TIMEOUT) as client:
            client.wait_for_workers(CLUSTER_WORKERS, timeout=MARK_TIMEOUT)
        wrapper, marks = make_wrapper(site, "1-16")
        command = [sys.executable, support.RUNNER, "--scheduler", address,
                   "--tasks", str(len(TASKS)),
                   "--tool", wrapper, "list", "out", BUFFER_KB, "Y"]
        runner = start_runner(self, command, site.dask)
        pid_file = os.path.join(marks, "pid")
        wait_for(self, lambda: os.path.exists(pid_file), "the held task's start", runner)
        wait_for(self, lambda: len(journal_lines(marks)) == len(TASKS), "the tasks' start",
                 runner)
        with open(pid_file) as f:
            held_pid = int(f.read())
        os.kill(runner.pid, signal.SIGKILL)
        runner.wait()
        ended = True
        try:
            wait_for(self, lambda: process_gone(held_pid), "the end of the held task",
                     seconds=STOP_TIMEOUT)
        except AssertionError:
            ended = False
            os.kill(held_pid, signal.SIGKILL)
        self.assertTrue(ended, "the task's tool still runs after its runner was killed")
        # No task of the killed run starts after it: the journal names only
        # the tasks that had begun, once each.
        self.assertEqual(sorted(journal_lines(marks)), TASKS)


class StaleFolders(unittest.TestCase):

    def test_stale_folders_named_kept_and_removed_with_clean(self):
        site = support.Site(self)
        write_inputs(site)
        args = ["list", "out", BUFFER_KB, "Y"]
        single = site.run_single(args)
        stale = [".quillfinch-parts-0123456789abcdef", ".quillfinch-dask-a1b2c3d4"]
        held = ".quillfinch-parts-fedcba9876543210"
        for name in stale + [held]:
            os.mkdir(os.path.join(site.dask, name))
            with open(os.path.join(site.dask, name, "part-00"), "wb") as f:
                f.write(b"earlier part\n")
        # A run that is still going holds its folder's lock.
        lock = os.open(os.path.join(site.dask, held, "lock"), os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)
        options = ["--local-workers", "1", "--tasks", "4", "--tool", support.BINARY]
        for clean, kept in ((False, stale + [held]), (True, [held])):
            with self.subTest(clean=clean):
                dask = site.run_runner(options + (["--clean"] if clean else []), args)
                self.assertEqual(dask.exit_code, 0, dask.stderr)
                support.assert_same(self, dask.read("out"), single.read("out"), "OutFile")
                lines = dask.stderr.decode().splitlines()
                for name in stale:
                    path = os.path.join(site.dask, name)
                    said = ("%s: scratch folder of another run removed" % path if clean
                            else "%s: scratch folder of another run; left (--clean removes "
                            "it)" % path)
                    self.assertIn("quillfinch_dask: " + said, lines)
                self.assertEqual(len(lines), len(stale), dask.stderr)
                self.assertEqual(sorted(n for n in os.listdir(site.dask)
                                        if n.startswith(".quillfinch")), sorted(kept))
                support.assert_no_leftover(self, dask)


if __name__ == "__main__":
    unittest.main()
