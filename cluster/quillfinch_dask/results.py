"""The result files of a cluster run: what is asked for, how the tasks'
files are put together, and how the whole files are written.

quillfinch writes, besides OutFile, a summary (one JSON object), a
histogram (the count spectrum), a files histogram (with --files-per-block,
the spectrum of the files that hold each block) and a list of the most
frequent blocks when asked to. Each task of the cluster runner runs the
tool over a group of passes (in map-reduce, a reduce over a run of units)
with the same options, into files of its own working folder, and hands
their bytes back. Every block belongs to exactly one pass and one unit, so
the figures of the groups add up: the counts of the summary and the rows
of the histograms are summed, the per-pass figures concatenated in pass
order (those of a pass whose units fell to several reduces summed), and the top lists merged in their rank order
and cut to the asked length. The files are then written in the tool's own
layout (formats.py reads and writes the layouts), byte for byte what one
run of the tool over all passes writes (the summary's arguments and
seconds aside, which are the runner's).

ResultRequest holds what the command line asks for (and check_request and
check_files_request what the runner and the tool refuse of it; the tool's
refusals the runner makes with the tool's own messages, ToolRefusal, so
that a refused run reads the same either way), ResultMerge gathers
the tasks' files as they come in, in pass order, and write_result_files
puts the merged files in place, each whole by a rename, all or none. This
module needs no Dask; the runner's tasks do not use it (only the
submitting side does), so the workers need no copy of it.
"""

import os
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

from .common import TREE_METHOD_POSITION
from .formats import (COUNT_LIMIT, FILES_HISTOGRAM_NAME, FILES_MEMBERS, FilesTopBlock,
                      ResultError, Summary, TopBlock, add_histogram, format_files_top,
                      format_histogram, format_summary, format_top, merge_files_top,
                      merge_summaries, merge_top, parse_files_histogram, parse_files_top,
                      parse_histogram, parse_summary, parse_top)

PARTIAL_SUFFIX = ".partial-"  # a result file being written: NAME.partial-PID

# The answers a task hands back, by kind; the names of their files in the
# task's working folder.
SUMMARY = "summary"
HISTOGRAM = "histogram"
TOP = "top"
FILES_HISTOGRAM = FILES_HISTOGRAM_NAME
TASK_FILE_NAMES = {SUMMARY: "summary.json", HISTOGRAM: "histogram.txt", TOP: "top.txt",
                   FILES_HISTOGRAM: "files-histogram.txt"}
FILE_OPTIONS = {SUMMARY: "--summary", HISTOGRAM: "--histogram", TOP: "--top-file",
                FILES_HISTOGRAM: "--files-histogram"}
# The order the files are written in: the summary, which tells of a
# complete run, last.
WRITE_ORDER = (HISTOGRAM, FILES_HISTOGRAM, TOP, SUMMARY)

# The orders --top-by takes; the one that ranks by files.
TOP_ORDERS = ("count", "files")
TOP_BY_FILES = "files"
# The TreeMethod letters whose lines hold no count, refused with
# --files-per-block.
UNCOUNTED_METHODS = ("y", "z")
# The tool's own messages for what it refuses of the files options.
TOOL_PREFIX = "quillfinch: "
NEEDS_FILES_PER_BLOCK = TOOL_PREFIX + "option '%s' needs '--files-per-block'"
NEEDS_COUNTED_METHOD = (TOOL_PREFIX + "option '--files-per-block' needs TreeMethod Y or Z: "
                        "its lines hold the count beside the files")
FILE_CLASH = TOOL_PREFIX + "%s: the file of '%s' is %s; name another file"
NEEDS_FILE_NAME = TOOL_PREFIX + "option '%s' needs a file name"
INVALID_FILES = TOOL_PREFIX + "invalid number of files '%s' for '%s' (1 to %d)"
INVALID_ORDER = TOOL_PREFIX + "invalid order '%s' for '%s' (count or files)"

# ---------------------------------------------------------------- the request

@dataclass
class ResultRequest:
    """The result options of the runner's command line. A file is None when
    not asked for; top is 0 without --top; a count bound, min_files and
    top_by are None when not given (the tool's default then holds);
    files_per_block is True with --files-per-block."""
    summary: Optional[str] = None
    histogram: Optional[str] = None
    top: int = 0
    top_file: Optional[str] = None
    min_count: Optional[int] = None
    max_count: Optional[int] = None
    files_per_block: bool = False
    files_histogram: Optional[str] = None
    min_files: Optional[int] = None
    top_by: Optional[str] = None

    def files(self) -> Dict[str, str]:
        """The result files asked for: {kind: name as given}, in the order
        the tool checks them in."""
        named = {SUMMARY: self.summary, HISTOGRAM: self.histogram, TOP: self.top_file,
                 FILES_HISTOGRAM: self.files_histogram}
        return {kind: name for kind, name in named.items() if name is not None}

    def min_files_kept(self) -> int:
        """The least number of files a block OutFile keeps is held by."""
        return 1 if self.min_files is None else self.min_files

    def top_by_files(self) -> bool:
        """True when the top list ranks by files (--top-by=files)."""
        return self.top_by == TOP_BY_FILES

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
        if self.files_per_block:
            flags.append("--files-per-block")
        if self.top:
            flags.append("--top=%d" % self.top)
        if self.top_by is not None:
            flags.append("--top-by=%s" % self.top_by)
        if self.min_count is not None:
            flags.append("--min-count=%d" % self.min_count)
        if self.max_count is not None:
            flags.append("--max-count=%d" % self.max_count)
        if self.min_files is not None:
            flags.append("--min-files=%d" % self.min_files)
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


def check_files_request(request: ResultRequest, positional: Sequence[str]) -> Optional[str]:
    """The tool's message for what it refuses of the files options with
    these positional arguments, None when it takes them: --files-histogram,
    --min-files (whatever its value) and --top-by=files need --files-per-block (the
    first of them named), which needs a TreeMethod that counts (not y or
    z; with fewer than three positional arguments the tool decides later)."""
    needing = ("--files-histogram" if request.files_histogram is not None
               else "--min-files" if request.min_files is not None
               else "--top-by=files" if request.top_by_files() else None)
    if needing is not None and not request.files_per_block:
        return NEEDS_FILES_PER_BLOCK % needing
    if (request.files_per_block and len(positional) >= TREE_METHOD_POSITION
            and positional[-1][:1] in UNCOUNTED_METHODS):
        return NEEDS_COUNTED_METHOD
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
    request; None when every result file is a file of its own. The files
    histogram is left to clashing_tool_file."""
    rivals = list(others)
    for kind, name in request.files().items():
        if kind == FILES_HISTOGRAM:
            continue   # the tool's file, checked last by clashing_tool_file
        identity = file_identity(name)
        for what, rival in rivals:
            if file_identity(rival) == identity:
                return ("%s: the file of %s is %s; name another file"
                        % (name, FILE_OPTIONS[kind], what))
        rivals.append(("the file of %s" % FILE_OPTIONS[kind], name))
    return None


def clashing_tool_file(request: ResultRequest,
                       others: Sequence[Tuple[str, str]]) -> Optional[str]:
    """The tool's message when the files histogram is one of the others
    ((what, name) pairs: OutFile, InFile, the log) or another result file
    of the request (the tool checks it last); None when it is a file of
    its own. The runner's own files keep the runner's messages
    (clashing_file), checked first."""
    name = request.files_histogram
    if name is None:
        return None
    identity = file_identity(name)
    rivals = list(others) + [("%s's file" % FILE_OPTIONS[kind], rival)
                             for kind, rival in request.files().items()
                             if kind != FILES_HISTOGRAM]
    for what, rival in rivals:
        if file_identity(rival) == identity:
            return FILE_CLASH % (name, FILE_OPTIONS[FILES_HISTOGRAM], what)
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
        self.files_histogram: Dict[int, int] = {}
        self.files_top: List[FilesTopBlock] = []   # the top list with --files-per-block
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
            request = self.request
            if SUMMARY in answers:
                summary = parse_summary(answers[SUMMARY])
                if summary.counts_files != request.files_per_block:
                    raise ResultError("the summary %s the members of --files-per-block (%s)"
                                      % ("lacks" if request.files_per_block else "has",
                                         ", ".join(FILES_MEMBERS)))
                self.summaries.append(summary)
            if HISTOGRAM in answers:
                add_histogram(self.histogram, parse_histogram(answers[HISTOGRAM]))
            if FILES_HISTOGRAM in answers:
                add_histogram(self.files_histogram,
                              parse_files_histogram(answers[FILES_HISTOGRAM]))
            if TOP in answers and request.files_per_block:
                self.files_top = merge_files_top([self.files_top,
                                                  parse_files_top(answers[TOP])],
                                                 request.top, request.top_by_files())
            elif TOP in answers:
                self.top = merge_top([self.top, parse_top(answers[TOP])], request.top)
        except ResultError as error:
            self.failure = "the result files of %s cannot be read: %s" % (label, error)

    def contents(self, arguments: Sequence[bytes], seconds: float) -> Dict[str, bytes]:
        """The merged files: {kind: bytes} for each kind asked for."""
        request = self.request
        contents = {}
        for kind in request.files():
            if kind == SUMMARY:
                summary = merge_summaries(
                    self.summaries, arguments, request.count_range(), seconds,
                    request.min_files_kept() if request.files_per_block else None)
                contents[kind] = format_summary(summary)
            elif kind == HISTOGRAM:
                contents[kind] = format_histogram(self.histogram)
            elif kind == FILES_HISTOGRAM:
                contents[kind] = format_histogram(self.files_histogram)
            elif request.files_per_block:
                contents[kind] = format_files_top(self.files_top)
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