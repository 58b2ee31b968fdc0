"""The assembly of OutFile and the log from the tasks' parts and reports,
in pass order, as the tasks end in any order.

Assembly is a thread beside the loop that waits for the tasks: the loop
puts each outcome in (put), the thread appends the parts one after the
other to OutFile (append_file: in the kernel where the file systems allow
it, else by a plain copy) and the reports to the log, and hands each
task's result files to the merge. OutFile always ends at the end of a
part: a part cut short by an interruption is taken back. The parts
appended are removed by a second thread, since removing a part may wait
for the file system to finish writing it out.

A task whose files were found changed (TaskOutcome.changed) ends the run
as a failed one does, but its part is not appended: OutFile holds the whole
parts of the tasks before it. With a journal (scratch.py), the assembly
says in it before each part how far OutFile and the log may grow, and
after it how far they have, so that a rerun after the runner died can take
them up (resume.py); take_up starts the assembly after the parts OutFile
already holds. The journal's "how far" moves only at a part that
completes a pass (a reduce's part of a pass's last slot range, or any
part of whole passes): a pass's log reports are formed from the stats of
all its units once its last one is in, so a rerun takes up whole passes
only, and runs again the units of a pass cut short.
"""

import errno
import os
import queue
import threading
from typing import Callable, Dict, List, Optional, Union

from .common import passes_label
from .results import ResultMerge
from .scratch import Journal, part_path, write_journal
from .task import TaskOutcome

LEFT_PART_PREFIX = "part-"   # the parts left with --output-parts: part-00000, ...
LEFT_PART_DIGITS = 5         # enough for every reduce task
COPY_CHUNK = 1 << 28   # bytes appended at a time, between checks for an interrupt
PLAIN_COPY_BYTES = 1 << 20   # bytes read at a time by the plain copy
# Errors of copy_file_range that mean the kernel cannot copy between these
# two files: the plain copy takes over.
NO_KERNEL_COPY = (errno.EXDEV, errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP, errno.ETXTBSY,
                  errno.EBADF)

# What a task ended with: its outcome, or the error that kept it from
# running the tool to its end.
Arrival = Union[TaskOutcome, BaseException]


class Interrupted(Exception):
    """The assembly was abandoned in the middle of a part."""


def append_file(destination: int, path: str, at: Optional[int],
                abandoned: Callable[[], bool]) -> int:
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
            if in_kernel and at is not None:
                try:
                    n = os.copy_file_range(source, destination, step, copied, at + copied)
                except OSError as error:
                    if error.errno not in NO_KERNEL_COPY:
                        raise
                    in_kernel = False
                    continue
            else:
                block = os.pread(source, min(step, PLAIN_COPY_BYTES), copied)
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


def parts_name(folder: str, index: int) -> str:
    """The name of part index left in folder (--output-parts): numbered so
    that the names sort in the order of the parts."""
    return os.path.join(folder, "%s%0*d" % (LEFT_PART_PREFIX, LEFT_PART_DIGITS, index))


def leave_part(part: str, folder: str, index: int, abandoned: Callable[[], bool]) -> int:
    """Moves the whole part to its numbered name in folder: renamed when
    the folder is on the scratch folder's file system, else copied under a
    temporary name and renamed. Returns its bytes."""
    size = os.path.getsize(part)
    final = parts_name(folder, index)
    try:
        os.replace(part, final)
        return size
    except OSError as error:
        if error.errno != errno.EXDEV:
            raise
    temporary = final + ".tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    try:
        append_file(fd, part, 0, abandoned)
    finally:
        os.close(fd)
    os.replace(temporary, final)
    os.unlink(part)
    return size


class Assembly(threading.Thread):
    """Appends the tasks' parts to OutFile and their reports to the log in
    pass order, as the outcomes come in (put), beside the loop that waits
    for the tasks. OutFile always ends at the end of a part. The result
    files of each task appended go to merge (None when none are asked
    for), in the same order."""

    def __init__(self, out_fd: int, positioned: bool, log_path: str, scratch: str,
                 groups: List[List[int]], merge: Optional[ResultMerge] = None,
                 parts_folder: Optional[str] = None) -> None:
        super().__init__(name="assembly", daemon=True)
        self.out_fd = out_fd
        self.positioned = positioned
        self.log_path = log_path
        self.scratch = scratch
        self.groups = groups
        self.condition = threading.Condition()
        self.results: Dict[int, Arrival] = {}   # outcomes by task index, not yet appended
        self.end = len(groups)      # the parts after a failed one are not needed
        self.abandon_flag = False
        self.next = 0               # the next part to append
        self.passes_done = 0
        self.bytes = 0
        self.merge = merge
        # Blocks the appended tasks stored; None once one did not tell.
        self.distinct: Optional[int] = 0
        self.stopped_at: Optional[Arrival] = None   # what ended the run early
        self.error: Optional[OSError] = None         # an error writing OutFile or the log
        self.journal: Optional[Journal] = None     # None: no journal is kept
        self.log_bytes = 0
        # The parts, OutFile's bytes and the log's up to the last part that
        # completed a pass: what the journal says is put together.
        self.settled = (0, 0, 0)
        # With --output-parts, the folder the parts are moved to, numbered,
        # instead of being appended to OutFile.
        self.parts_folder = parts_folder
        # What a task adds to the log, formed from its outcome (by default
        # its log reports); a map-reduce of slot ranges forms a pass's
        # reports from the stats of its units.
        self.log_of: Callable[[TaskOutcome], bytes] = lambda outcome: outcome.log
        # How a task is named where its result files cannot be read (by
        # default its passes); a reduce of slot ranges may complete none.
        self.label_of: Callable[[int], str] = \
            lambda index: "the task of %s" % passes_label(self.groups[index])
        self.removals: "queue.Queue[Optional[str]]" = queue.Queue()
        self.remover = threading.Thread(target=self.remove_parts, name="part removal",
                                        daemon=True)

    def set_groups(self, groups: List[List[int]]) -> None:
        """The passes each task completes, once the tasks are known (a
        map-reduce knows its reduce tasks once the cluster is checked);
        before the first outcome is put."""
        with self.condition:
            self.groups = groups
            self.end = min(self.end, len(groups)) if self.results else len(groups)
            self.condition.notify()

    def keep_journal(self, journal: Journal, log_bytes: int) -> None:
        """Keeps the journal in the scratch folder from now on, journal
        holding what does not change in the run (the files, the log's
        bytes at the run's start); the log holds log_bytes now. Before
        start, after take_up."""
        self.journal = dict(journal)
        self.log_bytes = log_bytes
        self.settle()
        self.note(0, 0)

    def take_up(self, prefix: List[TaskOutcome], out_bytes: int) -> None:
        """Starts after the parts OutFile already holds, out_bytes of them,
        the outcomes of their tasks in prefix (their reports are in the log
        already); before start."""
        for outcome in prefix:
            self.passes_done += len(self.groups[outcome.index])
            self.count_in(outcome)
        self.next = len(prefix)
        self.bytes = out_bytes
        self.settle()

    def settle(self) -> None:
        """The parts appended so far are put together for the journal: the
        last of them completed a pass (or none was appended yet)."""
        self.settled = (self.next, self.bytes, self.log_bytes)

    def note(self, part_bytes: int, report_bytes: int) -> None:
        """Says in the journal how far OutFile and the log have been put
        together (settled), and how far they may grow from where they are
        by the next part's part_bytes and report_bytes; a journal that
        cannot be written is left as it was, which a rerun then finds not
        to agree with the files."""
        if self.journal is None:
            return
        parts, out_bytes, log_bytes = self.settled
        self.journal.update(parts=parts, out_bytes=out_bytes,
                            out_max=self.bytes + part_bytes, log_bytes=log_bytes,
                            log_max=self.log_bytes + report_bytes)
        try:
            write_journal(self.scratch, self.journal)
        except OSError:
            pass

    def start(self) -> None:
        self.remover.start()
        super().start()

    def put(self, index: int, outcome: Arrival) -> None:
        """Hands over what task index ended with."""
        with self.condition:
            self.results[index] = outcome
            if not isinstance(outcome, TaskOutcome) or outcome.ends_run():
                self.end = min(self.end, index + 1)
            self.condition.notify()

    def abandon(self) -> None:
        """Stops the assembly at the end of the last whole part."""
        with self.condition:
            self.abandon_flag = True
            self.condition.notify()

    def abandoned(self) -> bool:
        return self.abandon_flag

    def finished(self) -> bool:
        """True once nothing more is coming: all parts added, a task's
        outcome ended the run, or writing failed."""
        return self.next >= self.end or self.stopped_at is not None or self.error is not None

    def run(self) -> None:
        try:
            while True:
                with self.condition:
                    while (not self.abandon_flag and self.next < self.end
                           and self.next not in self.results):
                        self.condition.wait()
                    if self.abandon_flag or self.next >= self.end:
                        return
                    outcome = self.results.pop(self.next)
                if not isinstance(outcome, TaskOutcome) or outcome.changed is not None:
                    self.stopped_at = outcome
                    return
                self.add(outcome)
                self.next += 1
                if outcome.failed():
                    self.stopped_at = outcome
                    return
                if self.groups[outcome.index]:
                    self.settle()
                self.note(0, 0)
        except Interrupted:
            pass
        except OSError as error:
            self.error = error
        finally:
            self.removals.put(None)

    def add(self, outcome: TaskOutcome) -> None:
        """Appends the part and the log reports of one task, and hands its
        result files to the merge when it ended well."""
        passes = self.groups[outcome.index]
        part = part_path(self.scratch, outcome.index)
        report = self.log_of(outcome)
        self.note(outcome.part_bytes, len(report))
        if os.path.exists(part) and self.parts_folder is not None:
            self.bytes += leave_part(part, self.parts_folder, outcome.index, self.abandoned)
        elif os.path.exists(part):
            try:
                self.bytes += append_file(self.out_fd, part,
                                          self.bytes if self.positioned else None,
                                          self.abandoned)
            except BaseException:
                if self.positioned:
                    os.ftruncate(self.out_fd, self.bytes)  # back to the end of a part
                raise
            self.removals.put(part)
        if report:
            with open(self.log_path, "ab") as log:
                log.write(report)
                log.flush()
                if self.journal is not None:
                    st = os.fstat(log.fileno())
                    self.journal.update(log_device=st.st_dev, log_inode=st.st_ino)
                    self.log_bytes = st.st_size
        if not outcome.failed():
            self.passes_done += len(passes)
            self.count_in(outcome)
        else:
            self.passes_done += outcome.passes_reported()

    def count_in(self, outcome: TaskOutcome) -> None:
        """Hands the result files of a task that ended well to the merge
        and counts its blocks."""
        if self.merge is not None:
            self.merge.add(self.label_of(outcome.index), outcome.results)
        self.distinct = None if outcome.distinct is None or self.distinct is None \
            else self.distinct + outcome.distinct

    def remove_parts(self) -> None:
        while True:
            part = self.removals.get()
            if part is None:
                return
            try:
                os.unlink(part)
            except OSError:
                pass

    def wait(self) -> None:
        """Waits for both threads, those that were started."""
        for thread in (self, self.remover):
            if thread.ident is not None:
                thread.join()
