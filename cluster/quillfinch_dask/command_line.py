"""The runner's command line: options first, each beginning with --, as
--name=VALUE or --name VALUE, a lone -- ending them, then the tool's
positional arguments, handed on unchanged.

The scan in parse_command_line splits the options from the positional
arguments as the tool does (the first argument not beginning with -- ends
the options, and the argument after a valued option is its value whatever
it looks like; --files-per-block, a flag, stands alone) and writes every
option as --name=VALUE; an argparse parser
then reads the values in order, each checked by its type routine, so that
the first wrong option is the one reported. An unknown option or one
without a value goes to the parser as the value of a hidden option whose
type routine refuses it, which keeps that order too. argparse drops a
value that is a lone --, so every value goes to it behind VALUE_MARK,
which the type routines take off. Every refusal of the runner's options
is a UsageError with the runner's own message; what the tool refuses of
its files options (--files-per-block, --files-histogram, --min-files,
--top-by) is a ToolRefusal with the tool's message and exit code, a
missing value read as an empty one, as the tool reads it. --help, in its
place among the options, prints USAGE and ends the process.
"""

import argparse
import re
import sys
from dataclasses import dataclass, field
from typing import Callable, List, NoReturn, Optional, Sequence, Tuple, TypeVar

from .common import PASS_COUNT, ToolRefusal
from .shards import MAX_MAP_TASKS, MAX_REDUCE_TASKS
from .preflight import (DEFAULT_CONNECT_SECONDS, DEFAULT_WAIT_WORKERS_SECONDS,
                        MAX_WAIT_SECONDS, Address, check_address)
from .formats import COUNT_LIMIT, TOP_LIMIT
from .results import (INVALID_FILES, INVALID_ORDER, NEEDS_FILE_NAME, TOP_ORDERS,
                      ResultRequest, check_files_request, check_request)

MAX_LOCAL_WORKERS = 1024
MIN_POSITIONAL, MAX_POSITIONAL = 2, 5   # InFile OutFile [BufferSize] [SortMethod] [TreeMethod]
OPTIONS_END = "--"
HELP = "--help"
UNKNOWN = "--unknown option"           # hidden: an option of no known name
VALUELESS = "--option without value"   # hidden: a valued option at the end, without value
VALUE_MARK = ":"                       # put before every value handed to argparse
VALUED = ("--scheduler", "--local-workers", "--tasks", "--map-tasks", "--reduce-tasks",
          "--output-parts", "--tool", "--scratch",
          "--connect-timeout", "--wait-workers", "--buffer-size", "--summary", "--histogram",
          "--top", "--top-file", "--min-count", "--max-count",
          "--files-histogram", "--min-files", "--top-by")
FLAGS = ("--files-per-block", "--clean", "--debug", "--map-reduce")   # options without a value, as they stand
# The valued options whose refusals are the tool's: a missing value is
# read as an empty one.
TOOL_VALUED = ("--files-histogram", "--min-files", "--top-by")
MAX_CONNECT_SECONDS = 3600
BUFFER_AUTO = "auto"
MAX_BUFFER_SIZE_KB = 2147483647        # the tool's largest BufferSize
BUFFER_SIZE_POSITION = 2               # BufferSize among the positional arguments
# The tool's refusals of --buffer-size, as it words them.
INVALID_BUFFER_SIZE = ("quillfinch: invalid size '%s' for '--buffer-size' (KB, up to %d, "
                       "or 'auto')")
BOTH_BUFFER_SIZES = ("quillfinch: both '--buffer-size' and the positional BufferSize '%s' "
                     "are given; give one of them")

USAGE = """\
usage: quillfinch_dask.py [--scheduler ADDRESS | --local-workers N]
                          [--tasks K | --map-reduce [--map-tasks=N] [--reduce-tasks=N]
                                       [--output-parts=DIR]]
                          [--tool PATH] [--scratch DIR] [--clean] [--buffer-size=KB|auto]
                          [--connect-timeout=SECONDS] [--wait-workers=SECONDS]
                          [--debug]
                          [--summary=FILE] [--histogram=FILE] [--top=N --top-file=FILE]
                          [--min-count=N] [--max-count=N]
                          [--files-per-block [--min-files=N] [--files-histogram=FILE]
                           [--top-by=count|files]]
                          InFile OutFile [BufferSize] [SortMethod] [TreeMethod]

Runs the 32 passes of quillfinch as K tasks (1 to 32, default 32) on a Dask
cluster and assembles OutFile and the Quillfinch.LOG reports in pass order.

  --scheduler ADDRESS  use the running scheduler at ADDRESS ([tcp:// or ws://]
                       HOST:PORT, such as tcp://host:8786); a malformed one is
                       a usage error (exit code 2) before anything is done
  --local-workers N    start a cluster of N worker processes on this machine
  --tasks K            split the passes into K groups of consecutive passes
  --map-reduce         read the input once across the cluster: map tasks over
                       shards of the list, then reduce tasks over runs of the
                       passes' slot ranges
  --map-tasks N        with --map-reduce, the shards (about N; default: four
                       per worker, and a shard for every 32 MiB of input at
                       least)
  --reduce-tasks N     with --map-reduce, the reduce tasks (1 to 2048; default
                       two per worker while that is at most 32, else 32 K, K
                       the least power of two with 32 K at least the workers)
  --output-parts DIR   with --map-reduce, leave the parts in DIR as part-00000,
                       part-00001, ..., whose concatenation is OutFile, which
                       is left empty
  --tool PATH          the quillfinch binary (default: build/quillfinch of
                       this repository, else quillfinch on PATH)
  --scratch DIR        where the parts are written (default: OutFile's
                       folder); must be seen by every worker
  --clean              remove the scratch folders that other runs left in
                       that folder (without it they are only named)
  --buffer-size KB|auto
                       the tool's --buffer-size, given to every task (not
                       together with the positional BufferSize)
  --connect-timeout SECONDS
                       with --scheduler, the longest the scheduler may take
                       to answer (1 to 3600, default 10)
  --wait-workers SECONDS
                       with --scheduler, the longest to wait for a first
                       worker to join it (0 to 86400, default 60: time for
                       workers that are starting up)
  --debug              show Dask's own log records, warnings and tracebacks
  --summary FILE       write the run's summary (one JSON object) to FILE
  --histogram FILE     write the count spectrum ("COUNT BLOCKS" lines) to FILE
  --top N              write the N most frequent blocks (1 to 1000000) to the
  --top-file FILE      file of --top-file; the two go together
  --min-count N        OutFile keeps only the blocks counted at least N
  --max-count N        and at most N times (1 to 9999999; defaults 1, 9999999)
  --files-per-block    count the input files that hold each block, beside its
                       count in OutFile (TreeMethod Y or Z)
  --min-files N        OutFile keeps only the blocks held by at least N files
                       (1 to 9999999)
  --files-histogram FILE
                       write the files spectrum ("FILES BLOCKS" lines) to FILE
  --top-by ORDER       rank --top by count (the default) or by files
The last three (but --top-by=count) need --files-per-block; with
--map-reduce the reduce tasks write the result files of their units; what
the tool refuses of these four is refused with its message and exit
code before anything is touched. The result files are merged from the
tasks' ones and written as the tool writes them, only when the whole run
succeeds. The positional arguments go to the tool unchanged. Every worker
must see the same files under the same names as this machine.

The list and every file it names must stay as they are for the whole run:
each task states them before and after its tool runs, and a file found
different from what the run saw at its start ends the run with the tool's
"File NAME changed during the run", exit code 1, OutFile holding the whole
parts before that task's.

The scratch folder is .quillfinch-parts-HASH, HASH following from the list,
the files it names, the tool, its arguments and OutFile's name. It is
removed when the run ends by itself. A run whose runner was killed outright
leaves it; the same run started again takes up OutFile, the log and every
whole part from it, runs only the missing tasks and says how many parts it
reused; with --map-reduce, every whole run file and reduce part. A task
stops when its run's runner has gone.

Before OutFile is emptied or taken up, the cluster is checked: the
scheduler answers, a worker has joined, and a probe task on each worker
finds the tool there answering --version as it does here, the list and
every input that opens here readable, and the scratch folder writable. The
tasks run only on the workers that pass; the others are named on stderr. A
task that fails for its worker's sake (the tool not found there, an input
it cannot open though this machine can) is run again on another worker
that passed. A check that fails leaves OutFile, the log and the scratch
folder of an earlier run as they were.

Exit codes: 0 every pass done; the tool's exit code when a pass fails for a
reason of its data (OutFile then holds the passes before it); 1 OutFile, the
scratch folder or a result file cannot be written, or a file of the run
changed; 2 a usage error; 3 the cluster cannot run the tasks: the scheduler
cannot be reached or was lost, no worker joined, no worker passed the probe
(one line per kind of fault, naming the workers), a task failed on every
worker that could take it; OutFile is then untouched when the run had not
begun, else it holds whole parts; 128+N on signal N. Dask's tracebacks and
warnings are shown only with --debug.
"""


T = TypeVar("T")


class UsageError(Exception):
    """A command line the runner does not take; the message says why."""


@dataclass
class Options:
    """The runner's command line, read."""
    argv: List[str]                       # the arguments after the program name, as given
    scheduler: Optional[str] = None
    local_workers: Optional[int] = None
    tasks: int = PASS_COUNT
    map_reduce: bool = False
    map_tasks: Optional[int] = None       # None: the default, known once the cluster is
    reduce_tasks: Optional[int] = None
    output_parts: Optional[str] = None
    tool: Optional[str] = None
    scratch: Optional[str] = None
    clean: bool = False
    address: Optional[Address] = None     # the scheduler's, read
    connect_timeout: float = DEFAULT_CONNECT_SECONDS
    wait_workers: float = DEFAULT_WAIT_WORKERS_SECONDS
    buffer_size: Optional[str] = None     # --buffer-size as given, for every task
    debug: bool = False
    results: ResultRequest = field(default_factory=ResultRequest)
    positional: List[str] = field(default_factory=list)

    def task_flags(self) -> List[str]:
        """The tool's options of the runner's command line that every task
        is given, besides the result options."""
        return [] if self.buffer_size is None else ["--buffer-size=" + self.buffer_size]


def parse_count(option: str, text: str, low: int, high: int) -> int:
    """text as a whole number from low to high; raises UsageError otherwise."""
    if not re.fullmatch(r"[0-9]+", text or "") or not low <= int(text) <= high:
        raise UsageError("%s needs a whole number from %d to %d, not '%s'"
                         % (option, low, high, text))
    return int(text)


def count_of(option: str, low: int, high: int) -> Callable[[str], int]:
    """The type routine of a counted option."""
    return lambda text: parse_count(option, text, low, high)


def nonempty(option: str, what: str) -> Callable[[str], str]:
    """The type routine of an option whose value must not be empty."""
    def check(text: str) -> str:
        if not text:
            raise UsageError("%s needs %s" % (option, what))
        return text
    return check


def refuse(message: str) -> Callable[[str], str]:
    """The type routine of a hidden option: refuses its value, the
    argument as given, with message."""
    def check(text: str) -> NoReturn:
        raise UsageError(message % text)
    return check


def tool_file_name(option: str) -> Callable[[str], str]:
    """The type routine of a file option of the tool's: refuses an empty
    name with the tool's message."""
    def check(text: str) -> str:
        if not text:
            raise ToolRefusal(NEEDS_FILE_NAME % option)
        return text
    return check


def tool_files_count(option: str) -> Callable[[str], int]:
    """The type routine of --min-files: a whole number from 1 to
    COUNT_LIMIT, else refused with the tool's message."""
    def check(text: str) -> int:
        try:
            return parse_count(option, text, 1, COUNT_LIMIT)
        except UsageError:
            raise ToolRefusal(INVALID_FILES % (text, option, COUNT_LIMIT)) from None
    return check


def tool_order(option: str) -> Callable[[str], str]:
    """The type routine of --top-by: one of TOP_ORDERS, else refused with
    the tool's message."""
    def check(text: str) -> str:
        if text not in TOP_ORDERS:
            raise ToolRefusal(INVALID_ORDER % (text, option))
        return text
    return check


def scheduler_address(text: str) -> Address:
    """The type routine of --scheduler: the address read, or Refusal (a
    usage error) naming what is wrong with it."""
    if not text:
        raise UsageError("--scheduler needs an address")
    return check_address(text)


def tool_buffer_size(option: str) -> Callable[[str], str]:
    """The type routine of --buffer-size: 'auto' or a whole number of KB up
    to the tool's largest, else refused with the tool's message."""
    def check(text: str) -> str:
        if text != BUFFER_AUTO and not (re.fullmatch(r"[0-9]+", text)
                                        and int(text) <= MAX_BUFFER_SIZE_KB):
            raise ToolRefusal(INVALID_BUFFER_SIZE % (text, MAX_BUFFER_SIZE_KB))
        return text
    return check


def flag(text: str) -> bool:
    """The type routine of an option without a value: given."""
    return True


def show_help(text: str) -> NoReturn:
    """The type routine of --help: prints USAGE and ends the process with
    exit code 0."""
    sys.stdout.write(USAGE)
    sys.exit(0)


def as_is(text: str) -> str:
    """The type routine of an option that takes any value."""
    return text


def marked(routine: Callable[[str], T]) -> Callable[[str], T]:
    """A type routine that takes VALUE_MARK off the value first."""
    def read(text: str) -> T:
        return routine(text[len(VALUE_MARK):])
    return read


class Parser(argparse.ArgumentParser):
    """An argparse parser that raises UsageError rather than exiting."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def option_parser() -> Parser:
    """The parser of the runner's options, all given as --name=VALUE."""
    parser = Parser(prog="quillfinch_dask.py", add_help=False, allow_abbrev=False)
    parser.add_argument("--scheduler", type=marked(scheduler_address))
    parser.add_argument("--local-workers",
                        type=marked(count_of("--local-workers", 1, MAX_LOCAL_WORKERS)))
    parser.add_argument("--tasks", type=marked(count_of("--tasks", 1, PASS_COUNT)))
    parser.add_argument("--map-reduce", type=marked(flag), default=False)
    parser.add_argument("--map-tasks",
                        type=marked(count_of("--map-tasks", 1, MAX_MAP_TASKS)))
    parser.add_argument("--reduce-tasks",
                        type=marked(count_of("--reduce-tasks", 1, MAX_REDUCE_TASKS)))
    parser.add_argument("--output-parts",
                        type=marked(nonempty("--output-parts", "a folder name")))
    parser.add_argument("--tool", type=marked(as_is))
    parser.add_argument("--scratch", type=marked(as_is))
    parser.add_argument("--clean", type=marked(flag), default=False)
    parser.add_argument("--connect-timeout",
                        type=marked(count_of("--connect-timeout", 1, MAX_CONNECT_SECONDS)),
                        default=DEFAULT_CONNECT_SECONDS)
    parser.add_argument("--wait-workers",
                        type=marked(count_of("--wait-workers", 0, MAX_WAIT_SECONDS)),
                        default=DEFAULT_WAIT_WORKERS_SECONDS)
    parser.add_argument("--buffer-size", type=marked(tool_buffer_size("--buffer-size")))
    parser.add_argument("--debug", type=marked(flag), default=False)
    parser.add_argument("--summary", type=marked(nonempty("--summary", "a file name")))
    parser.add_argument("--histogram", type=marked(nonempty("--histogram", "a file name")))
    parser.add_argument("--top-file", type=marked(nonempty("--top-file", "a file name")))
    parser.add_argument("--top", type=marked(count_of("--top", 1, TOP_LIMIT)), default=0)
    parser.add_argument("--min-count", type=marked(count_of("--min-count", 1, COUNT_LIMIT)))
    parser.add_argument("--max-count", type=marked(count_of("--max-count", 1, COUNT_LIMIT)))
    parser.add_argument("--files-per-block", type=marked(flag), default=False)
    parser.add_argument("--files-histogram", type=marked(tool_file_name("--files-histogram")))
    parser.add_argument("--min-files", type=marked(tool_files_count("--min-files")))
    parser.add_argument("--top-by", type=marked(tool_order("--top-by")))
    parser.add_argument(HELP, type=marked(show_help))
    parser.add_argument(UNKNOWN, type=marked(refuse("unknown option '%s'")))
    parser.add_argument(VALUELESS, type=marked(refuse("%s needs a value")))
    return parser


def split_options(argv: Sequence[str], valued: Sequence[str]) -> Tuple[List[str], List[str]]:
    """The options of argv each as --name=VALUE (the unknown and valueless
    ones as values of the hidden options, but for those of TOOL_VALUED,
    which take an empty value; --help and the FLAGS with an empty value),
    and the positional arguments."""
    options: List[str] = []
    i = 0
    while i < len(argv) and argv[i].startswith("--"):
        argument = argv[i]
        i += 1
        if argument == OPTIONS_END:
            break
        if argument == HELP or argument in FLAGS:
            options.append("%s=%s" % (argument, VALUE_MARK))
            continue
        name, has_value, value = argument.partition("=")
        if name not in valued:
            options.append("%s=%s%s" % (UNKNOWN, VALUE_MARK, argument))
            continue
        if not has_value:
            if i == len(argv) and name in TOOL_VALUED:
                options.append("%s=%s" % (name, VALUE_MARK))
                continue
            if i == len(argv):
                options.append("%s=%s%s" % (VALUELESS, VALUE_MARK, name))
                continue
            value = argv[i]
            i += 1
        options.append("%s=%s%s" % (name, VALUE_MARK, value))
    return options, list(argv[i:])


def check_mode(read: Options, tasks_given: bool) -> Optional[str]:
    """What is wrong with the options of the two modes, None when nothing:
    the map-reduce's options need --map-reduce, which does not take
    --tasks."""
    if not read.map_reduce:
        for given, option in ((read.map_tasks, "--map-tasks"),
                              (read.reduce_tasks, "--reduce-tasks"),
                              (read.output_parts, "--output-parts")):
            if given is not None:
                return "%s needs --map-reduce" % option
        return None
    if tasks_given:
        return ("--tasks is for the default mode; with --map-reduce give --map-tasks and "
                "--reduce-tasks")
    return None


def parse_command_line(argv: Sequence[str]) -> Options:
    """The runner's command line read, or UsageError (or ToolRefusal)
    naming the first thing wrong with it, in the order the tool finds
    what it refuses."""
    parser = option_parser()
    options, positional = split_options(argv, VALUED)
    values = parser.parse_args(options)
    request = ResultRequest(summary=values.summary, histogram=values.histogram,
                            top=values.top, top_file=values.top_file,
                            min_count=values.min_count, max_count=values.max_count,
                            files_per_block=values.files_per_block,
                            files_histogram=values.files_histogram,
                            min_files=values.min_files, top_by=values.top_by)
    address: Optional[Address] = values.scheduler
    read = Options(argv=list(argv), scheduler=None if address is None else address.text,
                   local_workers=values.local_workers,
                   tasks=PASS_COUNT if values.tasks is None else values.tasks,
                   map_reduce=values.map_reduce, map_tasks=values.map_tasks,
                   reduce_tasks=values.reduce_tasks, output_parts=values.output_parts,
                   tool=values.tool,
                   scratch=values.scratch, clean=values.clean, address=address,
                   connect_timeout=values.connect_timeout, wait_workers=values.wait_workers,
                   buffer_size=values.buffer_size, debug=values.debug, results=request,
                   positional=positional)
    wrong = check_request(request) or check_mode(read, values.tasks is not None)
    if wrong is not None:
        raise UsageError(wrong)
    if read.buffer_size is not None and len(positional) > BUFFER_SIZE_POSITION + 1:
        raise ToolRefusal(BOTH_BUFFER_SIZES % positional[BUFFER_SIZE_POSITION])
    refused = check_files_request(request, positional)
    if refused is not None:
        raise ToolRefusal(refused)
    if not MIN_POSITIONAL <= len(positional) <= MAX_POSITIONAL:
        raise UsageError("InFile and OutFile are needed, with at most BufferSize, SortMethod "
                         "and TreeMethod after them (%d arguments given)" % len(positional))
    if (read.scheduler is None) == (read.local_workers is None):
        raise UsageError("give either --scheduler ADDRESS or --local-workers N")
    return read
