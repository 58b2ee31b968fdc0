"""The take-up of what an earlier run of the same identity left in its
scratch folder (scratch.py) when its runner was killed outright: OutFile
and the log as far as the journal says they were put together, and every
whole part after that.

The journal holds OutFile's device and inode, and for OutFile and the log
the bytes they held after the last part appended and the most they can
hold if the runner died while appending the next one (out_bytes..out_max,
log_bytes..log_max), and the log's bytes when that run began (log_start).
OutFile and the log are taken up when both are the files the journal names
and their sizes lie in those ranges, and every part they hold has its
record; they are then cut back to out_bytes and log_bytes. Otherwise
OutFile is emptied as by any run, and the log is cut back to log_start
when it is the journal's log and within its range (the reports of the
earlier run would otherwise be there twice); a log that another run has
written to since is left as it is.

A part after those is taken up when it is whole: in place, of the size its
record gives, its record that of a task that ended well and whose files
are as the run has recorded them. A map-reduce run takes up OutFile and
the log here by the same checks, the parts they hold being those of its
reduces, when the earlier run's plan is its own (else no part is taken,
and OutFile is emptied and the log cut back to log_start as above); it
takes up its whole run files and the whole reduce parts after those
itself, by the same rule (whole_tasks; mapreduce.py).
"""

import os
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from .identity import InputRecord
from .prepare import cut_outfile
from .scratch import PASSES, JOURNAL_FORMAT, Journal, part_path, read_journal, read_record
from .task import OutcomeFields, TaskOutcome

OUTCOME_KEYS = set(OutcomeFields.__annotations__)


@dataclass
class TakenUp:
    """What a run takes up: the outcomes of the parts OutFile already holds
    (prefix, in order) and its bytes and the log's, the whole parts after
    them by task index, the log's bytes, and the journal the run goes on
    with."""
    prefix: List[TaskOutcome] = field(default_factory=list)
    out_bytes: int = 0
    log_bytes: int = 0
    whole: Dict[int, TaskOutcome] = field(default_factory=dict)
    journal: Journal = field(default_factory=dict)

    def count(self) -> int:
        return len(self.prefix) + len(self.whole)


def recorded_outcome(scratch: str, index: int, record: InputRecord,
                     kind: str = PASSES) -> Optional[TaskOutcome]:
    """The outcome the record of task index of kind holds, when it is one
    of a task that ended well over the files as recorded; else None."""
    fields = read_record(scratch, index, kind)
    if fields is None or set(fields) != OUTCOME_KEYS:
        return None
    try:
        outcome = TaskOutcome(**fields)  # type: ignore[arg-type]
    except TypeError:
        return None
    if outcome.index != index or outcome.failed() or not isinstance(outcome.opened, dict):
        return None
    if record.first_change(outcome.opened) is not None:
        return None
    return outcome


def whole_outcome(scratch: str, index: int, outcome: Optional[TaskOutcome],
                  kind: str = PASSES) -> Optional[TaskOutcome]:
    """outcome (the record of task index of kind) when the task's part is
    in place and of the size the record gives: the part is whole."""
    path = part_path(scratch, index, kind)
    if outcome is not None and os.path.isfile(path) and \
            file_state(path)[2] == outcome.part_bytes:
        return outcome
    return None


def whole_tasks(scratch: str, count: int, record: InputRecord, kind: str
                ) -> Dict[int, TaskOutcome]:
    """The tasks of kind, of count, whose parts are whole in the scratch
    folder, by index, with their recorded outcomes."""
    taken: Dict[int, TaskOutcome] = {}
    for index in range(count):
        outcome = whole_outcome(scratch, index, recorded_outcome(scratch, index, record, kind),
                                kind)
        if outcome is not None:
            taken[index] = outcome
    return taken


def file_state(path: str) -> Tuple[Optional[int], Optional[int], int]:
    """(device, inode, size) of the file at path, (None, None, 0) when
    there is none."""
    try:
        st = os.stat(path)
    except OSError:
        return None, None, 0
    return st.st_dev, st.st_ino, st.st_size


def within(journal: Journal, low: str, high: str, size: int) -> bool:
    """Whether size lies between the journal's values low and high."""
    first, last = journal.get(low), journal.get(high)
    return first is not None and last is not None and first <= size <= last


def cut_log(log_path: str, size: int) -> None:
    """Cuts the log back to size bytes. Raises OSError."""
    if file_state(log_path)[2] > size:
        os.truncate(log_path, size)


def take_up(scratch: str, count: int, record: InputRecord, out_fd: int, out_name: str,
            positioned: bool, log_path: str, earlier: bool, kind: str = PASSES,
            whole: bool = True) -> TakenUp:
    """What the run with count tasks of kind takes up from the scratch
    folder (earlier when an earlier run left it), with OutFile (out_fd) and
    the log cut back to it, or OutFile emptied. count 0 takes up no part:
    OutFile is emptied and the log cut back to where the earlier run began.
    With whole False (map-reduce, whose run takes up its whole files
    itself) only the parts OutFile holds are taken up. Raises OSError
    (OutFile or the log cannot be cut)."""
    journal = read_journal(scratch) if earlier else None
    out = os.fstat(out_fd)
    log_device, log_inode, log_size = file_state(log_path)
    outcomes = {index: recorded_outcome(scratch, index, record, kind)
                for index in range(count)} if earlier else {}
    taken = TakenUp()
    log_start = log_size
    if journal is not None and positioned:
        same_out = (journal.get("out_device"), journal.get("out_inode")) == \
            (out.st_dev, out.st_ino)
        same_log = (journal.get("log_device"), journal.get("log_inode")) == \
            (log_device, log_inode)
        parts = journal.get("parts") or 0
        prefix = [outcomes.get(index) for index in range(min(parts, count))]
        if same_out and same_log and within(journal, "out_bytes", "out_max", out.st_size) \
                and within(journal, "log_bytes", "log_max", log_size) and 0 < count \
                and parts <= count and all(outcome is not None for outcome in prefix):
            taken.prefix = [outcome for outcome in prefix if outcome is not None]
            taken.out_bytes = journal.get("out_bytes") or 0
            log_size = journal.get("log_bytes") or 0
            log_start = journal.get("log_start") or 0
        elif same_log and within(journal, "log_start", "log_max", log_size):
            log_size = log_start = journal.get("log_start") or 0
    if positioned:
        cut_outfile(out_fd, out_name, taken.out_bytes)
    cut_log(log_path, log_size)
    for index in range(len(taken.prefix), count if whole else 0):
        outcome = whole_outcome(scratch, index, outcomes.get(index), kind)
        if outcome is not None:
            taken.whole[index] = outcome
    log_device, log_inode, taken.log_bytes = file_state(log_path)
    taken.journal = {"format": JOURNAL_FORMAT, "out_device": out.st_dev,
                     "out_inode": out.st_ino, "log_device": log_device,
                     "log_inode": log_inode, "log_start": log_start}
    return taken
