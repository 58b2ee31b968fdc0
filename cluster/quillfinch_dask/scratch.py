"""The scratch folder of a run: named after the run's identity, so that a
rerun of the same run after the runner died finds it and takes up the work
it holds; locked while a run uses it; kept alive by a lease the tasks
watch; and the folders of other runs found beside it.

The folder is SCRATCH_PREFIX followed by DIGEST_HEX hex digits of a hash
(run_identity) of what decides the bytes of OutFile, the log and the
result files: the list's bytes, the tasks' list, the tool and its
identity, the tool's arguments and result options, the pass groups,
OutFile's absolute name and the identity of every file the run reads.
It holds:
    lock             flock-ed by the run that uses the folder
    lease            a counter the run rewrites every LEASE_BEAT_SECONDS
    list             the tasks' list
    journal          how far OutFile and the log have been put together
    part-NN          a task's whole part, renamed into place last
    part-NN.record   what the task ended with (its log reports, its result
                     files, the files it opened), written before the part
    run-NN           in map-reduce mode, the run file of map task NN, with
                     its record; part-NN are then the reduce tasks' parts
    plan             in map-reduce mode, the shards and the reduces' units
                     the run files and parts were made for
    alone-NN         the part of a pass of a map-reduce run again alone
A part is whole once part-NN is in place beside its record; the assembly
removes a part once appended to OutFile, and the journal then says so
(once the pass it ends is whole: assembly.py). The records of the parts
OutFile holds are kept, for a rerun to check them.

A rerun (Resume) takes up, when the journal and the files agree, OutFile
and the log as far as the earlier run put them together, and every whole
part after that; it runs only the tasks of the parts still missing (in
map-reduce mode the parts OutFile holds are the reduces', taken up only
for the same plan, and the whole run files and reduce parts after them
are taken up too: mapreduce.py). The folder is removed when a run ends
by itself once it has begun, whatever its outcome; a run that ends
before (the cluster failed its checks, an interrupt) leaves a folder an
earlier run left as it was, and a runner killed outright (SIGKILL, a
lost machine) leaves it for a rerun.

A task stops (lease_check) once the lease has not changed for
LEASE_SECONDS by the task's own clock, or has gone: a runner killed
outright sets no stop event, but its lease ends.
"""

import base64
import fcntl
import hashlib
import json
import os
import re
import shutil
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Sequence, Tuple

SCRATCH_PREFIX = ".quillfinch-parts-"
DIGEST_HEX = 16                       # hex digits of the run's identity in the name
SCRATCH_NAME = re.compile(r"\.quillfinch-parts-[0-9a-f]{%d}(-[A-Za-z0-9_]+)?" % DIGEST_HEX)
# The scratch folders of runners before the folder was named after the run.
EARLIER_NAME = re.compile(r"\.quillfinch-dask-[A-Za-z0-9_]{8}")
FOLDER_MODE = 0o700
LOCK_NAME = "lock"
LEASE_NAME = "lease"
JOURNAL_NAME = "journal"
RECORD_SUFFIX = ".record"
LEASE_BEAT_SECONDS = 1.0   # between two renewals of the lease
LEASE_SECONDS = 10.0       # a lease unchanged this long has ended
JOURNAL_FORMAT = 1         # the layout of the journal and of the records

Journal = Dict[str, Optional[int]]

# The kinds of task: a group of passes, a map of a shard, a reduce of a
# run of units, one pass run alone (a map-reduce's failing pass, run the
# way one run of the tool runs it); the names of their parts.
PASSES, MAP, REDUCE, ALONE = "passes", "map", "reduce", "alone"
PART_PREFIXES = {PASSES: "part", MAP: "run", REDUCE: "part", ALONE: "alone"}


def run_identity(fields: Sequence[object]) -> str:
    """DIGEST_HEX hex digits of a hash of fields (bytes as they stand,
    anything else as its JSON text), each field set apart from the next."""
    digest = hashlib.sha256()
    for value in fields:
        data = value if isinstance(value, bytes) else \
            json.dumps(value, sort_keys=True).encode("utf-8", "surrogateescape")
        digest.update(b"%d:" % len(data))
        digest.update(data)
    return digest.hexdigest()[:DIGEST_HEX]


def part_path(scratch: str, index: int, kind: str = PASSES) -> str:
    """Where the whole part of task index of kind lies in the scratch folder."""
    return os.path.join(scratch, "%s-%02d" % (PART_PREFIXES[kind], index))


def record_path(scratch: str, index: int, kind: str = PASSES) -> str:
    """Where the record of task index of kind lies beside its part."""
    return part_path(scratch, index, kind) + RECORD_SUFFIX


def replace_with(path: str, data: bytes) -> None:
    """Writes data to path by way of a temporary file renamed over it."""
    temporary = "%s.%d.tmp" % (path, os.getpid())
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def write_record(scratch: str, index: int, fields: Dict[str, object],
                 kind: str = PASSES) -> None:
    """Writes the record of task index (an outcome's fields; bytes, and
    the bytes of the result files, in base64) beside where its part goes."""
    plain: Dict[str, object] = {"format": JOURNAL_FORMAT}
    for key, value in fields.items():
        if isinstance(value, bytes):
            plain[key] = {"base64": base64.b64encode(value).decode("ascii")}
        elif key == "results" and isinstance(value, dict):
            plain[key] = {kind: base64.b64encode(data).decode("ascii")
                          for kind, data in value.items()}
        else:
            plain[key] = value
    replace_with(record_path(scratch, index, kind), json.dumps(plain).encode("ascii"))


def read_record(scratch: str, index: int, kind: str = PASSES) -> Optional[Dict[str, object]]:
    """The record of task index of kind as write_record wrote it, or None
    when it is missing or cannot be read."""
    try:
        with open(record_path(scratch, index, kind), "rb") as f:
            plain = json.loads(f.read())
        if not isinstance(plain, dict) or plain.pop("format", None) != JOURNAL_FORMAT:
            return None
        fields: Dict[str, object] = {}
        for key, value in plain.items():
            if isinstance(value, dict) and set(value) == {"base64"}:
                fields[key] = base64.b64decode(value["base64"])
            elif key == "results" and isinstance(value, dict):
                fields[key] = {kind: base64.b64decode(data) for kind, data in value.items()}
            else:
                fields[key] = value
        return fields
    except (OSError, ValueError, TypeError, AttributeError):
        return None


def write_journal(scratch: str, journal: Journal) -> None:
    """Writes the journal of the assembly."""
    replace_with(os.path.join(scratch, JOURNAL_NAME), json.dumps(journal).encode("ascii"))


def read_journal(scratch: str) -> Optional[Journal]:
    """The journal of the assembly, or None when there is none to trust."""
    try:
        with open(os.path.join(scratch, JOURNAL_NAME), "rb") as f:
            journal = json.loads(f.read())
    except (OSError, ValueError):
        return None
    if not isinstance(journal, dict) or journal.get("format") != JOURNAL_FORMAT:
        return None
    if not all(value is None or isinstance(value, int) for value in journal.values()):
        return None
    return journal


class Lease(threading.Thread):
    """The run's lease in the scratch folder: a counter rewritten every
    LEASE_BEAT_SECONDS until end()."""

    def __init__(self, scratch: str) -> None:
        super().__init__(name="lease", daemon=True)
        self.path = os.path.join(scratch, LEASE_NAME)
        self.ending = threading.Event()
        self.beats = 0
        self.renew()

    def renew(self) -> None:
        self.beats += 1
        try:
            replace_with(self.path, b"%d\n" % self.beats)
        except OSError:
            pass   # a lease not renewed ends; the tasks then stop

    def run(self) -> None:
        while not self.ending.wait(LEASE_BEAT_SECONDS):
            self.renew()

    def end(self) -> None:
        self.ending.set()
        if self.ident is not None:
            self.join()


def lease_check(scratch: str, clock: Callable[[], float] = time.monotonic
                ) -> Callable[[], bool]:
    """A routine that tells whether the run's lease has ended: its file
    gone, or unchanged for LEASE_SECONDS of clock since it was first
    asked."""
    path = os.path.join(scratch, LEASE_NAME)
    seen: List[object] = [None, clock()]

    def ended() -> bool:
        try:
            with open(path, "rb") as f:
                beat = f.read()
        except FileNotFoundError:
            return True
        except OSError:
            return False
        now = clock()
        if beat != seen[0]:
            seen[0], seen[1] = beat, now
            return False
        last = seen[1]
        assert isinstance(last, float)
        return now - last >= LEASE_SECONDS
    return ended


@dataclass
class ScratchFolder:
    """The scratch folder of a run, locked (lock_fd) while the run holds it."""
    path: str
    lock_fd: int

    def release(self, remove: bool = True) -> None:
        """Removes the folder when remove, then lets go of its lock."""
        if remove:
            shutil.rmtree(self.path, ignore_errors=True)
        os.close(self.lock_fd)


def try_lock(folder: str, create: bool = True) -> Optional[int]:
    """The descriptor of folder's lock, held, or None when another run
    holds it (or, without create, when the folder has no lock). Raises
    OSError when the lock cannot be opened."""
    flags = os.O_RDWR | os.O_CLOEXEC | (os.O_CREAT if create else 0)
    try:
        fd = os.open(os.path.join(folder, LOCK_NAME), flags, FOLDER_MODE & 0o666)
    except FileNotFoundError:
        if create:
            raise
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def open_scratch(parent: str, digest: str) -> Tuple[ScratchFolder, bool]:
    """The scratch folder of the run of identity digest in parent, locked:
    the one an earlier run of that identity left, or a new one. Returns
    (folder, whether it was left by an earlier run). When another run that
    is still going holds it, a folder of a name of its own is made, which
    no rerun takes up. Raises OSError."""
    path = os.path.join(parent, SCRATCH_PREFIX + digest)
    try:
        os.mkdir(path, FOLDER_MODE)
        made = True
    except FileExistsError:
        made = False
    if os.path.isdir(path) and not os.path.islink(path):
        fd = try_lock(path)
        if fd is not None:
            return ScratchFolder(path, fd), not made
    path = tempfile.mkdtemp(prefix=SCRATCH_PREFIX + digest + "-", dir=parent)
    fd = try_lock(path)
    assert fd is not None, "a folder just made is locked by no one"
    return ScratchFolder(path, fd), False


def in_use(folder: str) -> bool:
    """Whether a run that is still going holds folder's lock."""
    try:
        fd = try_lock(folder, create=False)
    except OSError:
        return False
    if fd is None:
        return os.path.exists(os.path.join(folder, LOCK_NAME))
    os.close(fd)
    return False


def stale_folders(parent: str, own: str) -> List[str]:
    """The scratch folders in parent that no run holds, but own: those of
    runs of another identity, of runners killed outright, and of runners
    before the folder was named after the run; sorted by name."""
    try:
        entries = sorted(os.listdir(parent))
    except OSError:
        return []
    found = []
    for entry in entries:
        path = os.path.join(parent, entry)
        if path == own or not (SCRATCH_NAME.fullmatch(entry) or EARLIER_NAME.fullmatch(entry)):
            continue
        if os.path.islink(path) or not os.path.isdir(path) or in_use(path):
            continue
        found.append(path)
    return found


def remove_stale(folder: str) -> bool:
    """Removes a folder stale_folders named, holding its lock meanwhile so
    that no run takes it up; False when a run holds it by now."""
    try:
        fd = try_lock(folder, create=False)
    except OSError:
        fd = None
    if fd is None and os.path.exists(os.path.join(folder, LOCK_NAME)):
        return False
    try:
        shutil.rmtree(folder, ignore_errors=True)
    finally:
        if fd is not None:
            os.close(fd)
    return not os.path.exists(folder)
