"""The identity of the files a run reads, and the check that they stay as
they were for the whole run, across its tasks.

The tool alone measures every file it opens (device, inode, size and
modification time to the nanosecond) and ends the run when a later pass
finds it different. A run on the cluster is many runs of the tool, each of
which sees only its own passes; so the submitting side records the
identity of the list file and of every input the list names before the
first task starts (InputRecord), every task states each file it was handed
just before its tool starts and again once it has ended (opened_report),
and the submitting side takes a task's part only when both statements
match the record (InputRecord.first_change). A file that differs ends the
run as the tool ends it: with the tool's console message and standard
error line (changed_console, changed_error) and exit code 1.

A task reports the files it opened by their absolute names, so that any
kind of task (one over a group of passes, one over a shard of the inputs)
is checked against the same record by the names it was given.

Nothing here imports Dask; the tasks use identity_of and opened_report.
"""

import os
from typing import Dict, List, Optional, Sequence, Tuple

# device, inode, size in bytes, modification time in nanoseconds
Identity = Tuple[int, int, int, int]
# What a task reports of one file: its identity before and after the tool
# ran, each None when the file could not be stated; as lists, which is
# what a tuple becomes on its way back from a worker.
Statement = List[Optional[List[int]]]

EXIT_CHANGED = 1   # the tool's exit code for a file changed during the run
CHANGED_CONSOLE = "\nQuillfinch: Failure! File %s changed during the run\n"
CHANGED_ERROR = "quillfinch: %s: changed during the run\n"


def identity_of(path: str) -> Optional[Identity]:
    """The identity of the file at path (its target, for a link: the file
    the tool reads), or None when it cannot be stated."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def as_identity(stated: Optional[Sequence[int]]) -> Optional[Identity]:
    """A statement's identity as a tuple again, None as it stands."""
    if stated is None:
        return None
    device, inode, size, modified = stated
    return (int(device), int(inode), int(size), int(modified))


def opened_report(paths: Sequence[str],
                  before: Dict[str, Optional[Identity]]) -> Dict[str, Statement]:
    """What a task reports of the files it was handed: for each path, the
    identity stated before its tool ran (before) and the one it has now."""
    report: Dict[str, Statement] = {}
    for path in paths:
        first = before.get(path)
        now = identity_of(path)
        report[path] = [None if first is None else list(first),
                        None if now is None else list(now)]
    return report


class InputRecord:
    """The files of a run in the order the tool opens them (the list
    first, then every name it holds), each with its identity as recorded
    before the first task and with the name the tool would print for it
    in the submitting directory."""

    def __init__(self) -> None:
        self.paths: List[str] = []                        # absolute, in order
        self.identities: Dict[str, Optional[Identity]] = {}
        self.names: Dict[str, str] = {}                   # as the tool prints them

    def add(self, path: str, name: str) -> None:
        """Records the file at the absolute path, printed as name; a path
        named twice is recorded once."""
        if path in self.identities:
            return
        self.paths.append(path)
        self.identities[path] = identity_of(path)
        self.names[path] = name

    def first_change(self, opened: Dict[str, Statement]) -> Optional[str]:
        """The name (as the tool prints it) of the first file, in the
        record's order, that a task's report shows different from the
        record, before or after its tool ran; None when all match. A file
        the task did not report is not its concern (a task may read a
        part of the inputs only); a file the record does not hold is
        ignored."""
        for path in self.paths:
            statement = opened.get(path)
            if statement is None:
                continue
            recorded = self.identities[path]
            if any(as_identity(stated) != recorded for stated in statement):
                return self.names[path]
        return None

    def fingerprint(self) -> List[Tuple[str, Optional[Identity]]]:
        """The record as data for the run's identity: every path with its
        identity, in order."""
        return [(path, self.identities[path]) for path in self.paths]


def record_inputs(list_path: str, list_name: str, names: Sequence[bytes],
                  shown: Dict[bytes, bytes]) -> InputRecord:
    """The record of a run: the list at list_path (printed as list_name,
    as given on the command line) and every name of the list the tasks
    read (names, as the tasks' list holds them: relative names made
    absolute, shown mapping those back to the names the tool would print).
    A name is stated as the tool opens it: up to its first NUL."""
    record = InputRecord()
    record.add(os.path.abspath(list_path), list_name)
    for name in names:
        opened = name.split(b"\0", 1)[0]
        if not opened:
            continue
        printed = shown.get(opened, opened)
        record.add(os.fsdecode(opened), os.fsdecode(printed))
    return record


def changed_console(name: str) -> bytes:
    """The tool's console message for the file name changed during the run."""
    return os.fsencode(CHANGED_CONSOLE % name)


def changed_error(name: str) -> bytes:
    """The tool's standard error line for the file name changed during the run."""
    return os.fsencode(CHANGED_ERROR % name)
