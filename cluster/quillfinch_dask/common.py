"""What every side of the cluster runner shares: the constants of the
tool's interface (its passes, its log, its OutFile lines), the exit codes,
the naming of pass groups, and the runner's two console channels.

Nothing here imports Dask; the tasks use the constants and the pass names,
the submitting side all of it.
"""

import os
import sys
from typing import List, Optional, Sequence

PROGRAM = "quillfinch_dask"
PASS_COUNT = 32
MAX_NAME_LENGTH = 255            # the longest name the tool reads from a list
LOG_NAME = "Quillfinch.LOG"
# Bytes of one OutFile line by the first letter of TreeMethod, and with
# --files-per-block (which only Y and Z take), where each line holds the
# files beside the count.
LINE_LENGTH = {"Y": 108, "Z": 108, "y": 98, "z": 98}
FILES_LINE_LENGTH = {"Y": 118, "Z": 118}
DEFAULT_TREE_METHOD = "X"        # TreeMethod with only InFile and OutFile given
TREE_METHOD_POSITION = 3         # positional arguments from which TreeMethod is the last
NEXT_REPORT_LINE = b"Use next time as third parameter: "   # one per pass report
SIGNAL_EXIT_BASE = 128           # exit code of a run ended by signal N: 128 + N

EXIT_SUCCESS = 0
EXIT_WRITE = 1
EXIT_USAGE = 2
EXIT_CLUSTER = 3
EXIT_TOOL_REFUSED = 1            # the tool's exit code for a command line it refuses


class Refusal(Exception):
    """A run that cannot start: message for stderr, exit code, and what the
    tool itself would have printed on its console first (or None)."""

    def __init__(self, message: str, exit_code: int, stdout_text: Optional[str] = None) -> None:
        super().__init__(message)
        self.exit_code = exit_code
        self.stdout_text = stdout_text


class ToolRefusal(Refusal):
    """A command line the tool itself refuses: the runner refuses it too,
    before anything is touched, with the tool's message (written to stderr
    as it stands, not under the runner's name) and exit code."""

    def __init__(self, message: str) -> None:
        super().__init__(message, EXIT_TOOL_REFUSED)


def pass_groups(task_count: int) -> List[List[int]]:
    """The passes 1..32 in task_count groups of consecutive passes, the
    first ones one pass longer when 32 does not divide evenly."""
    size, extra = divmod(PASS_COUNT, task_count)
    groups: List[List[int]] = []
    first = 1
    for index in range(task_count):
        length = size + (1 if index < extra else 0)
        groups.append(list(range(first, first + length)))
        first += length
    return groups


def pass_range_text(passes: Sequence[int]) -> str:
    """The group as the tool's --passes takes it: "N" or "FIRST-LAST"."""
    return str(passes[0]) if len(passes) == 1 else "%d-%d" % (passes[0], passes[-1])


def passes_label(passes: Sequence[int]) -> str:
    """The group as the console names it: "pass N" or "passes FIRST-LAST"."""
    return ("pass " if len(passes) == 1 else "passes ") + pass_range_text(passes)


def held_passes(count: int) -> str:
    """What OutFile holds after the first count passes."""
    if count == 0:
        return "no pass"
    return passes_label(list(range(1, count + 1)))


def line_length(positional: Sequence[str], files_per_block: bool = False) -> Optional[int]:
    """Bytes of one OutFile line for these positional arguments, with the
    files of each block when files_per_block; None when the tool rejects
    the TreeMethod (with two arguments the default X)."""
    letter = positional[-1][:1] if len(positional) >= TREE_METHOD_POSITION \
        else DEFAULT_TREE_METHOD
    return (FILES_LINE_LENGTH if files_per_block else LINE_LENGTH).get(letter)


def describe(error: BaseException) -> str:
    """An exception as "Type: message", or its type alone without a message."""
    text = str(error)
    return "%s: %s" % (type(error).__name__, text) if text else type(error).__name__


def say(text: str) -> None:
    """A progress or closing line on stdout, under the runner's name."""
    sys.stdout.write("%s: %s\n" % (PROGRAM, text))
    sys.stdout.flush()


def refuse_run(refusal: Refusal) -> int:
    """Tells of a run that cannot start: what the tool would have printed
    on its console first, then the message on stderr, under the runner's
    name or, for a ToolRefusal, as the tool writes it (its bytes as they
    came on the command line); the run's exit code."""
    if refusal.stdout_text:
        sys.stdout.write(refusal.stdout_text)
    if isinstance(refusal, ToolRefusal):
        sys.stdout.flush()
        sys.stderr.buffer.write(os.fsencode(str(refusal)) + b"\n")
        sys.stderr.flush()
    else:
        complain(str(refusal))
    return refusal.exit_code


def complain(text: str) -> None:
    """An error line on stderr, under the runner's name, after what stdout
    holds so far."""
    sys.stdout.flush()
    sys.stderr.write("%s: %s\n" % (PROGRAM, text))
    sys.stderr.flush()
