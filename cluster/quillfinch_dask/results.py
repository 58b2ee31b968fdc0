"""The result files of a cluster run: what is asked for, how the tasks'
files are put together, and how the whole files are written.

quillfinch writes, besides OutFile, a summary (one JSON object), a
histogram (the count spectrum) and a list of the most frequent blocks when
asked to. Each task of the cluster runner runs the tool over a group of
passes with the same options, into files of its own working folder, and
hands their bytes back. Every block belongs to exactly one pass, so the
figures of the groups add up: the counts of the summary and the rows of the
histogram are summed, the per-pass figures concatenated in pass order, and
the top lists merged and cut to the asked length. The files are then
written in the tool's own layout (formats.py reads and writes the
layouts), byte for byte what one run of the tool over all passes writes
(the summary's arguments and seconds aside, which are the runner's).

ResultRequest holds what the command line asks for, ResultMerge gathers
the tasks' files as they come in, in pass order, and write_result_files
puts the merged files in place, each whole by a rename, all or none. This
module needs no Dask; the runner's tasks do not use it (only the
submitting side does), so the workers need no copy of it.
"""

import os
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

from .formats import (COUNT_LIMIT, ResultError, Summary, TopBlock, add_histogram,
                      format_histogram, format_summary, format_top, merge_summaries, merge_top,
                      parse_histogram, parse_summary, parse_top)

PARTIAL_SUFFIX = ".partial-"  # a result file being written: NAME.partial-PID

# The answers a task hands back, by kind; the names of their files in the
# task's working folder.
SUMMARY = "summary"
HISTOGRAM = "histogram"
TOP = "top"
TASK_FILE_NAMES = {SUMMARY: "summary.json", HISTOGRAM: "histogram.txt", TOP: "top.txt"}
FILE_OPTIONS = {SUMMARY: "--summary", HISTOGRAM: "--histogram", TOP: "--top-file"}
# The order the files are written in: the summary, which tells of a
# complete run, last.
WRITE_ORDER = (HISTOGRAM, TOP, SUMMARY)

# ---------------------------------------------------------------- the request

@dataclass
class ResultRequest:
    """The result options of the runner's command line. A file is None when
    not asked for; top is 0 without --top; a count bound is None when not
    given (the tool's default then holds)."""
    summary: Optional[str] = None
    histogram: Optional[str] = None
    top: int = 0
    top_file: Optional[str] = None
    min_count: Optional[int] = None
    max_count: Optional[int] = None

    def files(self) -> Dict[str, str]:
        """The result files asked for: {kind: name as given}."""
        named = {SUMMARY: self.summary, HISTOGRAM: self.histogram, TOP: self.top_file}
        return {kind: name for kind, name in named.items() if name is not None}

    def count_range(self) -> Tuple[int, int]:
        """The counts OutFile keeps, both ends included."""
        return (1 if self.min_count is None else self.min_count,
                COUNT_LIMIT if self.max_count is None else self.max_count)

    def filtered(self) -> bool:
        """True when OutFile leaves out some counts."""
        return self.count_range() != (1, COUNT_LIMIT)

    def tool_flags(self) -> List[str]:
        """The options, besides the file names, each task passes to the tool."""
        flags = []
        if self.top:
            flags.append("--top=%d" % self.top)
        if self.min_count is not None:
            flags.append("--min-count=%d" % self.min_count)
        if self.max_count is not None:
            flags.append("--max-count=%d" % self.max_count)
        return flags

    def task_files(self) -> List[Tuple[str, str, str]]:
        """The files a task has the tool write in its working folder:
        (kind, option, file name) each."""
        return [(kind, FILE_OPTIONS[kind], TASK_FILE_NAMES[kind]) for kind in self.files()]


def check_request(request: ResultRequest) -> Optional[str]:
    """What is wrong with the combination of options, None when nothing:
    --top and --top-file go together, and the lower count bound may not
    exceed the upper one."""
    if request.top and request.top_file is None:
        return "--top needs --top-file=FILE to write the blocks to"
    if request.top_file is not None and not request.top:
        return "--top-file needs --top=N"
    low, high = request.count_range()
    if low > high:
        return ("--min-count (%d) is greater than --max-count (%d): no line could be kept"
                % (low, high))
    return None


def file_identity(name: str) -> Tuple[str, object]:
    """What a name leads to: the file it names if there is one (device and
    inode), else the entry it would be made as (its folder resolved, then
    its last component), so that two names of one file compare equal."""
    try:
        status = os.stat(name)
        return ("file", (status.st_dev, status.st_ino))
    except OSError:
        folder, last = os.path.split(name)
        return ("entry", os.path.join(os.path.realpath(folder or "."), last))


def clashing_file(request: ResultRequest, others: Sequence[Tuple[str, str]]) -> Optional[str]:
    """A complaint when a result file is one of the others ((what, name)
    pairs: OutFile, InFile, the log) or an earlier result file of the
    request; None when every result file is a file of its own."""
    rivals = list(others)
    for kind, name in request.files().items():
        identity = file_identity(name)
        for what, rival in rivals:
            if file_identity(rival) == identity:
                return ("%s: the file of %s is %s; name another file"
                        % (name, FILE_OPTIONS[kind], what))
        rivals.append(("the file of %s" % FILE_OPTIONS[kind], name))
    return None

# ---------------------------------------------------------------- the merge

class ResultMerge:
    """Gathers the result files of the tasks, handed in pass order, into
    the merged ones. The top list is cut to its length as each task comes
    in, so that at most twice that many blocks are held. A file that cannot
    be read is noted in failure and every later task ignored."""

    def __init__(self, request: ResultRequest) -> None:
        self.request = request
        self.summaries: List[Summary] = []
        self.histogram: Dict[int, int] = {}
        self.top: List[TopBlock] = []
        self.failure: Optional[str] = None

    def add(self, label: str, answers: Dict[str, bytes]) -> None:
        """Adds the files of one task ({kind: bytes}); label names the task
        in a failure."""
        if self.failure is not None:
            return
        try:
            for kind in self.request.files():
                if kind not in answers:
                    raise ResultError("the %s file is missing" % kind)
            if SUMMARY in answers:
                self.summaries.append(parse_summary(answers[SUMMARY]))
            if HISTOGRAM in answers:
                add_histogram(self.histogram, parse_histogram(answers[HISTOGRAM]))
            if TOP in answers:
                self.top = merge_top([self.top, parse_top(answers[TOP])], self.request.top)
        except ResultError as error:
            self.failure = "the result files of %s cannot be read: %s" % (label, error)

    def contents(self, arguments: Sequence[bytes], seconds: float) -> Dict[str, bytes]:
        """The merged files: {kind: bytes} for each kind asked for."""
        contents = {}
        for kind in self.request.files():
            if kind == SUMMARY:
                summary = merge_summaries(self.summaries, arguments,
                                          self.request.count_range(), seconds)
                contents[kind] = format_summary(summary)
            elif kind == HISTOGRAM:
                contents[kind] = format_histogram(self.histogram)
            else:
                contents[kind] = format_top(self.top)
        return contents


# ---------------------------------------------------------------- files

def partial_name(name: str) -> str:
    """The temporary name a result file is written under, in its folder."""
    return name + PARTIAL_SUFFIX + str(os.getpid())


def remove_result_file(name: str) -> None:
    """Removes a result file of an earlier run; a missing one is fine.
    Raises OSError when it cannot be removed."""
    try:
        os.unlink(name)
    except FileNotFoundError:
        pass


def write_result_file(name: str, data: bytes) -> None:
    """Writes data to the file name by way of a temporary file in the same
    folder, synced and renamed into place. Raises OSError (with the
    result file's name) and leaves no temporary file when that fails."""
    temporary = partial_name(name)
    try:
        with open(temporary, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, name)
    except OSError as error:
        discard(temporary)
        raise OSError(error.errno, error.strerror, name) from None
    except BaseException:
        discard(temporary)
        raise


def write_result_files(files: Dict[str, str], contents: Dict[str, bytes]) -> None:
    """Writes the merged files ({kind: name}, {kind: bytes}), the summary
    last. When one cannot be written, or the writing is interrupted, none
    is left (nor a temporary file), and the error is raised."""
    try:
        for kind in WRITE_ORDER:
            if kind in files:
                write_result_file(files[kind], contents[kind])
    except BaseException:
        for name in files.values():
            discard(name)
            discard(partial_name(name))
        raise


def discard(name: str) -> None:
    """Removes the file name if it is there, quietly."""
    try:
        os.unlink(name)
    except OSError:
        pass