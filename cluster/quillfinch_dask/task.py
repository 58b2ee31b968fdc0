"""One task of a cluster run: the tool over one group of consecutive
passes, on a worker.

Job is what the submitting side hands a task; run_task runs it and hands
back what it did, which the submitting side reads as a TaskOutcome. The
functions and classes of this package travel to the workers by value (the
runner registers its modules with cloudpickle), so a worker needs no copy
of it. Dask sends a task's arguments by reference, though, and a class
that travels by value is rebuilt on the other side, its dataclass fields
lost with the cloudpickle of Debian's Dask; so a job and an outcome each
travel as a plain dictionary (JobFields, OutcomeFields) and are dataclasses
on either side only.

The run ends its tasks early through a distributed.Event named in the job:
a task looks at it before the tool starts and every POLL_SECONDS while it
runs, and kills the tool once it is set. A runner killed outright sets no
event; its lease in the scratch folder (scratch.py) then ends, which the
task looks at as often, so that no task of a run that is gone goes on.

A task states every file its job names (the list and the inputs) just
before its tool starts and again once it has ended, and hands both back
(identity.py), for the submitting side to check against what it recorded.
A task that ends well writes its record (what it hands back) beside its
part and then renames the part into place: a part in place with its record
is whole, and a rerun of the run after the runner died takes it up.
"""

import importlib
import io
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from types import ModuleType
from typing import Callable, Dict, List, Optional, Protocol, Tuple, TypedDict, cast

from .common import LOG_NAME, NEXT_REPORT_LINE
from .identity import Identity, Statement, identity_of, opened_report
from .scratch import PASSES, MAP, lease_check, part_path, write_record

POLL_SECONDS = 0.5         # between two looks at the stop event
PART_POLL_SECONDS = 0.02   # between two looks at a part the tool has not begun
TAIL_BYTES = 1 << 16       # the closing bytes of the tool's console kept
READ_BYTES = 1 << 16       # bytes read from the tool's console at a time
TOOL_SIGNALLED = 0         # a negative exit code: ended by a signal
# The closing line of a run of the tool, and the line of each unit of a
# reduce: the blocks stored, before the count filters.
TOTAL_DISTINCT = re.compile(rb"\nTotal distinct phrases: ([0-9,]+)\n")
UNIT_DISTINCT = re.compile(rb"\nUnit [0-9]+ of [0-9]+ \([^)\n]*\): ([0-9,]+) distinct, ")


class JobFields(TypedDict):
    """A Job as it travels to the worker."""
    index: int
    passes_text: str
    tool: str
    list_path: str
    arguments: List[str]
    scratch: str
    result_flags: List[str]
    result_files: List[Tuple[str, str, str]]
    stop_event: str
    watched: List[str]
    selection: List[str]
    kind: str


@dataclass
class Job:
    """One task: the tool, the passes of the group, the list (names
    absolute), the positional arguments after InFile and OutFile, the
    scratch folder the part goes to, the result options and files
    (kind, option, file name), the name of the stop event, and the files
    the task states before and after its tool runs (absolute names); the
    tool's options that choose the task's work (selection, by default
    --passes of the group) and the kind of task (PASSES, MAP or REDUCE),
    which names its part in the scratch folder. A map's part is its run
    file, which the tool writes in place of OutFile (--map=RUN); it is
    given the list alone."""
    index: int
    passes_text: str
    tool: str
    list_path: str
    arguments: List[str]
    scratch: str
    result_flags: List[str]
    result_files: List[Tuple[str, str, str]]
    stop_event: str
    watched: List[str] = field(default_factory=list)
    selection: List[str] = field(default_factory=list)
    kind: str = PASSES

    def tool_selection(self) -> List[str]:
        """The options that choose the task's work."""
        return list(self.selection) or ["--passes=" + self.passes_text]

    def name(self) -> str:
        """The task as its key and messages name it: "passes N-M", "map N",
        "reduce of units A-B"."""
        if self.kind == PASSES:
            return "passes " + self.passes_text
        return "%s %s" % (self.kind, self.passes_text)

    def fields(self) -> JobFields:
        """The job as it travels to the worker."""
        return {"index": self.index, "passes_text": self.passes_text, "tool": self.tool,
                "list_path": self.list_path, "arguments": list(self.arguments),
                "scratch": self.scratch, "result_flags": list(self.result_flags),
                "result_files": list(self.result_files), "stop_event": self.stop_event,
                "watched": list(self.watched), "selection": list(self.selection),
                "kind": self.kind}


class OutcomeFields(TypedDict):
    """A task that ran the tool to its end, as it travels back."""
    index: int
    exit_code: int
    seconds: float
    part_bytes: int
    log: bytes
    stdout: bytes
    stderr: bytes
    part_name: str
    host: str
    results: Dict[str, bytes]
    distinct: Optional[int]
    opened: Dict[str, Statement]


@dataclass
class TaskOutcome:
    """A task that ran the tool to its end: its exit code, its seconds, the
    bytes of its part, its log reports, the tails of its stdout and stderr,
    the temporary name of its part (as the tool printed it), its host, its
    result files ({kind: bytes}, when it ended well) and the tool's count
    of the blocks its passes stored (OutFile may hold fewer, filtered by
    count), None when its console does not tell; what it stated of the
    files it opened ({absolute name: [before, after]}), and, set on the
    submitting side, the name of the first of them found changed (None
    when all are as recorded)."""
    index: int
    exit_code: int
    seconds: float
    part_bytes: int
    log: bytes
    stdout: bytes
    stderr: bytes
    part_name: str
    host: str
    results: Dict[str, bytes]
    distinct: Optional[int]
    opened: Dict[str, Statement] = field(default_factory=dict)
    changed: Optional[str] = None

    @classmethod
    def arrived(cls, fields: OutcomeFields) -> "TaskOutcome":
        """The outcome a task handed back."""
        return cls(**fields)

    def failed(self) -> bool:
        return self.exit_code != 0

    def ends_run(self) -> bool:
        """True when the run goes no further than this task: its tool
        failed, or a file it opened was found changed."""
        return self.failed() or self.changed is not None

    def passes_reported(self) -> int:
        """The passes whose reports the log holds."""
        return self.log.count(NEXT_REPORT_LINE)


class StopEvent(Protocol):
    """What a task uses of the run's distributed.Event."""

    def is_set(self) -> bool: ...


def stop_check(name: str) -> Callable[[], bool]:
    """A routine that tells whether the run's stop event has been set;
    always False outside a worker (no scheduler to ask) and when the
    scheduler cannot be asked."""
    try:
        dask: ModuleType = importlib.import_module("distributed")
        event: StopEvent = dask.Event(name)
    except (ImportError, ValueError, OSError):
        return lambda: False

    def stopped() -> bool:
        try:
            return event.is_set()
        except (OSError, RuntimeError):
            return False
    return stopped


def wait_for_tool(tool: "subprocess.Popen[bytes]", stopped: Callable[[], bool],
                  part: str) -> Optional[int]:
    """The tool's exit code once it has ended, or None when the run was
    stopped first (the tool is then killed). Wakes at once when the tool
    ends, and asks stopped() every POLL_SECONDS.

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
                if stopped():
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

    def __init__(self, pipe: io.BufferedReader) -> None:
        super().__init__(name="tool output", daemon=True)
        self.pipe = pipe
        self.kept = bytearray()

    def run(self) -> None:
        while True:
            block = self.pipe.read1(READ_BYTES)
            if not block:
                return
            self.kept += block
            if len(self.kept) > 2 * TAIL_BYTES:
                del self.kept[:-TAIL_BYTES]

    def text(self) -> bytes:
        """The kept bytes, once the pipe has ended."""
        self.join()
        self.pipe.close()
        return bytes(self.kept[-TAIL_BYTES:])


def worker_folder() -> Optional[str]:
    """The worker's own folder, which Dask removes with the worker, also
    when the worker dies in the middle of the task; None outside a worker."""
    try:
        from distributed import get_worker
        return str(get_worker().local_directory)
    except (ImportError, ValueError):
        return None


def run_task(fields: JobFields) -> Optional[OutcomeFields]:
    """Runs on a worker: the tool over the group of passes of the job
    fields describe; None when the run was stopped first. Every attempt
    has its own working folder and temporary part name, and the complete
    part is renamed into place, so an attempt run twice (a retry after a
    lost worker) only writes the same bytes again. The result files the
    job names are written by the tool into the working folder, with
    job.result_flags, and handed back, when the tool ended well. Raises RuntimeError for what Dask may try again
    (the tool killed from outside) or what the submitting side reports as
    a task that could not be run."""
    job = Job(**fields)
    event_set = stop_check(job.stop_event)
    lease_ended = lease_check(job.scratch)

    def stopped() -> bool:
        return lease_ended() or event_set()
    if stopped():
        return None
    index = job.index
    whole = part_path(job.scratch, index, job.kind)
    part = "%s.%s.tmp" % (whole, uuid.uuid4().hex)
    workdir = tempfile.mkdtemp(prefix="quillfinch-task-%02d-" % index, dir=worker_folder())
    label = job.name()
    try:
        result_paths = {kind: os.path.join(workdir, name)
                        for kind, option, name in job.result_files}
        if job.kind == MAP:
            command = ([job.tool, "--map=" + part] + job.tool_selection() + job.result_flags
                       + ["--", job.list_path])
        else:
            command = ([job.tool] + job.tool_selection() + job.result_flags
                       + ["%s=%s" % (option, result_paths[kind])
                          for kind, option, name in job.result_files]
                       + ["--", job.list_path, part] + job.arguments)
        setpriv = shutil.which("setpriv")
        if setpriv:
            # The tool ends with the worker process, should that die.
            command = [setpriv, "--pdeathsig", "KILL", "--"] + command
        before: Dict[str, Optional[Identity]] = {path: identity_of(path)
                                                 for path in job.watched}
        started = time.monotonic()
        tool = subprocess.Popen(command, cwd=workdir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stdout = Tail(cast(io.BufferedReader, tool.stdout))
        stderr = Tail(cast(io.BufferedReader, tool.stderr))
        stdout.start()
        stderr.start()
        exit_code = wait_for_tool(tool, stopped, part)
        if exit_code is None:
            stdout.text(), stderr.text()
            return None
        opened = opened_report(job.watched, before)
        stdout_tail, stderr_tail = stdout.text(), stderr.text()
        seconds = time.monotonic() - started
        if exit_code < TOOL_SIGNALLED:
            # Killed from outside (the out-of-memory killer, a signal):
            # not a property of the data, so Dask may try again.
            raise RuntimeError("the tool for %s on %s was ended by signal %d"
                               % (label, socket.gethostname(), -exit_code))
        log = b""
        try:
            with open(os.path.join(workdir, LOG_NAME), "rb") as f:
                log = f.read()
        except FileNotFoundError:
            pass
        size = 0
        if os.path.exists(part):
            size = os.path.getsize(part)
        elif exit_code == 0:
            raise RuntimeError("the tool for %s left no part" % label)
        answers: Dict[str, bytes] = {}
        if exit_code == 0:
            for kind, path in result_paths.items():
                try:
                    with open(path, "rb") as f:
                        answers[kind] = f.read()
                except FileNotFoundError:
                    raise RuntimeError("the tool for %s left no %s file"
                                       % (label, kind)) from None
        found = TOTAL_DISTINCT.search(stdout_tail)
        units = UNIT_DISTINCT.findall(stdout_tail)
        distinct = int(found.group(1).replace(b",", b"")) if found else \
            sum(int(n.replace(b",", b"")) for n in units) if units and exit_code == 0 else None
        # A dictionary as it stands: the TypedDict names its members for
        # the type check only, and need not travel.
        outcome: OutcomeFields = {
            "index": index, "exit_code": exit_code, "seconds": seconds, "part_bytes": size,
            "log": log, "stdout": stdout_tail, "stderr": stderr_tail, "part_name": part,
            "host": socket.gethostname(), "results": answers, "distinct": distinct,
            "opened": opened}
        if exit_code == 0:
            # The record first, the part last: a part in place is whole.
            write_record(job.scratch, index, dict(outcome, stdout=b"", stderr=b""), job.kind)
        if os.path.exists(part):
            os.replace(part, whole)
        return outcome
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
        try:
            os.unlink(part)   # an attempt that did not end well
        except OSError:
            pass
