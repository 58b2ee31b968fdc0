"""Shared helpers of the cluster runner's tests: two identical working
directories in a fresh temporary folder, one for a single run of the tool
and one for the runner, the comparison of what the two runs leave, and the
check that a run leaves no process behind. Running a command and reading
what it left (Outcome) are the end-to-end tests' helpers (e2e_support)."""

import os
import pathlib
import re
import sys
import tempfile

try:
    import distributed  # noqa: F401  (the runner needs it; say so plainly)
except ImportError as error:
    raise ImportError(
        "the cluster runner's tests need Dask distributed, which %s cannot import (%s); "
        "install Debian's python3-distributed and run the tests with /usr/bin/python3"
        % (sys.executable, error)) from error

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tests" / "e2e"))
PACKAGE = "quillfinch_dask"                      # the runner's package, in PACKAGE_FOLDER
PACKAGE_FOLDER = str(REPO_ROOT / "cluster")
sys.path.insert(0, PACKAGE_FOLDER)               # for the unit tests of its modules
import e2e_support  # noqa: E402  (inputs and byte comparison shared with the e2e tests)

BINARY = os.path.abspath(os.environ.get("QUILLFINCH_BIN") or REPO_ROOT / "build" / "quillfinch")
RUNNER = str(REPO_ROOT / "cluster" / "quillfinch_dask.py")
LOG_NAME = "Quillfinch.LOG"
SWAP_NAME = "Quillfinch_64bit.swp"
RUN_TIMEOUT = 300       # seconds for one run, cluster start included
LEFTOVER_TIMEOUT = 30   # seconds for the processes of a finished run to end
EARLIER_LOG = b"Quillfinch report:\nreport of an earlier run\n"

pseudo_random_bytes = e2e_support.pseudo_random_bytes
make_list = e2e_support.make_list


def assert_same(testcase, actual, expected, what):
    testcase.assertIsNotNone(actual, "%s is missing" % what)
    testcase.assertIsNotNone(expected, "%s of the single run is missing" % what)
    e2e_support.assert_same(testcase, actual, expected, what)


Outcome = e2e_support.Outcome
group_members = e2e_support.group_members


def run_bounded(command, cwd, env=None):
    """Runs command in a process group of its own, within RUN_TIMEOUT
    seconds (the whole group, a runner's cluster too, is killed on a
    time-out); the processes of the group still there LEFTOVER_TIMEOUT
    seconds after the command ended are named in Outcome.leftover and
    killed."""
    return e2e_support.run_command(command, cwd, env=env, timeout=RUN_TIMEOUT,
                                   group_wait=LEFTOVER_TIMEOUT)


def text_like_bytes(size, seed):
    """Deterministic lines of words, so that many blocks repeat."""
    words = [w.encode() for w in (
        "block pass tree leaf slot hash count window phrase arena swap file list "
        "output report split order root corona level memory buffer").split()]
    stream = pseudo_random_bytes(size, seed)
    out = bytearray()
    i = 0
    while len(out) < size:
        out += words[stream[i % size] % len(words)]
        out += b"\n" if stream[(i + 1) % size] % 9 == 0 else b" "
        i += 2
    return bytes(out[:size])


class Site:
    """A fresh temporary folder with the same layout under single/ and
    dask/: a working directory work/ and a sibling side/; files for
    absolute names go to shared/, which both runs see."""

    def __init__(self, owner):
        self._tmp = tempfile.TemporaryDirectory(prefix="quillfinch-cluster-")
        owner.addCleanup(self._tmp.cleanup)
        self.root = self._tmp.name
        self.shared = os.path.join(self.root, "shared")
        os.mkdir(self.shared)
        self.single = os.path.join(self.root, "single", "work")
        self.dask = os.path.join(self.root, "dask", "work")
        for work in (self.single, self.dask):
            os.makedirs(work)
            os.makedirs(os.path.join(os.path.dirname(work), "side"))
            with open(os.path.join(work, LOG_NAME), "wb") as f:
                f.write(EARLIER_LOG)

    def write(self, name, data):
        """Writes data under name relative to both working directories."""
        for work in (self.single, self.dask):
            path = os.path.normpath(os.path.join(work, name))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    def write_shared(self, name, data):
        path = os.path.join(self.shared, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_single(self, args):
        return run_bounded([BINARY] + list(args), self.single)

    def run_runner(self, options, args, env=None):
        return run_bounded([sys.executable, RUNNER] + list(options) + list(args), self.dask,
                           env=env)


def failure_lines(stdout):
    """The tool's closing lines from 'Quillfinch: ' on, as the runner relays them."""
    at = stdout.rfind(b"\nQuillfinch: ")
    return stdout[at + 1:] if at >= 0 else stdout


def assert_no_leftover(testcase, outcome):
    testcase.assertEqual(outcome.leftover, [], "processes left by the runner")


def assert_same_run(testcase, single, dask, out="out"):
    """The runner left what the single run left: exit code, OutFile, log and
    the other files of the working directory (the swap file aside, which
    the tasks keep in folders of their own), no scratch folder and no
    process."""
    testcase.assertEqual(dask.exit_code, single.exit_code,
                         "runner stderr:\n%s" % dask.stderr.decode("latin-1"))
    assert_same(testcase, dask.read(out), single.read(out), "OutFile")
    assert_same(testcase, dask.read(LOG_NAME), single.read(LOG_NAME), "Quillfinch.LOG")
    single_files = sorted(set(os.listdir(single.workdir)) - {SWAP_NAME})
    testcase.assertEqual(sorted(os.listdir(dask.workdir)), single_files)
    assert_no_leftover(testcase, dask)


def summary_distinct(stdout):
    """The distinct phrase count of the runner's closing summary line."""
    last = stdout.decode().rstrip("\n").split("\n")[-1]
    found = re.search(r": 32 passes in \d+ tasks, ([0-9,]+) distinct phrases, ", last)
    return int(found.group(1).replace(",", "")) if found else None
