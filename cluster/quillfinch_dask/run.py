"""One run on the cluster, from the submitting side: the cluster or the
scheduler connected to, the tasks submitted, the loop that hands their
outcomes to the assembly as they end, and the closing report.

The client and a local cluster are held in with blocks, so that they are
closed however the run ends; before the client closes, the run's stop
event is set, and the tasks still running end their tool. The assembly is
abandoned before the cluster closes when the run ends early (an error, an
interrupt), so that OutFile holds whole parts only; an interrupt while the
last parts are appended, the cluster closed, ends the run the same way.

Before the run begins (begin empties OutFile or takes it up, and starts
the lease of the scratch folder), the session passes the checks of
preflight.py: the scheduler reached in time, a worker joined, the probe on
every worker; the tasks go to the workers that passed only. A check that
fails ends the run with OutFile and the scratch folder as they were.

Each outcome is checked against the run's record of its files
(identity.py) as it arrives; one that found a file changed ends the run as
a failed pass does, with the tool's message for it. A task whose failure
is its worker's doing (preflight.worker_fault: the tool not started there,
an input this machine opens but the worker cannot) is told from a change
first, and is submitted again to the workers that passed and have not
failed so; it ends the run as a cluster failure when none is left. When
every worker that passed has left the scheduler (a worker that died and
was started again joins under a new address), the workers there are
probed and the tasks still to come go to those that pass. A
scheduler lost mid-run ends it so too, OutFile holding the whole parts
appended so far. The parts taken up from an earlier run (resume.py) are
handed to the assembly as they are, and only the tasks of the others are
submitted.
"""

import contextlib
import os
import re
import signal
import sys
import tempfile
import time
import traceback
import uuid
from types import FrameType, ModuleType
from typing import (Any, Callable, Dict, Iterator, List, Optional, Protocol, Set, Tuple,
                    cast)

from .assembly import Arrival, Assembly
from .command_line import Options
from .common import (EXIT_CLUSTER, EXIT_SUCCESS, EXIT_WRITE, PASS_COUNT, SIGNAL_EXIT_BASE,
                     Refusal, complain, describe, held_passes, line_length, pass_range_text,
                     passes_label, refuse_run, say)
from .preflight import (ClusterFailure, connect, probe_request, probe_workers, wait_for_worker,
                        worker_fault)
from .formats import ResultError
from .identity import EXIT_CHANGED, InputRecord, changed_console, changed_error
from .resume import TakenUp
from .results import write_result_files
from .task import Job, JobFields, OutcomeFields, TaskOutcome, run_task

TASK_RETRIES = 3            # attempts Dask makes after a task's worker was lost
RUN_ID_LENGTH = 12          # hex digits of the name that sets a run's keys apart
FAILURE_TAIL_LINES = 3      # lines of the tool's console shown when it gave no message
INTERRUPTING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
FAILURE_MARK = b"Quillfinch: "   # the beginning of the tool's failure message
ARRIVAL_POLL_SECONDS = 0.1   # between two looks for an outcome that has come in
WATCH_SECONDS = 2.0          # between two looks at the scheduler's workers, meanwhile


class Sink(Protocol):
    """Where the loop hands the outcomes of a set of tasks: the assembly of
    OutFile, or what a map-reduce gathers its maps' outcomes in. Task
    indices from end on are not needed."""
    end: int

    def put(self, index: int, outcome: Arrival) -> None: ...

    def finished(self) -> bool: ...


class TaskFuture(Protocol):
    """What the run uses of a distributed.Future."""
    key: str
    status: str

    def release(self) -> None: ...


class Client(Protocol):
    """What the run uses of a distributed.Client."""
    status: str

    def map(self, func: Callable[[JobFields], Optional[OutcomeFields]],
            jobs: List[JobFields], *, retries: int, key: List[str], workers: List[str],
            allow_other_workers: bool) -> List[TaskFuture]: ...

    def submit(self, func: Callable[..., Any], *args: Any, **kwargs: Any) -> Any: ...

    def cancel(self, futures: List[TaskFuture]) -> None: ...

    def scheduler_info(self) -> Dict[str, Any]: ...

    def who_has(self, futures: List[TaskFuture]) -> Dict[str, List[str]]: ...

    def wait_for_workers(self, n_workers: int, timeout: Optional[float]) -> None: ...


def interrupt(signum: int, frame: Optional[FrameType]) -> None:
    """The handler of SIGTERM and SIGHUP: the run ends as at SIGINT."""
    raise KeyboardInterrupt(signum)


def ignore_signals() -> None:
    """No more interrupts while a run that was interrupted closes."""
    for signum in INTERRUPTING:
        signal.signal(signum, signal.SIG_IGN)


def exit_code_of(stop: KeyboardInterrupt) -> int:
    """128 + the number of the signal that interrupted the run."""
    signum = stop.args[0] if stop.args else signal.SIGINT
    return SIGNAL_EXIT_BASE + int(signum)


def failure_text(stdout: bytes) -> bytes:
    """The tool's failure message: its stdout from the last line that begins
    with 'Quillfinch: ' on (the last lines if there is none)."""
    at = stdout.rfind(b"\n" + FAILURE_MARK)
    if at >= 0:
        return stdout[at + 1:]
    if stdout.startswith(FAILURE_MARK):
        return stdout
    return b"\n".join(stdout.rstrip(b"\n").split(b"\n")[-FAILURE_TAIL_LINES:]) + b"\n"


def show_as_submitted(text: bytes, shown: Dict[bytes, bytes]) -> bytes:
    """text with the names the task used replaced by the names a run in the
    submitting directory would have printed."""
    if not shown or not text:
        return text
    pattern = re.compile(b"|".join(re.escape(k) for k in sorted(shown, key=len, reverse=True)))
    return pattern.sub(lambda m: shown[m.group(0)], text)


class Run:
    """One run on the cluster: the tasks, the loop that waits for them and
    the closing report."""

    def __init__(self, distributed: ModuleType, options: Options, tool: str, list_path: str,
                 arguments: List[str], scratch: str, shown: Dict[bytes, bytes],
                 assembly: Assembly, groups: List[List[int]], started: float,
                 record: Optional[InputRecord] = None,
                 begin: Optional[Callable[[int], TakenUp]] = None) -> None:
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
        self.record = record if record is not None else InputRecord()
        self.taken = TakenUp()         # what begin took up from an earlier run
        self.out_name = options.positional[1]
        self.run_id = uuid.uuid4().hex[:RUN_ID_LENGTH]
        self.stop_event = "quillfinch-stop-%s" % self.run_id
        self.begin = begin             # empties or takes up OutFile once checked
        self.begun = False
        self.address = options.scheduler or "the local cluster"
        self.workers: List[str] = []   # the workers that passed the probe
        self.attempts = 0              # tasks submitted again, for their keys
        self.probes = 0                # probes of the workers, for their keys
        self.left_out: Set[str] = set()   # workers a task failed on for their own sake

    def run(self) -> int:
        """The run to its end; its exit code."""
        for signum in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, interrupt)
        assembly = self.assembly
        connected = False
        try:
            with self.session() as client:
                connected = True
                try:
                    count = self.plan_tasks()
                    if self.begin is not None:
                        self.taken = self.begin(count)
                    self.begun = True
                    assembly.start()
                    self.wait_for_tasks(client)
                except KeyboardInterrupt:
                    ignore_signals()
                    assembly.abandon()
                    raise
                except BaseException:
                    assembly.abandon()
                    raise
            # The last parts are appended while the cluster closes and
            # after; an interrupt meanwhile ends the run as any other.
            assembly.wait()
        except ClusterFailure as failure:   # before the run began
            self.debug_trace(failure)
            for line in failure.lines:
                complain(line)
            complain("%s is left as it was" % self.out_name)
            return EXIT_CLUSTER
        except Refusal as refusal:          # OutFile could not be emptied
            assembly.wait()
            return refuse_run(refusal)
        except OSError as error:
            self.debug_trace(error)
            if not connected:
                complain("cannot reach the scheduler at %s: %s" % (self.address, error))
                complain("%s is left as it was" % self.out_name)
                return EXIT_CLUSTER
            assembly.wait()   # the connection to the scheduler was lost
            complain("the scheduler at %s was lost (%s)" % (self.address, describe(error)))
            complain("%s holds %s" % (self.out_name, held_passes(assembly.passes_done)))
            return EXIT_CLUSTER
        except KeyboardInterrupt as stop:   # also while connecting, closing or appending
            ignore_signals()
            assembly.abandon()
            assembly.wait()
            if self.begun:
                complain("interrupted; %s holds %s" % (self.out_name,
                                                       held_passes(assembly.passes_done)))
            else:
                complain("interrupted; %s is left as it was" % self.out_name)
            return exit_code_of(stop)
        return self.report()

    @contextlib.contextmanager
    def session(self) -> Iterator[Client]:
        """The client of the run, on the scheduler given or on a local
        cluster started for the run (its workers' folders in a temporary
        folder of their own), all closed at the end, the stop event set
        first."""
        distributed = self.distributed
        address = self.options.address
        if address is not None:
            with connect(distributed, address, self.options.connect_timeout) as client:
                if not client.scheduler_info().get("workers"):
                    say("no worker has joined the scheduler yet; waiting up to %d s"
                        % self.options.wait_workers)
                wait_for_worker(client, self.address, self.options.wait_workers)
                self.check_workers(client)
                with self.stopping(client):
                    yield client
            return
        with tempfile.TemporaryDirectory(prefix="quillfinch-dask-workers-",
                                         ignore_cleanup_errors=True) as worker_space:
            # No dashboard; the scheduler's small HTTP server (health,
            # metrics) on a free port rather than on the dashboard's, which
            # another cluster of the machine may hold.
            with distributed.LocalCluster(n_workers=self.options.local_workers,
                                          threads_per_worker=1, processes=True,
                                          dashboard_address=None, memory_limit=0,
                                          local_directory=worker_space,
                                          scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}
                                          ) as cluster:
                with distributed.Client(cluster) as client:
                    self.address = str(cluster.scheduler_address)
                    self.check_workers(client)
                    with self.stopping(client):
                        yield client

    def check_workers(self, client: Client) -> None:
        """The probe on every worker of the scheduler: the workers that
        passed become the run's, but for those a task already failed on
        for their own sake; those that did not pass are named on stderr.
        Raises ClusterFailure when none is left."""
        request = probe_request(self.tool, self.list_path, self.scratch)
        self.probes += 1
        passed, faults = probe_workers(self.distributed, client, request,
                                       "%s-%d" % (self.run_id, self.probes))
        self.workers = [worker for worker in passed if worker not in self.left_out]
        for line in faults:
            complain("%s; left out of the run" % line)
        if not self.workers:
            raise ClusterFailure(["no worker of the scheduler that passed the probe is left "
                                  "for the run"])

    def debug_trace(self, error: BaseException) -> None:
        """The traceback of error on stderr, with --debug."""
        if self.options.debug:
            traceback.print_exception(type(error), error, error.__traceback__)

    @contextlib.contextmanager
    def stopping(self, client: Client) -> Iterator[None]:
        """Sets the run's stop event on the way out, while the client is
        still connected: tasks still running then end their tool."""
        try:
            yield
        finally:
            if client.status == "running":
                try:
                    self.distributed.Event(self.stop_event, client=client).set()
                except (OSError, RuntimeError):
                    pass

    def plan_tasks(self) -> int:
        """The run's tasks, planned once the cluster is checked; the number
        of them whose parts begin may take up from an earlier run:
        pass-split's are the pass groups, all of them."""
        return len(self.groups)

    def label(self, index: int) -> str:
        """The task index as the console names it."""
        return passes_label(self.groups[index])

    def task_count(self) -> int:
        """The tasks of the run, for the console's line per task."""
        return len(self.groups)

    def failing_pass(self, outcome: TaskOutcome) -> int:
        """The pass whose failure the outcome of a failed task tells of."""
        passes = self.groups[outcome.index]
        return passes[min(outcome.passes_reported(), len(passes) - 1)]

    def jobs(self) -> List[Job]:
        """The tasks of the run, one per group of passes."""
        request = self.options.results
        return [Job(index=index, passes_text=pass_range_text(passes), tool=self.tool,
                    list_path=self.list_path, arguments=list(self.arguments),
                    scratch=self.scratch,
                    result_flags=request.tool_flags() + self.options.task_flags(),
                    result_files=request.task_files(), stop_event=self.stop_event,
                    watched=list(self.record.paths))
                for index, passes in enumerate(self.groups)
                if index >= len(self.taken.prefix) and index not in self.taken.whole]

    def wait_for_tasks(self, client: Client) -> None:
        """Submits the tasks and hands their outcomes to the assembly as
        they end, until it needs no more."""
        received = set(range(len(self.taken.prefix)))
        for index, reused in sorted(self.taken.whole.items()):
            received.add(index)
            self.assembly.put(index, reused)
        self.run_jobs(client, self.jobs(), self.assembly, received)

    def task_key(self, job: Job, attempt: Optional[int] = None) -> str:
        """The key of a task on the cluster: the job's name and the run's,
        and the number of a later submission."""
        key = "quillfinch-%s-%s" % (job.name().replace(" ", "-"), self.run_id)
        return key if attempt is None else "%s-%d" % (key, attempt)

    def run_jobs(self, client: Client, jobs: List[Job], sink: Sink, received: Set[int]) -> None:
        """Submits jobs and hands their outcomes to sink as they end, until
        it needs no more (received holding the indices it has already).
        A task that failed for its worker's sake is submitted again
        (resubmit)."""
        distributed = self.distributed
        # One submission for all: the workers start on the first tasks at
        # once, and Dask starts the tasks of one submission in their order.
        futures = client.map(run_task, [job.fields() for job in jobs], retries=TASK_RETRIES,
                             key=[self.task_key(job) for job in jobs],
                             workers=list(self.workers), allow_other_workers=False) \
            if jobs else []
        job_of = {job.index: job for job in jobs}
        # The future of each task index that is still to come in, the
        # latest submission of its job.
        current = {job.index: future for job, future in zip(jobs, futures)}
        index_of = {future.key: job.index for job, future in zip(jobs, futures)}
        assembly = sink
        completed = distributed.as_completed(futures, with_results=True, raise_errors=False)

        def rehome() -> None:
            """Every worker the run may use has left the scheduler (a worker
            that died and was started again joins under a new address): the
            workers there now are probed, and the tasks still to come are
            submitted again to those that pass. Raises ClusterFailure when
            none does."""
            self.check_workers(client)
            for index in sorted(current):
                again = self.submit_again(client, job_of[index])
                client.cancel([current[index]])
                current[index] = again
                index_of[again.key] = index
                completed.add(again)

        try:
            self.take_outcomes(client, completed, rehome, current, job_of, index_of, received,
                               sink)
        except ClusterFailure as failure:
            for index in range(assembly.end):
                if index not in received:
                    assembly.put(index, failure)
                    return

    def arrivals(self, client: Client, completed: Any, rehome: Callable[[], None]
                 ) -> Iterator[Tuple[TaskFuture, Any]]:
        """What completed hands over, as it comes in; while nothing comes,
        a look at the scheduler's workers every WATCH_SECONDS, and rehome
        called when there are workers but none the run may use."""
        looked = time.monotonic()
        while not completed.is_empty():
            if completed.has_ready():
                yield next(completed)
                continue
            time.sleep(ARRIVAL_POLL_SECONDS)
            if time.monotonic() - looked < WATCH_SECONDS or client.status != "running":
                continue
            looked = time.monotonic()
            present = client.scheduler_info().get("workers", {})
            if present and not any(worker in present for worker in self.workers):
                rehome()

    def take_outcomes(self, client: Client, completed: Any, rehome: Callable[[], None],
                      current: Dict[int, TaskFuture], job_of: Dict[int, Job],
                      index_of: Dict[str, int], received: Set[int], assembly: Sink) -> None:
        """Hands the outcomes to the assembly as they come in (arrivals),
        current holding the latest future of each task still to come in;
        a task that failed for its worker's sake is submitted again
        (resubmit). Returns once the assembly (or another sink) needs no
        more, or the loop ended short of a task."""
        for future, result in self.arrivals(client, completed, rehome):
            index = index_of[future.key]
            if assembly.finished():
                break
            if future.status == "cancelled" and client.status != "running":
                break   # the scheduler was lost
            if index >= assembly.end or future.status == "cancelled" \
                    or future is not current.get(index):
                continue
            outcome: Arrival
            # Told by what came in rather than by the future's status, which
            # goes back to pending when the worker that holds the result
            # dies after it came in.
            if result is None or isinstance(result, dict):
                if result is None:
                    continue   # the task saw the stop event
                outcome = TaskOutcome.arrived(cast(OutcomeFields, result))
                # A worker's fault first: an input it cannot see it
                # reports as a file it could not state.
                fault = worker_fault(outcome.exit_code, outcome.stdout, self.list_path) \
                    if outcome.failed() else None
                if fault is not None:
                    again = self.resubmit(client, future, job_of[index], fault)
                    if again is not None:
                        current[index] = again
                        index_of[again.key] = index
                        completed.add(again)
                        continue
                    outcome = ClusterFailure([
                        "the task of %s failed on every worker that passed the probe; on the "
                        "last: %s" % (self.label(index), fault)])
                else:
                    outcome.changed = self.record.first_change(outcome.opened)
            else:
                # The exception, as (type, value, traceback).
                error = result[1] if isinstance(result, tuple) else result
                outcome = error if isinstance(error, BaseException) else RuntimeError(error)
            # Not kept on the cluster: a worker that dies later need not
            # make it again.
            future.release()
            received.add(index)
            if isinstance(outcome, TaskOutcome):
                failed = outcome.ends_run()
                say("%s on %s: %s%.1f s, %s bytes (%d of %d tasks)"
                    % (self.label(index), outcome.host,
                       "exit code %d after " % outcome.exit_code if failed else "",
                       outcome.seconds, format(outcome.part_bytes, ","), len(received),
                       self.task_count()))
            else:
                failed = True
            later = [f for i, f in sorted(current.items()) if i > index]
            current.pop(index, None)
            if failed and later:
                client.cancel(later)
            assembly.put(index, outcome)
            if all(i in received for i in range(assembly.end)):
                return
        # The loop ended short of a task: the scheduler lost, or the task
        # cancelled on the cluster's side.
        for index in range(assembly.end):
            if index not in received:
                assembly.put(index, ClusterFailure(["the scheduler at %s was lost"
                                                    % self.address])
                             if client.status != "running"
                             else RuntimeError("the task was cancelled on the cluster"))
                return

    def resubmit(self, client: Client, future: TaskFuture, job: Job,
                 fault: str) -> Optional[TaskFuture]:
        """The job submitted again to the workers that passed the probe but
        the one its task failed on for fault (which is left out from now
        on); None when no such worker is left."""
        where = list(client.who_has([future]).get(future.key, []))
        future.release()
        self.left_out.update(where)
        self.workers = [worker for worker in self.workers if worker not in where]
        if not where or not self.workers:
            return None
        complain("%s on worker %s: %s; left out of the run, the task is run again"
                 % (self.label(job.index), ", ".join(where), fault))
        return self.submit_again(client, job)

    def submit_again(self, client: Client, job: Job) -> TaskFuture:
        """The job submitted again, under a key of its own, to the run's
        workers."""
        self.attempts += 1
        again: TaskFuture = client.submit(
            run_task, job.fields(), retries=TASK_RETRIES, pure=False,
            key=self.task_key(job, self.attempts),
            workers=list(self.workers), allow_other_workers=False)
        return again

    def report(self) -> int:
        """The closing lines of a run the cluster saw to its end; its exit
        code."""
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
            if written != EXIT_SUCCESS:
                return written
            distinct = assembly.distinct
            if distinct is None:
                length = line_length(self.options.positional,
                                     self.options.results.files_per_block)
                assert length is not None, "a run that succeeded has a known line length"
                distinct = assembly.bytes // length
            self.closing_lines(distinct)
            return EXIT_SUCCESS
        if isinstance(outcome, ClusterFailure):
            self.debug_trace(outcome)
            for line in outcome.lines:
                complain(line)
            complain("%s holds %s" % (self.out_name, held_passes(assembly.passes_done)))
            return EXIT_CLUSTER
        if not isinstance(outcome, TaskOutcome):
            self.debug_trace(outcome)
            complain("the task of %s could not be run: %s" % (self.label(assembly.next),
                                                              describe(outcome)))
            complain("%s holds %s" % (self.out_name, held_passes(assembly.passes_done)))
            return EXIT_CLUSTER
        if outcome.changed is not None:
            return self.report_change(outcome)
        failing = self.failing_pass(outcome)
        shown = dict(self.shown)
        shown[os.fsencode(outcome.part_name)] = os.fsencode(self.out_name)
        say("pass %d failed (task of %s on %s, exit code %d); %s holds %s"
            % (failing, self.label(outcome.index), outcome.host, outcome.exit_code,
               self.out_name, held_passes(assembly.passes_done)))
        sys.stdout.buffer.write(show_as_submitted(failure_text(outcome.stdout), shown))
        sys.stdout.flush()
        sys.stderr.buffer.write(show_as_submitted(outcome.stderr, shown))
        sys.stderr.flush()
        return outcome.exit_code

    def report_change(self, outcome: TaskOutcome) -> int:
        """The closing lines of a run ended by a task that found one of the
        run's files changed: the runner's line, then the tool's message and
        standard error line for it; the tool's exit code for it."""
        assert outcome.changed is not None
        say("pass %d failed (task of %s on %s, file %s changed); %s holds %s"
            % (self.first_pass(outcome.index), self.label(outcome.index), outcome.host,
               outcome.changed,
               self.out_name, held_passes(self.assembly.passes_done)))
        sys.stdout.buffer.write(changed_console(outcome.changed))
        sys.stdout.flush()
        sys.stderr.buffer.write(changed_error(outcome.changed))
        sys.stderr.flush()
        return EXIT_CHANGED

    def first_pass(self, index: int) -> int:
        """The first pass of task index."""
        return self.groups[index][0]

    def closing_lines(self, distinct: int) -> None:
        """The closing line of a run that succeeded, with the blocks stored."""
        say("%d passes in %d tasks, %s distinct phrases, %.1f s wall time"
            % (PASS_COUNT, len(self.groups), format(distinct, ","),
               time.monotonic() - self.started))

    def write_results(self) -> int:
        """Writes the merged result files of a run that succeeded; 0 when
        they are all in place (or none is asked for), else the exit code,
        with none of them left."""
        merge = self.assembly.merge
        if merge is None:
            return EXIT_SUCCESS
        if merge.failure is not None:
            complain(merge.failure)
            return EXIT_CLUSTER
        files = self.options.results.files()
        try:
            contents = merge.contents([os.fsencode(a) for a in self.options.argv],
                                      time.monotonic() - self.started)
            write_result_files(files, contents)
        except ResultError as error:
            complain(str(error))
            return EXIT_CLUSTER
        except OSError as error:
            complain("%s: %s" % (error.filename, error.strerror))
            return EXIT_WRITE
        except KeyboardInterrupt as stop:
            complain("interrupted while writing the result files; none is left")
            return exit_code_of(stop)
        return EXIT_SUCCESS
