"""The map-reduce mode of a cluster run (--map-reduce): the input read once
across the cluster, by map tasks over shards of the list, and the passes
formed by reduce tasks over runs of units.

A MapReduceRun is a Run (run.py) whose tasks come in two sets, each
submitted, retried and checked by the same loop as pass-split's tasks:

    1. the maps, one per shard (shards.py): each runs the tool with --map
       over its shard on a worker, the run file written under a temporary
       name in the scratch folder and renamed into place once whole, so
       that a map run again after its worker died replaces nothing but a
       whole file by the same bytes;
    2. once every map has ended well, the reduces: each runs the tool with
       --reduce over all the run files, in shard order, for its units, in
       a working folder of its own (its log and swap file), its part to the
       scratch folder as pass-split's tasks write theirs, and its units'
       stats beside (with K > 1); asked for result files, it writes those
       of its units and hands them back as pass-split's tasks do theirs,
       and they are merged by the same code (results.py), the figures of a
       pass cut among reduces summed into the pass's.

The assembly (assembly.py) puts the reduces' parts together in unit order,
as it does pass-split's, or leaves them numbered in --output-parts. The log
of a reduce of whole passes is its passes' reports; with K > 1 a pass's
reports are formed on the submitting machine by the tool's --pass-log from
the stats of the pass's units, once its last unit is in (PassLog).

Every task states the run's files before and after its tool runs, and the
same check as pass-split's ends the run when one changed. A pass that
fails for its data (a full arena, an input that cannot be opened) is run
again alone, the ordinary way (quillfinch --passes=P on a worker, with the
run's result options and files as a reduce has them), and the
run ends with that run's console, log, exit code and OutFile, as
pass-split ends at a failing pass: a map that fails for its data makes
pass 1 run alone; a reduce, its failing unit's pass; and a pass of K > 1
units whose arenas together exceed one pass's arena is run alone too, to
tell whether one run would have filled it. The pass alone is the one
source of what a failure looks like; should it succeed where the map or
the reduce failed, the run ends with the task's own failure.

With K > 1 the outcomes of a pass's tasks are held until all of them are
in (ReduceSink), so that the check of the pass's arena comes first and a
failure ends the run at a pass's start: OutFile holds whole passes.

The run reads the input once in all (the maps' shards, with 47 bytes
before each byte range), and moves the run files (written by the maps,
read by the reduces: every reduce reads the header and directory of every
run file and its own units' sections) and the parts (written by the
reduces, read by the submitter); the closing lines give these bytes.

A rerun after the runner was killed (its scratch folder named after the
mode and the task counts as well) takes up what the earlier run left,
by the rules of pass-split's (resume.py). The plan file of the scratch
folder holds the shards and the reduces' units the files were made for;
a rerun of another plan (the default counts follow the workers) takes
nothing up. The tasks are planned once the cluster is checked, before
OutFile is touched (plan_tasks), so that OutFile and the log are taken up
as pass-split's are: as far as the journal says the reduces' parts were
put together, which is always the end of a pass (assembly.py: a pass's
log is formed from the stats of all its units, so a pass cut short is
run again from its first unit). The reduces OutFile holds are neither
run nor appended again. After them, a run file or a reduce part is taken
up when whole: in place with its record, of the size the record gives,
over the files as recorded; a file written under its temporary name is
never taken. A whole reduce part is taken up whether or not the run files
it was made from are still there; when some reduce is still to run, the
missing maps run first, as every reduce reads every run file. The
message "reused N of K map runs and M of R reduce parts" counts among
the M the reduces OutFile holds: neither is run again. When OutFile or
the log fails the journal's checks, and with --output-parts (whose
folder begin clears), no reduce is taken from OutFile: it is emptied, the
log cut back to where the earlier run began, and the reduces' parts,
taken up whole or not, are put together as in one run.
"""

import contextlib
import json
import os
import re
import subprocess
import tempfile
import time
from typing import Any, Dict, List, Optional, Set, Tuple

from .assembly import Arrival
from .common import (LOG_NAME, PASS_COUNT, complain, pass_groups, passes_label, say)
from .preflight import ClusterFailure, worker_fault
from .resume import whole_tasks
from .run import TASK_RETRIES, Client, Run
from .scratch import ALONE, MAP, PASSES, REDUCE, part_path, record_path, replace_with
from .shards import (ReduceTask, Shard, default_map_tasks, default_reduce_tasks, plan_shards,
                     reduce_tasks)
from .task import Job, OutcomeFields, TaskOutcome, run_task

STATS = "stats"                  # the result file of a reduce of slot ranges
STATS_OPTION = "--stats"
STATS_NAME = "units.stats"
RUNS_NAME = "runs"               # the run files in shard order, for --reduce=@FILE
REPORT_HEADER = b"Quillfinch report:\n"
# The layout of a run file (doc/file_formats.md): its header and the
# directory's entry per unit, which every reduce reads.
RUN_HEADER_BYTES = 112
RUN_DIRECTORY_ENTRY_BYTES = 20
# A unit's stats line: the figures the arena check reads.
STATS_FIGURES = re.compile(rb"^unit=\d+ .* buffer-kb=(\d+) used=(\d+) empty=(\d+) ", re.M)
KB = 1024
ARENA_MARGIN_BYTES = 2 * 242     # two of the widest LEAF records
AUTO = "auto"
STALE_PART = re.compile(r"(part|run|alone)-\d+(\..*)?")
PLAN_NAME = "plan"               # the shards and units the scratch folder's files are of
PASS_LOG_SECONDS = 300           # the longest the tool's --pass-log may take


class MapSink:
    """What the maps' outcomes are gathered in: all of them, or the first
    that ends the run."""

    def __init__(self, count: int) -> None:
        self.end = count
        self.outcomes: Dict[int, TaskOutcome] = {}
        self.ending: Optional[Arrival] = None
        self.ending_index = 0

    def put(self, index: int, outcome: Arrival) -> None:
        if self.ending is not None:
            return
        if isinstance(outcome, TaskOutcome) and not outcome.ends_run():
            self.outcomes[index] = outcome
            return
        self.ending, self.ending_index, self.end = outcome, index, 0

    def finished(self) -> bool:
        return self.ending is not None or len(self.outcomes) == self.end


class ReduceSink:
    """Hands the reduces' outcomes to the assembly; with K > 1 a pass's
    tasks once all are in and the pass's arena is checked. What ends the
    run is handed in at the first task of its pass."""

    def __init__(self, run: "MapReduceRun", client: Client, received: Set[int]) -> None:
        self.run = run
        self.client = client
        self.received = received
        self.tasks = run.reduces
        self.end = len(self.tasks)
        self.held: Dict[int, TaskOutcome] = {}

    def first_of_pass(self, index: int) -> int:
        """The first task of the pass of task index (itself for K = 1)."""
        task = self.tasks[index]
        if task.split == 1:
            return index
        first = task.passes()[0]
        return next(t.index for t in self.tasks if t.passes()[0] == first)

    def tasks_of_pass(self, number: int) -> List[int]:
        return [t.index for t in self.tasks if t.passes()[0] == number]

    def put(self, index: int, outcome: Arrival) -> None:
        if index >= self.end:
            return
        task = self.tasks[index]
        if isinstance(outcome, TaskOutcome) and not outcome.ends_run():
            if task.split == 1:
                self.run.assembly.put(index, outcome)
                return
            self.held[index] = outcome
            number = task.passes()[0]
            members = self.tasks_of_pass(number)
            if all(i in self.held for i in members):
                stats = [self.held[i].results.get(STATS, b"") for i in members]
                if self.run.arena_exceeded(stats):
                    self.fail_at(number, None, members[0])
                else:
                    self.flush(members)
            return
        if isinstance(outcome, TaskOutcome) and outcome.changed is None:
            number = task.passes()[0] + outcome.passes_reported() if task.split == 1 \
                else task.passes()[0]
            self.fail_at(number, outcome, self.first_of_pass(index))
            return
        self.stop(self.first_of_pass(index), outcome)

    def flush(self, members: List[int]) -> None:
        """Hands the held outcomes of the tasks of one pass to the assembly."""
        for i in members:
            self.run.assembly.put(i, self.held.pop(i))

    def stop(self, index: int, outcome: Arrival) -> None:
        """Ends the run at task index with outcome, unless an earlier task
        has; the tasks before it are still needed (and an earlier one may
        end the run in its turn)."""
        if index >= self.end:
            return
        self.end = index + 1
        self.received.add(index)
        for later in [i for i in self.held if i >= index]:
            del self.held[later]
        self.run.assembly.put(index, outcome)

    def fail_at(self, number: int, failed: Optional[TaskOutcome], index: int) -> None:
        """Pass number failed in the reduce failed (or its units' arenas
        together exceed one pass's, failed None): the pass is run alone,
        and its failure ends the run at task index; a pass that succeeds
        alone leaves the run to the reduce's own failure, or goes on."""
        alone = self.run.alone(self.client, number)
        if isinstance(alone, TaskOutcome) and alone.failed() and alone.changed is None:
            self.stop(index, self.run.failure_outcome(number, failed, alone, index))
        elif isinstance(alone, TaskOutcome) and not alone.ends_run():
            if failed is None:
                self.flush(self.tasks_of_pass(number))
            else:
                self.stop(index, failed)
        else:
            self.stop(index, alone)

    def finished(self) -> bool:
        return self.run.assembly.finished()


class PassLog:
    """The log reports a reduce task adds: its own (K = 1), or, with K > 1,
    those the tool's --pass-log forms from the stats of a pass's units once
    its last task is in."""

    def __init__(self, run: "MapReduceRun") -> None:
        self.run = run
        self.stats: List[bytes] = []

    def __call__(self, outcome: TaskOutcome) -> bytes:
        task = self.run.reduces[outcome.index]
        if task.split == 1 or outcome.failed():
            return outcome.log
        self.stats.append(outcome.results.get(STATS, b""))
        if not task.completes():
            return b""
        stats, self.stats = self.stats, []
        return self.run.pass_reports(stats)


class MapReduceRun(Run):
    """A run in map-reduce mode (see the design summary)."""

    def __init__(self, *args: Any, sizes: List[int], resume: bool = False,
                 **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.sizes = sizes
        self.resume = resume   # whether an earlier run of the identity left the folder
        self.shards: List[Shard] = []
        self.reduces: List[ReduceTask] = []
        self.phase = MAP
        self.labels: Dict[int, str] = {}     # of what ended the run, by its index
        self.failed_passes: Dict[int, int] = {}
        self.alone_count = 0
        self.run_bytes = 0
        self.same_plan = False  # whether the earlier run's files are of the run's plan
        self.assembly.log_of = PassLog(self)
        self.assembly.label_of = self.part_label

    # ------------------------------------------------------------ labels

    def label(self, index: int) -> str:
        if index in self.labels:
            return self.labels[index]
        if self.phase == MAP:
            return "map %d (shard %s)" % (index, self.shards[index].text())
        if self.phase == REDUCE:
            return self.reduces[index].label()
        return super().label(index)

    def part_label(self, index: int) -> str:
        """The task of part index, as a failure to read its result files
        names it: a reduce (also one taken up before the maps), or a group
        of passes of a list without entries."""
        if self.reduces and index not in self.labels:
            return "the " + self.reduces[index].label()
        return "the " + self.label(index)

    def task_count(self) -> int:
        if self.phase == MAP:
            return len(self.shards)
        if self.phase == REDUCE:
            return len(self.reduces)
        return super().task_count()

    def failing_pass(self, outcome: TaskOutcome) -> int:
        if outcome.index in self.failed_passes:
            return self.failed_passes[outcome.index]
        if self.phase == REDUCE:
            task = self.reduces[outcome.index]
            return min(task.passes()[0] + outcome.passes_reported(), task.passes()[-1])
        return super().failing_pass(outcome) if self.phase == PASSES else 1

    def first_pass(self, index: int) -> int:
        if self.phase == REDUCE and index not in self.labels:
            return self.reduces[index].passes()[0]
        return super().first_pass(index) if self.phase == PASSES \
            else self.failed_passes.get(index, 1)

    # ------------------------------------------------------------ the tasks

    def plan_tasks(self) -> int:
        """The shards and the reduces, planned for the workers that passed
        the probe (a list without entries runs as pass-split does); the
        reduces whose parts begin may take up from OutFile: all when the
        earlier run's files are of the same plan, else none, nor with
        --output-parts, whose folder begin clears."""
        workers = len(self.workers)
        self.shards = plan_shards(self.sizes, self.options.map_tasks or
                                  default_map_tasks(workers, sum(self.sizes)))
        count = self.options.reduce_tasks or default_reduce_tasks(workers)
        if not self.shards:
            self.phase = PASSES
            self.groups = pass_groups(min(count, PASS_COUNT))
            self.assembly.set_groups(self.groups)
            return 0
        self.reduces = reduce_tasks(count)
        self.assembly.set_groups([task.completes() for task in self.reduces])
        self.same_plan = self.resume and self.earlier_plan() == self.plan()
        return len(self.reduces) if self.same_plan and not self.assembly.parts_folder else 0

    def wait_for_tasks(self, client: Client) -> None:
        """The maps, then the reduces, their outcomes handed to the
        assembly, but for the reduces OutFile holds already (taken) and
        the whole files taken up; a list without entries runs as
        pass-split does."""
        if self.phase == PASSES:
            super().wait_for_tasks(client)
            return
        in_out = len(self.taken.prefix)
        runs_taken, parts_taken = self.take_up_files(in_out)
        reused = in_out + len(parts_taken)
        if runs_taken or reused:
            complain("reused %d of %d map runs and %d of %d reduce parts from an earlier run"
                     % (len(runs_taken), len(self.shards), reused, len(self.reduces)))
        self.run_bytes = sum(outcome.part_bytes for outcome in runs_taken.values())
        if reused < len(self.reduces):
            maps = MapSink(len(self.shards))
            for index, run in sorted(runs_taken.items()):
                maps.put(index, run)
            self.run_jobs(client, [job for job in self.map_jobs() if job.index not in runs_taken],
                          maps, set(runs_taken))
            if maps.ending is not None:
                self.end_in_maps(client, maps)
                return
            self.run_bytes = sum(outcome.part_bytes for outcome in maps.outcomes.values())
        with open(os.path.join(self.scratch, RUNS_NAME), "wb") as runs:
            runs.write(b"".join(os.fsencode(part_path(self.scratch, index, MAP)) + b"\n"
                                for index in range(len(self.shards))))
        self.phase = REDUCE
        received: Set[int] = set(range(in_out)) | set(parts_taken)
        sink = ReduceSink(self, client, received)
        for index, outcome in sorted(parts_taken.items()):
            sink.put(index, outcome)
        self.run_jobs(client, [job for job in self.reduce_jobs() if job.index not in received],
                      sink, received)

    def plan(self) -> bytes:
        """The plan the run's run files and parts are made for: the shards,
        and the units of every reduce."""
        return json.dumps({"shards": [shard.text() for shard in self.shards],
                           "reduces": [[task.units_text(), task.split]
                                       for task in self.reduces]}).encode("ascii")

    def earlier_plan(self) -> Optional[bytes]:
        """The plan the earlier run's files in the scratch folder were made
        for; None when there is none."""
        try:
            with open(os.path.join(self.scratch, PLAN_NAME), "rb") as f:
                return f.read()
        except OSError:
            return None

    def take_up_files(self, in_out: int) -> Tuple[Dict[int, TaskOutcome], Dict[int, TaskOutcome]]:
        """The whole run files, and the whole parts of the reduces from
        in_out on (those before are in OutFile), that an earlier run of the
        same identity and plan left (see the design summary), by task
        index; the rest of what it left is removed but the records of the
        reduces in OutFile, which a later rerun checks again, and the plan
        is written for a rerun."""
        runs: Dict[int, TaskOutcome] = {}
        parts: Dict[int, TaskOutcome] = {}
        if self.same_plan:
            runs = whole_tasks(self.scratch, len(self.shards), self.record, MAP)
            parts = {index: outcome for index, outcome
                     in whole_tasks(self.scratch, len(self.reduces), self.record, REDUCE).items()
                     if index >= in_out}
        kept = {name for kind, taken in ((MAP, runs), (REDUCE, parts)) for index in taken
                for name in (part_path(self.scratch, index, kind),
                             record_path(self.scratch, index, kind))}
        kept.update(record_path(self.scratch, index, REDUCE) for index in range(in_out))
        for name in os.listdir(self.scratch):
            path = os.path.join(self.scratch, name)
            if STALE_PART.fullmatch(name) and path not in kept:
                try:
                    os.unlink(path)
                except OSError:
                    pass
        replace_with(os.path.join(self.scratch, PLAN_NAME), self.plan())
        return runs, parts

    def split(self) -> int:
        return self.reduces[0].split if self.reduces else 1

    def common_job(self, index: int, text: str, kind: str, selection: List[str],
                   flags: List[str], files: List[Any], arguments: List[str]) -> Job:
        return Job(index=index, passes_text=text, tool=self.tool, list_path=self.list_path,
                   arguments=arguments, scratch=self.scratch, result_flags=flags,
                   result_files=files, stop_event=self.stop_event,
                   watched=list(self.record.paths), selection=selection, kind=kind)

    def map_jobs(self) -> List[Job]:
        flags = ["--files-per-block"] if self.options.results.files_per_block else []
        return [self.common_job(index, str(index), MAP,
                                ["--shard=" + shard.text(), "--slot-split=%d" % self.split()],
                                flags, [], [])
                for index, shard in enumerate(self.shards)]

    def reduce_jobs(self) -> List[Job]:
        flags = self.options.results.tool_flags() + self.options.task_flags()
        files = self.options.results.task_files()
        if self.split() > 1:
            files.append((STATS, STATS_OPTION, STATS_NAME))
        runs = "--reduce=@" + os.path.join(self.scratch, RUNS_NAME)
        return [self.common_job(task.index, "units-" + task.units_text(), REDUCE,
                                [runs, "--units=" + task.units_text(),
                                 "--slot-split=%d" % task.split],
                                flags, files, list(self.arguments))
                for task in self.reduces]

    # ------------------------------------------------------------ failures

    def end_in_maps(self, client: Client, maps: MapSink) -> None:
        """A map ended the run, at the first reduce OutFile does not hold:
        a change or a cluster failure as it stands, a failure of its data
        by pass 1 run alone. A rerun that took up reduces in OutFile saw
        their passes succeed over the same files: its map's failure stands
        as the map's own, at the pass after them."""
        ending = maps.ending
        at = len(self.taken.prefix)
        self.labels[at] = "map %d (shard %s)" % (maps.ending_index,
                                                  self.shards[maps.ending_index].text())
        self.failed_passes[at] = self.reduces[at].passes()[0]
        if isinstance(ending, TaskOutcome) and ending.changed is None:
            alone = self.alone(client, 1) if at == 0 else None
            if isinstance(alone, TaskOutcome) and alone.failed() and alone.changed is None:
                self.assembly.put(0, self.failure_outcome(1, None, alone, 0))
                return
            # The failure's part is none: a whole part of the reduce an
            # earlier run left is not appended.
            with contextlib.suppress(FileNotFoundError):
                os.unlink(part_path(self.scratch, at))
            ending = TaskOutcome(**dict(vars(ending), index=at, log=b"", part_bytes=0))
        if isinstance(ending, TaskOutcome):
            ending.index = at
        assert ending is not None
        self.assembly.put(at, ending)

    def alone(self, client: Client, number: int) -> Arrival:
        """Pass number run alone, the ordinary way, on a worker of the run,
        with the run's result options and files as every task has them:
        its outcome, or what kept it from running."""
        self.alone_count += 1
        job = self.common_job(number - 1, str(number), ALONE, [],
                              self.options.results.tool_flags() + self.options.task_flags(),
                              self.options.results.task_files(), list(self.arguments))
        say("pass %d is run alone, the way one run of the tool runs it" % number)
        future = client.submit(run_task, job.fields(), retries=TASK_RETRIES, pure=False,
                               key=self.task_key(job, self.alone_count),
                               workers=list(self.workers), allow_other_workers=False)
        try:
            result = future.result()
        except Exception as error:   # the task's own error, as Dask raises it
            return error
        finally:
            future.release()
        if result is None:
            return ClusterFailure(["pass %d alone was stopped" % number])
        outcome = TaskOutcome.arrived(result)
        fault = worker_fault(outcome.exit_code, outcome.stdout, self.list_path) \
            if outcome.failed() else None
        if fault is not None:
            return ClusterFailure(["pass %d alone failed for its worker's sake: %s"
                                   % (number, fault)])
        outcome.changed = self.record.first_change(outcome.opened)
        return outcome

    def failure_outcome(self, number: int, failed: Optional[TaskOutcome], alone: TaskOutcome,
                        index: int) -> TaskOutcome:
        """The outcome that ends the run at task index with pass number's
        failure as one run shows it: a reduce of whole passes keeps the
        passes before number of its part and log, then what the pass alone
        left; else the pass alone's part and log."""
        part = part_path(self.scratch, index)
        alone_part = part_path(self.scratch, number - 1, ALONE)
        log = alone.log
        kept = 0
        if failed is not None and self.split() == 1:
            before = number - self.reduces[index].passes()[0]
            reports = failed.log.split(REPORT_HEADER)
            log = REPORT_HEADER.join(reports[:before + 1]) + alone.log
            kept = os.path.getsize(part) if os.path.exists(part) else 0
        with open(part, "ab" if kept else "wb") as whole:
            if os.path.exists(alone_part):
                with open(alone_part, "rb") as source:
                    whole.write(source.read())
                os.unlink(alone_part)
        self.labels[index] = "pass %d alone" % number
        self.failed_passes[index] = number
        fields: Dict[str, Any] = dict(vars(alone))
        fields.update(index=index, log=log, part_bytes=os.path.getsize(part))
        return TaskOutcome(**fields)

    def arena_exceeded(self, stats: List[bytes]) -> bool:
        """Whether the units of one pass (their stats) used together, but
        for a margin, more than one pass's fixed arena holds; never with
        --buffer-size=auto, whose arena grows."""
        if self.options.buffer_size == AUTO:
            return False
        figures = [m.groups() for data in stats for m in STATS_FIGURES.finditer(data)]
        if not figures:
            return False
        buffer_kb = max(int(kb) for kb, used, empty in figures)
        empty = int(figures[0][2])
        used = sum(int(u) - int(e) for kb, u, e in figures) + empty
        return used + ARENA_MARGIN_BYTES > buffer_kb * KB

    def pass_reports(self, stats: List[bytes]) -> bytes:
        """A pass's log reports as the tool's --pass-log forms them from the
        stats of all its units, run in a folder of its own. Raises OSError."""
        with tempfile.TemporaryDirectory(prefix="quillfinch-pass-log-") as folder:
            names = []
            for n, data in enumerate(stats):
                names.append(os.path.join(folder, "units-%d.stats" % n))
                with open(names[-1], "wb") as f:
                    f.write(data)
            formed = subprocess.run([self.tool, "--pass-log=" + ",".join(names)], cwd=folder,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, timeout=PASS_LOG_SECONDS,
                                    check=False)
            log = os.path.join(folder, LOG_NAME)
            if formed.returncode != 0 or not os.path.exists(log):
                raise OSError(0, "the pass's log cannot be formed (%s)"
                              % formed.stderr.decode(errors="replace").strip(), self.tool)
            with open(log, "rb") as f:
                return f.read()

    # ------------------------------------------------------------ closing

    def closing_lines(self, distinct: int) -> None:
        if self.phase == PASSES:
            super().closing_lines(distinct)
            return
        say("32 passes in %d map and %d reduce tasks (%d slot %s a pass), %s distinct "
            "phrases, %.1f s wall time"
            % (len(self.shards), len(self.reduces), self.split(),
               "range" if self.split() == 1 else "ranges", format(distinct, ","),
               time.monotonic() - self.started))
        complain(self.traffic())

    def traffic(self) -> str:
        """The bytes the run read and moved: the input the maps read, the
        run files written and read, the parts written and read."""
        total = sum(self.sizes)
        read = sum(shard.bytes_read(self.sizes) for shard in self.shards)
        units = PASS_COUNT * self.split()
        heads = len(self.shards) * (RUN_HEADER_BYTES + RUN_DIRECTORY_ENTRY_BYTES * units)
        run_read = len(self.reduces) * heads + (self.run_bytes - heads)
        parts = self.assembly.bytes
        return ("map-reduce traffic: input %s bytes, read %s (%.3f times); run files "
                "written %s, read %s; parts written %s, read %s"
                % (format(total, ","), format(read, ","), read / total if total else 0.0,
                   format(self.run_bytes, ","), format(run_read, ","), format(parts, ","),
                   format(0 if self.assembly.parts_folder else parts, ",")))
