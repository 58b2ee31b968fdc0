#!/usr/bin/python3
"""Runs the 32 passes of one quillfinch run as tasks on a Dask cluster.

    quillfinch_dask.py [--scheduler ADDRESS | --local-workers N] [--tasks K]
                       [--tool PATH] [--scratch DIR]
                       [--summary=FILE] [--histogram=FILE] [--top=N --top-file=FILE]
                       [--min-count=N] [--max-count=N]
                       InFile OutFile [BufferSize] [SortMethod] [TreeMethod]

The passes are split into K groups of consecutive passes; each group is one
task that runs the tool with --passes on a worker, in a working folder of
its own (its own Quillfinch.LOG and swap file), and writes its part of
OutFile into a scratch folder under a temporary name, renamed once complete,
so that a task run twice (after its worker died) only writes the same bytes
again. As the tasks end, their parts are appended to OutFile and their log
reports to Quillfinch.LOG of the submitting directory, in pass order, so
that both hold what one run of the tool over all passes leaves.

The result options go to every task: --summary, --histogram and --top with
--top-file with file names in the task's working folder, --min-count and
--max-count as they are, so that each part of OutFile is filtered as one
run's OutFile is. A task that ends well hands back the bytes of its result
files with its log, and the submitter merges them as the tasks come in, in
pass order (quillfinch_results.py beside this script: the summary's counts
summed and its pass figures concatenated, histogram rows summed by count,
top lists merged and cut). Each merged file is written in the tool's layout
only once the whole run has succeeded, under a temporary name in its folder
renamed into place; result files of an earlier run under the same names
are removed when OutFile is emptied, so a run that fails or is interrupted
leaves none.

Every machine must see the same file system (the tool, the inputs, the
scratch folder): the runner hands the workers absolute paths, relative
names of the list made absolute against the submitting directory.

Exit codes: 0 when every pass is done; the tool's own exit code when a pass
fails (OutFile then holds the passes before it); 1 when OutFile or a result
file cannot be created or written; 2 for a usage error or a list the
workers cannot be given; 3 when the cluster cannot run a task (the
scheduler cannot be reached, a task's worker was lost too often, the tool
cannot be started on a worker) or a task's result files cannot be read;
128 + the signal number when interrupted.
"""

import errno
import fcntl
import os
import queue
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from typing import Any, Dict, List, Optional, Sequence

# The merge of the result files lives beside this script, wherever that is
# run from; only the submitting side uses it, never a task.
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import quillfinch_results as results  # noqa: E402

PROGRAM = "quillfinch_dask"
PASS_COUNT = 32
MAX_NAME_LENGTH = 255
LOG_NAME = "Quillfinch.LOG"
STOP_NAME = "stop"
LIST_NAME = "list"
LINE_LENGTH = {"Y": 108, "Z": 108, "y": 98, "z": 98}
TASK_RETRIES = 3
POLL_SECONDS = 0.5
PART_POLL_SECONDS = 0.02
TAIL_BYTES = 1 << 16
COPY_CHUNK = 1 << 28   # bytes appended at a time, between checks for an interrupt
NEXT_REPORT_LINE = b"Use next time as third parameter: "
UNUSED_REPORTED = ("numpy", "pandas")

EXIT_WRITE = 1
EXIT_USAGE = 2
EXIT_CLUSTER = 3

USAGE = """\
usage: quillfinch_dask.py [--scheduler ADDRESS | --local-workers N] [--tasks K]
                          [--tool PATH] [--scratch DIR]
                          [--summary=FILE] [--histogram=FILE] [--top=N --top-file=FILE]
                          [--min-count=N] [--max-count=N]
                          InFile OutFile [BufferSize] [SortMethod] [TreeMethod]

Runs the 32 passes of quillfinch as K tasks (1 to 32, default 32) on a Dask
cluster and assembles OutFile and the Quillfinch.LOG reports in pass order.

  --scheduler ADDRESS  use the running scheduler at ADDRESS (tcp://host:8786)
  --local-workers N    start a cluster of N worker processes on this machine
  --tasks K            split the passes into K groups of consecutive passes
  --tool PATH          the quillfinch binary (default: build/quillfinch of
                       this repository, else quillfinch on PATH)
  --scratch DIR        where the parts are written (default: OutFile's
                       folder); must be seen by every worker
  --summary FILE       write the run's summary (one JSON object) to FILE
  --histogram FILE     write the count spectrum ("COUNT BLOCKS" lines) to FILE
  --top N              write the N most frequent blocks (1 to 1000000) to the
  --top-file FILE      file of --top-file; the two go together
  --min-count N        OutFile keeps only the blocks counted at least N
  --max-count N        and at most N times (1 to 9999999; defaults 1, 9999999)
The result files are merged from the tasks' ones and written as the tool
writes them, only when the whole run succeeds. The positional arguments go
to the tool unchanged. Every worker must see the same files under the same
names as this machine.
"""


class UsageError(Exception):
    pass


class Refusal(Exception):
    """A run that cannot start: message for stderr, exit code."""

    def __init__(self, message, exit_code, stdout_text=None):
        super().__init__(message)
        self.exit_code = exit_code
        self.stdout_text = stdout_text


class Options:
    """The runner's command line, read."""

    def __init__(self, argv: Sequence[str]) -> None:
        self.argv = list(argv)     # the arguments after the program name, as given
        self.scheduler: Optional[str] = None
        self.local_workers: Optional[int] = None
        self.tasks = PASS_COUNT
        self.tool: Optional[str] = None
        self.scratch: Optional[str] = None
        self.results = results.ResultRequest()
        self.positional: List[str] = []


def parse_count(option: str, text: str, low: int, high: int) -> int:
    """text as a whole number from low to high; raises UsageError otherwise."""
    if not re.fullmatch(r"[0-9]+", text or "") or not low <= int(text) <= high:
        raise UsageError("%s needs a whole number from %d to %d, not '%s'" % (option, low, high, text))
    return int(text)


def parse_command_line(argv: Sequence[str]) -> Options:
    """Options first, each beginning with --, as --name=VALUE or --name
    VALUE; a lone -- ends them. Raises UsageError."""
    options = Options(argv)
    valued = ("--scheduler", "--local-workers", "--tasks", "--tool", "--scratch",
              "--summary", "--histogram", "--top", "--top-file", "--min-count", "--max-count")
    request = options.results
    i = 0
    while i < len(argv) and argv[i].startswith("--"):
        argument = argv[i]
        i += 1
        if argument == "--":
            break
        if argument == "--help":
            sys.stdout.write(USAGE)
            sys.exit(0)
        name, has_value, value = argument.partition("=")
        if name not in valued:
            raise UsageError("unknown option '%s'" % argument)
        if not has_value:
            if i == len(argv):
                raise UsageError("%s needs a value" % name)
            value = argv[i]
            i += 1
        if name == "--scheduler":
            if not value:
                raise UsageError("--scheduler needs an address")
            options.scheduler = value
        elif name == "--local-workers":
            options.local_workers = parse_count(name, value, 1, 1024)
        elif name == "--tasks":
            options.tasks = parse_count(name, value, 1, PASS_COUNT)
        elif name == "--tool":
            options.tool = value
        elif name == "--scratch":
            options.scratch = value
        elif name in ("--summary", "--histogram", "--top-file"):
            if not value:
                raise UsageError("%s needs a file name" % name)
            if name == "--summary":
                request.summary = value
            elif name == "--histogram":
                request.histogram = value
            else:
                request.top_file = value
        elif name == "--top":
            request.top = parse_count(name, value, 1, results.TOP_LIMIT)
        elif name == "--min-count":
            request.min_count = parse_count(name, value, 1, results.COUNT_LIMIT)
        else:
            request.max_count = parse_count(name, value, 1, results.COUNT_LIMIT)
    wrong = results.check_request(request)
    if wrong is not None:
        raise UsageError(wrong)
    options.positional = list(argv[i:])
    if not 2 <= len(options.positional) <= 5:
        raise UsageError("InFile and OutFile are needed, with at most BufferSize, SortMethod "
                         "and TreeMethod after them (%d arguments given)" % len(options.positional))
    if (options.scheduler is None) == (options.local_workers is None):
        raise UsageError("give either --scheduler ADDRESS or --local-workers N")
    return options


def pass_groups(task_count):
    """The passes 1..32 in task_count groups of consecutive passes, the
    first ones one pass longer when 32 does not divide evenly."""
    size, extra = divmod(PASS_COUNT, task_count)
    groups, first = [], 1
    for index in range(task_count):
        length = size + (1 if index < extra else 0)
        groups.append(list(range(first, first + length)))
        first += length
    return groups


def pass_range_text(passes):
    return str(passes[0]) if len(passes) == 1 else "%d-%d" % (passes[0], passes[-1])


def passes_label(passes):
    return ("pass " if len(passes) == 1 else "passes ") + pass_range_text(passes)


def held_passes(count):
    """What OutFile holds after the first count passes."""
    if count == 0:
        return "no pass"
    return passes_label(list(range(1, count + 1)))


def line_length(positional):
    """Bytes of one OutFile line for these positional arguments, None when
    the tool rejects the TreeMethod (with two arguments the default X)."""
    letter = positional[-1][:1] if len(positional) >= 3 else "X"
    return LINE_LENGTH.get(letter)


# ---------------------------------------------------------------- the list

def list_names(data):
    """The names the tool reads from a list file: a line feed ends a name,
    carriage returns are dropped wherever they stand, a last name without a
    line feed is not read, empty names and names over 255 characters are
    skipped."""
    lines = data.replace(b"\r", b"").split(b"\n")[:-1]
    return [name for name in lines if 0 < len(name) <= MAX_NAME_LENGTH]


def worker_list(data, base):
    """The list for the tasks, which run in folders of their own: every name
    the tool would read, relative names made absolute against base (the
    submitting directory). Returns (list bytes, {task name: name as the
    tool would print it in the submitting directory}). Raises Refusal."""
    names, shown = [], {}
    for name in list_names(data):
        opened = name.split(b"\0", 1)[0]  # the tool opens the name as a C string
        if opened and not opened.startswith(b"/"):
            if b"\n" in base or b"\r" in base:
                raise Refusal("the path of the working directory holds a line end, so relative "
                              "names cannot be handed to the workers", EXIT_USAGE)
            absolute = os.path.join(base, opened)
            if len(absolute) > MAX_NAME_LENGTH:
                raise Refusal("the list name '%s' is %d characters long made absolute "
                              "('%s'), over the tool's limit of %d; give it as an absolute "
                              "name or run from a shorter directory"
                              % (os.fsdecode(opened), len(absolute), os.fsdecode(absolute),
                                 MAX_NAME_LENGTH), EXIT_USAGE)
            shown[absolute] = opened
            name = absolute
        names.append(name + b"\n")
    return b"".join(names), shown


# ---------------------------------------------------------------- one task
#
# run_task and the helpers it calls run on the workers; the functions of
# this script travel to them by value, so a worker needs no copy of it.

def wait_for_tool(tool, stop, part):
    """The tool's exit code once it has ended, or None when the stop mark
    appeared first (the tool is then killed). Wakes at once when the tool
    ends, and looks for the mark every POLL_SECONDS.

    The tool cuts its OutFile, here the part, to zero before writing it.
    Some file systems (ext4) then write the file out as soon as it is
    closed, which for a part that is deleted once appended is wasted disk
    work, and deleting it while that goes on waits for the disk. Closing a
    descriptor of the part once the tool has begun to write it spends that
    on the few bytes written so far; until then the part is looked at every
    PART_POLL_SECONDS."""
    pidfd = None
    if hasattr(os, "pidfd_open"):
        try:
            pidfd = os.pidfd_open(tool.pid)
        except OSError:
            pidfd = None
    part_begun = False
    last_stop_check = time.monotonic()
    try:
        while True:
            timeout = POLL_SECONDS if part_begun else PART_POLL_SECONDS
            if pidfd is not None:
                select.select([pidfd], [], [], timeout)  # readable once the tool has ended
                exit_code = tool.poll()
                if exit_code is not None:
                    return exit_code
            else:
                try:
                    return tool.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    pass
            if not part_begun:
                try:
                    if os.stat(part).st_size > 0:
                        os.close(os.open(part, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC))
                        part_begun = True
                except OSError:
                    pass
            if time.monotonic() - last_stop_check >= POLL_SECONDS:
                last_stop_check = time.monotonic()
                if os.path.exists(stop):
                    tool.kill()
                    tool.wait()
                    return None
    finally:
        if pidfd is not None:
            os.close(pidfd)


class Tail(threading.Thread):
    """Reads a pipe to its end, keeping its last TAIL_BYTES bytes: the
    tool's console of a pass can be megabytes of progress records, of
    which only the closing lines are of use here."""

    def __init__(self, pipe):
        super().__init__(name="tool output", daemon=True)
        self.pipe = pipe
        self.kept = bytearray()

    def run(self):
        while True:
            block = self.pipe.read1(1 << 16)
            if not block:
                return
            self.kept += block
            if len(self.kept) > 2 * TAIL_BYTES:
                del self.kept[:-TAIL_BYTES]

    def text(self):
        self.join()
        self.pipe.close()
        return bytes(self.kept[-TAIL_BYTES:])


def run_task(job: Dict[str, Any]) -> Dict[str, Any]:
    """Runs on a worker: the tool over one group of passes. Every attempt
    has its own working folder and temporary part name, and the complete
    part is renamed into place, so an attempt run twice (a retry after a
    lost worker) only writes the same bytes again. The result files the
    job names (job["result_files"]: kind, option, file name) are written
    by the tool into the working folder, with job["result_flags"], and
    handed back, when the tool ended well, as {kind: bytes} under
    "results"; "distinct" is the tool's count of the blocks the passes
    stored (OutFile may hold fewer, filtered by count), None when its
    console does not tell."""
    scratch = job["scratch"]
    stop = os.path.join(scratch, STOP_NAME)
    index = job["index"]
    if os.path.exists(stop):
        return {"index": index, "stopped": True}
    part = os.path.join(scratch, "part-%02d.%s.tmp" % (index, uuid.uuid4().hex))
    try:
        # Inside the worker's own folder, which Dask removes with the
        # worker, also when the worker dies in the middle of the task.
        from distributed import get_worker
        workspace = get_worker().local_directory
    except (ImportError, ValueError):
        workspace = None
    workdir = tempfile.mkdtemp(prefix="quillfinch-task-%02d-" % index, dir=workspace)
    try:
        result_paths = {kind: os.path.join(workdir, name)
                        for kind, option, name in job["result_files"]}
        command = ([job["tool"], "--passes=" + job["passes_text"]] + job["result_flags"]
                   + ["%s=%s" % (option, result_paths[kind])
                      for kind, option, name in job["result_files"]]
                   + ["--", job["list"], part] + job["arguments"])
        setpriv = shutil.which("setpriv")
        if setpriv:
            # The tool ends with the worker process, should that die.
            command = [setpriv, "--pdeathsig", "KILL", "--"] + command
        started = time.monotonic()
        tool = subprocess.Popen(command, cwd=workdir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stdout, stderr = Tail(tool.stdout), Tail(tool.stderr)
        stdout.start()
        stderr.start()
        exit_code = wait_for_tool(tool, stop, part)
        stdout_tail, stderr_tail = stdout.text(), stderr.text()
        if exit_code is None:
            return {"index": index, "stopped": True}
        seconds = time.monotonic() - started
        if exit_code < 0:
            # Killed from outside (the out-of-memory killer, a signal):
            # not a property of the data, so Dask may try again.
            raise RuntimeError("the tool for passes %s on %s was ended by signal %d"
                               % (job["passes_text"], socket.gethostname(), -exit_code))
        log = b""
        try:
            with open(os.path.join(workdir, LOG_NAME), "rb") as f:
                log = f.read()
        except FileNotFoundError:
            pass
        size = 0
        if os.path.exists(part):
            size = os.path.getsize(part)
            os.replace(part, os.path.join(scratch, "part-%02d" % index))
        elif exit_code == 0:
            raise RuntimeError("the tool for passes %s left no part" % job["passes_text"])
        answers: Dict[str, bytes] = {}
        if exit_code == 0:
            for kind, path in result_paths.items():
                try:
                    with open(path, "rb") as f:
                        answers[kind] = f.read()
                except FileNotFoundError:
                    raise RuntimeError("the tool for passes %s left no %s file"
                                       % (job["passes_text"], kind)) from None
        found = re.search(rb"\nTotal distinct phrases: ([0-9,]+)\n", stdout_tail)
        distinct = int(found.group(1).replace(b",", b"")) if found else None
        return {"index": index, "exit_code": exit_code, "seconds": seconds, "bytes": size,
                "log": log, "stdout": stdout_tail, "stderr": stderr_tail, "part_name": part,
                "host": socket.gethostname(), "results": answers, "distinct": distinct}
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
        try:
            os.unlink(part)   # an attempt that did not end well
        except OSError:
            pass


# ---------------------------------------------------------------- assembly

class Interrupted(Exception):
    pass


def append_file(destination, path, at, abandoned):
    """Appends the file at path to the descriptor destination, at offset at
    (None for a device such as /dev/null, written in sequence), in the
    kernel where the file systems allow it, else by a plain copy; in steps
    of COPY_CHUNK, raising Interrupted between two once abandoned() is
    true. Returns the bytes appended."""
    source = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        size = os.fstat(source).st_size
        copied = 0
        in_kernel = at is not None and hasattr(os, "copy_file_range")
        while copied < size:
            if abandoned():
                raise Interrupted()
            step = min(COPY_CHUNK, size - copied)
            if in_kernel:
                try:
                    n = os.copy_file_range(source, destination, step, copied, at + copied)
                except OSError as error:
                    if error.errno not in (errno.EXDEV, errno.EINVAL, errno.ENOSYS,
                                           errno.EOPNOTSUPP, errno.ETXTBSY, errno.EBADF):
                        raise
                    in_kernel = False
                    continue
            else:
                block = os.pread(source, min(step, 1 << 20), copied)
                n = 0
                view = memoryview(block)
                while view:
                    if at is None:
                        written = os.write(destination, view)
                    else:
                        written = os.pwrite(destination, view, at + copied + n)
                    view = view[written:]
                    n += written
            if n == 0:
                break   # the part is shorter than it was: the task said what it wrote
            copied += n
        return copied
    finally:
        os.close(source)


class Assembly(threading.Thread):
    """Appends the tasks' parts to OutFile and their reports to the log in
    pass order, as the results come in (put), beside the loop that waits
    for the tasks. OutFile always ends at the end of a part. The result
    files of each task appended go to merge (a ResultMerge, or None when
    none are asked for), in the same order."""

    def __init__(self, out_fd: int, positioned: bool, log_path: str, scratch: str,
                 groups: List[List[int]], merge: Optional[results.ResultMerge] = None) -> None:
        super().__init__(name="assembly", daemon=True)
        self.out_fd = out_fd
        self.positioned = positioned
        self.log_path = log_path
        self.scratch = scratch
        self.groups = groups
        self.condition = threading.Condition()
        self.results: Dict[int, Any] = {}   # outcomes by task index, not yet appended
        self.end = len(groups)      # the parts after a failed one are not needed
        self.abandon_flag = False
        self.next = 0               # the next part to append
        self.passes_done = 0
        self.bytes = 0
        self.merge = merge
        # Blocks the appended tasks stored; None once one did not tell.
        self.distinct: Optional[int] = 0
        self.stopped_at: Any = None             # the outcome of the task that ended the run
        self.error: Optional[OSError] = None    # an error writing OutFile or the log
        self.removals: "queue.Queue[Optional[str]]" = queue.Queue()
        # Removing a part may wait for the file system to finish writing it
        # out, so that is done beside the copying.
        self.remover = threading.Thread(target=self.remove_parts, name="part removal",
                                        daemon=True)

    def start(self):
        self.remover.start()
        super().start()

    def put(self, index, outcome):
        with self.condition:
            self.results[index] = outcome
            if not isinstance(outcome, dict) or outcome["exit_code"] != 0:
                self.end = min(self.end, index + 1)
            self.condition.notify()

    def abandon(self):
        with self.condition:
            self.abandon_flag = True
            self.condition.notify()

    def abandoned(self):
        return self.abandon_flag

    def finished(self):
        """True once nothing more is coming: all parts added, a task's
        outcome ended the run, or writing failed."""
        return self.next >= self.end or self.stopped_at is not None or self.error is not None

    def run(self):
        try:
            while True:
                with self.condition:
                    while (not self.abandon_flag and self.next < self.end
                           and self.next not in self.results):
                        self.condition.wait()
                    if self.abandon_flag or self.next >= self.end:
                        return
                    outcome = self.results.pop(self.next)
                if not isinstance(outcome, dict):
                    self.stopped_at = outcome
                    return
                self.add(outcome)
                self.next += 1
                if outcome["exit_code"] != 0:
                    self.stopped_at = outcome
                    return
        except Interrupted:
            pass
        except OSError as error:
            self.error = error
        finally:
            self.removals.put(None)

    def add(self, outcome: Dict[str, Any]) -> None:
        passes = self.groups[outcome["index"]]
        part = os.path.join(self.scratch, "part-%02d" % outcome["index"])
        if os.path.exists(part):
            try:
                self.bytes += append_file(self.out_fd, part,
                                          self.bytes if self.positioned else None,
                                          self.abandoned)
            except BaseException:
                if self.positioned:
                    os.ftruncate(self.out_fd, self.bytes)  # back to the end of a part
                raise
            self.removals.put(part)
        if outcome["log"]:
            with open(self.log_path, "ab") as log:
                log.write(outcome["log"])
        if outcome["exit_code"] == 0:
            self.passes_done += len(passes)
            if self.merge is not None:
                self.merge.add("the task of %s" % passes_label(passes),
                               outcome.get("results", {}))
            distinct = outcome.get("distinct")
            self.distinct = None if distinct is None or self.distinct is None \
                else self.distinct + distinct
        else:
            self.passes_done += outcome["log"].count(NEXT_REPORT_LINE)

    def remove_parts(self):
        while True:
            part = self.removals.get()
            if part is None:
                return
            try:
                os.unlink(part)
            except OSError:
                pass

    def wait(self):
        for thread in (self, self.remover):
            if thread.ident is not None:
                thread.join()


# ---------------------------------------------------------------- the run

def default_tool():
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    built = os.path.join(repo, "build", "quillfinch")
    if os.path.isfile(built) and os.access(built, os.X_OK):
        return built
    return shutil.which("quillfinch")


def resolve_tool(given):
    if given is None:
        tool = default_tool()
        if tool is None:
            raise Refusal("no quillfinch found (neither build/quillfinch of this repository "
                          "nor quillfinch on PATH); give --tool PATH", EXIT_USAGE)
    elif os.sep in given:
        tool = given
    else:
        tool = shutil.which(given) or given
    tool = os.path.abspath(tool)
    if not (os.path.isfile(tool) and os.access(tool, os.X_OK)):
        raise Refusal("%s: not an executable file" % tool, EXIT_USAGE)
    try:
        version = subprocess.run([tool, "--version"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 timeout=60, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise Refusal("%s: cannot be run: %s" % (tool, error), EXIT_USAGE)
    found = re.fullmatch(rb"quillfinch (\d+)\.\d+\.\d+\n", version.stdout)
    if version.returncode != 0 or not found or int(found.group(1)) < 2:
        raise Refusal("%s: does not take --passes (quillfinch 2.0.0 or later is needed)" % tool,
                      EXIT_USAGE)
    return tool


PROBE_NAME = "never-written"


def check_result_options(tool: str, request: results.ResultRequest) -> None:
    """Refuses (Refusal) a tool that does not take the result options the
    run asks for, before anything is emptied: the tool reads its options
    before --help, which then only shows its help screen."""
    flags = request.tool_flags() + ["%s=%s" % (option, PROBE_NAME)
                                    for kind, option, name in request.task_files()]
    if not flags:
        return
    try:
        probe = subprocess.run([tool] + flags + ["--help"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               timeout=60, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise Refusal("%s: cannot be run: %s" % (tool, error), EXIT_USAGE)
    if probe.returncode != 0:
        reason = probe.stderr.decode(errors="replace").strip().splitlines()
        raise Refusal("%s: does not take %s (%s)"
                      % (tool, " ".join(flag.split("=")[0] for flag in flags),
                         reason[-1] if reason else "exit code %d" % probe.returncode),
                      EXIT_USAGE)


def open_outfile(name):
    """Opens OutFile for writing, locks and empties it as the tool does,
    refusing what the tool refuses: a FIFO or socket, a file another run
    holds. Returns (descriptor, whether it is a regular file). Raises
    Refusal."""
    try:
        # Without waiting: a FIFO with no reader is refused at once.
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_NONBLOCK | os.O_CLOEXEC, 0o666)
    except OSError as error:
        if error.errno == errno.ENXIO:
            raise Refusal("%s: is a FIFO or socket, not a file" % name, 1)
        raise Refusal("%s: %s" % (name, error.strerror), 1,
                      stdout_text="Quillfinch: Can't create file %s \n" % name)
    st = os.fstat(fd)
    if stat.S_ISFIFO(st.st_mode) or stat.S_ISSOCK(st.st_mode):
        os.close(fd)
        raise Refusal("%s: is a FIFO or socket, not a file" % name, 1)
    os.set_blocking(fd, True)
    positioned = stat.S_ISREG(st.st_mode)
    if positioned:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            raise Refusal("%s: in use by another run" % name, 1)
        if st.st_size > 0:
            try:
                os.ftruncate(fd, 0)
            except OSError as error:
                os.close(fd)
                raise Refusal("%s: %s" % (name, error.strerror), 1)
            # Some file systems (ext4) start writing a file out when it is
            # closed after being cut to zero, which for an OutFile of some
            # GB holds up the end of the run; closing another descriptor of
            # it now, while it is empty, spends that at no cost.
            try:
                os.close(os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC))
            except OSError:
                pass
    return fd, positioned


def scratch_parent(given, out_name, positioned):
    if given is not None:
        return os.path.abspath(given)
    folder = os.path.dirname(os.path.abspath(out_name))
    if positioned and os.access(folder, os.W_OK | os.X_OK):
        return folder
    return os.getcwd()


def say(text):
    sys.stdout.write("%s: %s\n" % (PROGRAM, text))
    sys.stdout.flush()


def complain(text):
    sys.stdout.flush()
    sys.stderr.write("%s: %s\n" % (PROGRAM, text))
    sys.stderr.flush()


def interrupt(signum, frame):
    raise KeyboardInterrupt(signum)


def start_forkserver():
    """Local workers are forked from a server process that has imported
    Dask once (and this script, for trim_version_report), started before
    this process imports Dask, so that both imports run at the same time."""
    import multiprocessing
    import multiprocessing.forkserver
    try:
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["__main__", "distributed"])
        multiprocessing.forkserver.ensure_running()
        return True
    except (ValueError, OSError):
        return False


def trim_version_report():
    """Dask reports the versions of a few packages when a worker or a
    client joins the scheduler, importing them for that; numpy and pandas
    take longer to import than a worker takes to start, and nothing here
    uses them. They are left out of the report (Dask compares the versions
    of neither between the machines of a cluster)."""
    try:
        import distributed.versions as versions
        versions.optional_packages[:] = [entry for entry in versions.optional_packages
                                         if entry[0] not in UNUSED_REPORTED]
    except (ImportError, AttributeError, TypeError, IndexError):
        pass


def main(argv):
    try:
        options = parse_command_line(argv)
    except UsageError as error:
        complain(str(error))
        sys.stderr.write(USAGE)
        return EXIT_USAGE
    started = time.monotonic()
    in_name, out_name = options.positional[0], options.positional[1]
    arguments = options.positional[2:]
    request = options.results
    try:
        clash = results.clashing_file(request, [("OutFile", out_name), ("InFile", in_name),
                                                ("the log", LOG_NAME)])
        if clash is not None:
            raise Refusal(clash, EXIT_USAGE)
        tool = resolve_tool(options.tool)
        check_result_options(tool, request)
        forkserver = options.local_workers is not None and start_forkserver()
        try:
            import dask
            import distributed
        except ImportError as error:
            raise Refusal("Dask distributed cannot be imported by %s (%s); install Debian's "
                          "python3-distributed" % (sys.executable, error), EXIT_USAGE)
        trim_version_report()
        if forkserver:
            dask.config.set({"distributed.worker.multiprocessing-method": "forkserver"})
        try:
            with open(in_name, "rb") as f:
                list_data, list_error = f.read(), None
            in_stat = os.stat(in_name)
        except OSError as error:
            list_data, list_error, in_stat = None, error, None
        shown = {}
        if list_data is not None:
            task_list, shown = worker_list(list_data, os.fsencode(os.getcwd()))
        out_fd, positioned = open_outfile(out_name)
    except Refusal as refusal:
        if refusal.stdout_text:
            sys.stdout.write(refusal.stdout_text)
        complain(str(refusal))
        return refusal.exit_code
    try:
        try:
            for name in request.files().values():
                results.remove_result_file(name)   # of an earlier run, as OutFile is emptied
        except OSError as error:
            complain("%s: %s" % (error.filename, error.strerror))
            return EXIT_WRITE
        if in_stat is not None and os.path.samestat(in_stat, os.fstat(out_fd)):
            task_list, shown = b"", {}  # the tool, too, finds the list emptied
        if list_error is not None:
            sys.stdout.write("Quillfinch: Can't open file %s \n" % in_name)
            complain("%s: %s" % (in_name, list_error.strerror))
            return 1
        scratch = tempfile.mkdtemp(prefix=".quillfinch-dask-",
                                   dir=scratch_parent(options.scratch, out_name, positioned))
        try:
            list_path = os.path.join(scratch, LIST_NAME)
            with open(list_path, "wb") as f:
                f.write(task_list)
            shown[os.fsencode(list_path)] = os.fsencode(in_name)
            groups = pass_groups(options.tasks)
            merge = results.ResultMerge(request) if request.files() else None
            assembly = Assembly(out_fd, positioned, os.path.join(os.getcwd(), LOG_NAME),
                                scratch, groups, merge)
            run = Run(distributed, options, tool, list_path, arguments, scratch, shown,
                      assembly, groups, started)
            return run.run()
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    finally:
        os.close(out_fd)


class Run:
    """One run on the cluster: the tasks, the loop that waits for them and
    the closing report."""

    def __init__(self, distributed, options, tool, list_path, arguments, scratch, shown,
                 assembly, groups, started):
        self.distributed = distributed
        self.options = options
        self.tool = tool
        self.list_path = list_path
        self.arguments = arguments
        self.scratch = scratch
        self.shown = shown
        self.assembly = assembly
        self.groups = groups
        self.started = started
        self.out_name = options.positional[1]

    def run(self):
        for signum in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, interrupt)
        cluster = client = None
        assembly = self.assembly
        try:
            try:
                cluster, client = self.connect()
            except (OSError, TimeoutError) as error:
                complain("cannot reach the scheduler: %s" % error)
                return EXIT_CLUSTER
            assembly.start()
            self.wait_for_tasks(client)
        except OSError as error:   # the connection to the scheduler was lost
            assembly.abandon()
            self.close(cluster, client)
            assembly.wait()
            complain("lost the cluster: %s" % describe(error))
            complain("%s holds %s" % (self.out_name, held_passes(assembly.passes_done)))
            return EXIT_CLUSTER
        except KeyboardInterrupt as stop:
            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(signum, signal.SIG_IGN)
            assembly.abandon()
            self.close(cluster, client)
            assembly.wait()
            signum = stop.args[0] if stop.args else signal.SIGINT
            complain("interrupted; %s holds %s" % (self.out_name, held_passes(assembly.passes_done)))
            return 128 + int(signum)
        except BaseException:
            assembly.abandon()
            self.close(cluster, client)
            raise
        # The last parts are appended while the cluster closes.
        self.close(cluster, client)
        assembly.wait()
        return self.report()

    def connect(self):
        distributed = self.distributed
        if self.options.local_workers is None:
            client = distributed.Client(self.options.scheduler)
            if not client.scheduler_info().get("workers"):
                say("no worker has joined the scheduler yet; waiting")
            return None, client
        self.worker_space = tempfile.mkdtemp(prefix="quillfinch-dask-workers-")
        # No dashboard; the scheduler's small HTTP server (health, metrics)
        # on a free port rather than on the dashboard's, which another
        # cluster of the machine may hold.
        cluster = distributed.LocalCluster(n_workers=self.options.local_workers,
                                           threads_per_worker=1, processes=True,
                                           dashboard_address=None, memory_limit=0,
                                           local_directory=self.worker_space,
                                           scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
        return cluster, distributed.Client(cluster)

    def close(self, cluster, client):
        # Tasks still running see the stop mark and end their tool.
        try:
            open(os.path.join(self.scratch, STOP_NAME), "wb").close()
        except OSError:
            pass
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
        if getattr(self, "worker_space", None):
            shutil.rmtree(self.worker_space, ignore_errors=True)
            self.worker_space = None

    def wait_for_tasks(self, client):
        """Submits the tasks and hands their outcomes to the assembly as
        they end, until it needs no more."""
        distributed = self.distributed
        run_id = uuid.uuid4().hex[:12]
        request = self.options.results
        jobs = [{"index": index, "passes_text": pass_range_text(passes), "tool": self.tool,
                  "list": self.list_path, "arguments": list(self.arguments),
                  "scratch": self.scratch, "result_flags": request.tool_flags(),
                  "result_files": request.task_files()}
                 for index, passes in enumerate(self.groups)]
        # One submission for all: the workers start on the first tasks at
        # once, and Dask starts the tasks of one submission in their order.
        futures = client.map(run_task, jobs, retries=TASK_RETRIES,
                             key=["quillfinch-passes-%s-%s" % (job["passes_text"], run_id)
                                  for job in jobs])
        index_of = {future.key: index for index, future in enumerate(futures)}
        assembly = self.assembly
        received = set()
        for future, result in distributed.as_completed(futures, with_results=True,
                                                       raise_errors=False):
            index = index_of[future.key]
            if assembly.finished():
                break
            if index >= assembly.end or future.status == "cancelled":
                continue
            if future.status == "finished":
                outcome = result
                if outcome.get("stopped"):
                    continue
            else:
                # The exception, as (type, value, traceback).
                outcome = result[1] if isinstance(result, tuple) else result
            # Not kept on the cluster: a worker that dies later need not
            # make it again.
            future.release()
            received.add(index)
            passes = self.groups[index]
            if isinstance(outcome, dict):
                failed = outcome["exit_code"] != 0
                say("%s on %s: %s%.1f s, %s bytes (%d of %d tasks)"
                    % (passes_label(passes), outcome["host"],
                       "exit code %d after " % outcome["exit_code"] if failed else "",
                       outcome["seconds"], format(outcome["bytes"], ","), len(received),
                       len(self.groups)))
            else:
                failed = True
            if failed:
                client.cancel(futures[index + 1:])
            assembly.put(index, outcome)
            if all(i in received for i in range(assembly.end)):
                return
        # The loop ended short of a task (cancelled on the cluster's side).
        for index in range(assembly.end):
            if index not in received:
                assembly.put(index, RuntimeError("the task was cancelled on the cluster"))
                return

    def report(self):
        assembly = self.assembly
        if assembly.error is not None:
            error = assembly.error
            complain("%s: %s" % (self.out_name if error.filename is None else error.filename,
                                 error.strerror))
            complain("%s holds %s" % (self.out_name, held_passes(assembly.passes_done)))
            return EXIT_WRITE
        outcome = assembly.stopped_at
        if outcome is None:
            written = self.write_results()
            if written != 0:
                return written
            distinct = assembly.distinct
            if distinct is None:
                distinct = assembly.bytes // line_length(self.options.positional)
            say("%d passes in %d tasks, %s distinct phrases, %.1f s wall time"
                % (PASS_COUNT, len(self.groups), format(distinct, ","),
                   time.monotonic() - self.started))
            return 0
        if not isinstance(outcome, dict):
            passes = self.groups[assembly.next]
            complain("the task of %s could not be run: %s" % (passes_label(passes),
                                                              describe(outcome)))
            complain("%s holds %s" % (self.out_name, held_passes(assembly.passes_done)))
            return EXIT_CLUSTER
        passes = self.groups[outcome["index"]]
        done_in_task = outcome["log"].count(NEXT_REPORT_LINE)
        failing = passes[min(done_in_task, len(passes) - 1)]
        shown = dict(self.shown)
        shown[os.fsencode(outcome["part_name"])] = os.fsencode(self.out_name)
        say("pass %d failed (task of %s on %s, exit code %d); %s holds %s"
            % (failing, passes_label(passes), outcome["host"], outcome["exit_code"],
               self.out_name, held_passes(assembly.passes_done)))
        sys.stdout.buffer.write(show_as_submitted(failure_text(outcome["stdout"]), shown))
        sys.stdout.flush()
        sys.stderr.buffer.write(show_as_submitted(outcome["stderr"], shown))
        sys.stderr.flush()
        return outcome["exit_code"]

    def write_results(self) -> int:
        """Writes the merged result files of a run that succeeded; 0 when
        they are all in place (or none is asked for), else the exit code,
        with none of them left."""
        merge = self.assembly.merge
        if merge is None:
            return 0
        if merge.failure is not None:
            complain(merge.failure)
            return EXIT_CLUSTER
        files = self.options.results.files()
        try:
            contents = merge.contents([os.fsencode(a) for a in self.options.argv],
                                      time.monotonic() - self.started)
            results.write_result_files(files, contents)
        except results.ResultError as error:
            complain(str(error))
            return EXIT_CLUSTER
        except OSError as error:
            complain("%s: %s" % (error.filename, error.strerror))
            return EXIT_WRITE
        except KeyboardInterrupt as stop:
            signum = stop.args[0] if stop.args else signal.SIGINT
            complain("interrupted while writing the result files; none is left")
            return 128 + int(signum)
        return 0


def describe(error):
    text = str(error)
    return "%s: %s" % (type(error).__name__, text) if text else type(error).__name__


def failure_text(stdout):
    """The tool's failure message: its stdout from the last line that begins
    with 'Quillfinch: ' on (the last lines if there is none)."""
    at = stdout.rfind(b"\nQuillfinch: ")
    if at >= 0:
        return stdout[at + 1:]
    if stdout.startswith(b"Quillfinch: "):
        return stdout
    return b"\n".join(stdout.rstrip(b"\n").split(b"\n")[-3:]) + b"\n"


def show_as_submitted(text, shown):
    """text with the names the task used replaced by the names a run in the
    submitting directory would have printed."""
    if not shown or not text:
        return text
    pattern = re.compile(b"|".join(re.escape(k) for k in sorted(shown, key=len, reverse=True)))
    return pattern.sub(lambda m: shown[m.group(0)], text)


def leave(exit_code):
    """Ends the process without the interpreter's slow teardown of what Dask
    left loaded; everything the run opened is closed by now."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except OSError:
            pass
    multiprocessing = sys.modules.get("multiprocessing")
    if multiprocessing is not None:
        for child in multiprocessing.active_children():
            child.kill()   # a worker process that did not end with its cluster
    os._exit(exit_code)


if __name__ == "__mp_main__":
    # This script as the local workers' server process loads it.
    trim_version_report()

if __name__ == "__main__":
    leave(main(sys.argv[1:]))
