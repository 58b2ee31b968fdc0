"""A worker process killed in the middle of a task: Dask runs the task
again elsewhere, or on the worker that takes the place of the only one
(which the runner probes first), and the result is that of one run of the
tool."""

import os
import unittest

import cluster_support as support
from quillfinch_dask.common import pass_groups, pass_range_text

# (local workers, tasks, the pass groups whose first attempt runs the
# group's first pass only, into the task's temporary part, and then kills
# its worker: the task dies with part of its work done and a part file left
# half made)
CASES = [
    (4, 8, ("5-8", "21-24")),
    (1, 4, ("9-16",)),
]

# A --tool in front of the real binary. The worker process starts it (by
# way of setpriv, which execs it), so its parent is the worker.
WRAPPER = r'''#!/usr/bin/python3
import ctypes, os, signal, subprocess, sys, time
REAL, MARKS, KILLED = %(real)r, %(marks)r, %(killed)r
args = sys.argv[1:]
passes = next((a.split("=", 1)[1] for a in args if a.startswith("--passes=")), None)
journal = open(os.path.join(MARKS, "journal"), "a")
if passes in KILLED:
    try:
        os.close(os.open(os.path.join(MARKS, passes), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        first = True
    except FileExistsError:
        first = False
    if first:
        part = args[args.index("--") + 2]
        first_pass = ["--passes=" + passes.split("-")[0] if a.startswith("--passes=") else a
                      for a in args]
        code = subprocess.call([REAL] + first_pass, stdout=subprocess.DEVNULL)
        size = os.path.getsize(part) if os.path.exists(part) else 0
        journal.write("killed %%s after its first pass (exit code %%d, %%d bytes written)\n"
                      %% (passes, code, size))
        journal.close()
        # Ends with the worker, without leaving it a result.
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        os.kill(os.getppid(), signal.SIGKILL)
        time.sleep(60)
        sys.exit(1)
journal.write("ran %%s\n" %% passes)
journal.close()
os.execv(REAL, [REAL] + args)
'''


class WorkerKilled(unittest.TestCase):

    def test_killed_worker_does_not_change_the_result(self):
        for workers, tasks, killed_groups in CASES:
            with self.subTest(workers=workers, tasks=tasks):
                self.kill_workers(workers, tasks, killed_groups)

    def kill_workers(self, workers, tasks, killed_groups):
        site = support.Site(self)
        site.write("words.txt", support.text_like_bytes(90000, "killed"))
        site.write("noise.bin", support.pseudo_random_bytes(40000, "killed"))
        site.write("list", support.make_list(["words.txt", "noise.bin"]))
        marks = os.path.join(site.root, "marks")
        os.mkdir(marks)
        wrapper = os.path.join(site.root, "quillfinch-killing-its-worker")
        with open(wrapper, "w") as f:
            f.write(WRAPPER % {"real": support.BINARY, "marks": marks, "killed": killed_groups})
        os.chmod(wrapper, 0o755)

        args = ["list", "out", "3000", "Y"]
        single = site.run_single(args)
        self.assertEqual(single.exit_code, 0, single.stderr)
        dask = site.run_runner(["--local-workers", str(workers), "--tasks", str(tasks),
                                "--tool", wrapper], args)
        support.assert_same_run(self, single, dask)

        with open(os.path.join(marks, "journal")) as f:
            journal = f.read().splitlines()
        killed = sorted(line for line in journal if line.startswith("killed"))
        ran = {line.split()[1] for line in journal if line.startswith("ran ") and "-" in line}
        # Each killed group had its first pass done, in a part of its own,
        # when its worker died; it was run again, as was every group (some
        # twice: a result held by a killed worker is lost with it).
        self.assertEqual([line.split()[1] for line in killed], sorted(killed_groups))
        for line in killed:
            self.assertIn("(exit code 0, ", line)
            self.assertNotIn(" 0 bytes", line)
        self.assertEqual(ran, {pass_range_text(group) for group in pass_groups(tasks)})


if __name__ == "__main__":
    unittest.main()
