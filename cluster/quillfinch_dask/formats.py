"""The layouts of the tool's result files, read and written: the summary
(one JSON object), the histogram (the count spectrum) and the list of the
most frequent blocks, with the figures of several tasks put together.

Every block belongs to exactly one pass, so the figures of the groups of
passes add up: the counts of the summary and the rows of the histogram are
summed, the per-pass figures concatenated in pass order, and the top lists
merged and cut to the asked length. Each file is written in the tool's own
layout, byte for byte what one run of the tool over all passes writes (the
summary's arguments and seconds aside, which are the runner's). Anything
that is not in the tool's layout is a ResultError.
"""

import json
import re
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Sequence, Tuple

COUNT_LIMIT = 9999999        # the highest count a block can have
TOP_LIMIT = 1000000          # the most blocks --top takes
BLOCK_BYTES = 48             # bytes of one block
HEX_LENGTH = 2 * BLOCK_BYTES
RATIO_FORMAT = "%.6f"
SECONDS_FORMAT = "%.3f"

# Members of the tool's summary, in their order; those a task's summary
# must have to be merged.
COUNTED_MEMBERS = ("windows", "distinct", "singletons", "saturated", "lines_written",
                   "lines_filtered")
TASK_MEMBERS = ("version", "passes", "files", "bytes") + COUNTED_MEMBERS + ("pass_figures",)
FIGURE_MEMBERS = ("pass", "windows", "distinct", "arena_bytes")

HEX_DIGITS = "0123456789ABCDEF"
BLOCK_HEX = re.compile(rb"[0-9A-F]{%d}" % HEX_LENGTH)
DECIMAL = re.compile(rb"[0-9]+")
TEXT_ESCAPES = {ord("\\"): "\\\\", ord("\n"): "\\n", ord("\r"): "\\r", ord("\t"): "\\t"}
PRINTABLE_FIRST, PRINTABLE_LAST = 0x20, 0x7E
DELETE = 0x7F
ASCII_END = 0x80
UTF8_CONTINUATION_MASK, UTF8_CONTINUATION = 0xC0, 0x80


class ResultError(ValueError):
    """A task's result file that cannot be read as the tool writes it."""


# ---------------------------------------------------------------- summary

@dataclass
class PassFigure:
    """What one pass did: its number, windows, stored blocks, arena bytes."""
    number: int
    windows: int
    distinct: int
    arena_bytes: int


@dataclass
class Summary:
    """The figures of a summary, as the tool prints them."""
    version: str
    arguments: List[bytes]
    passes: List[int]
    files: int
    bytes: int
    windows: int
    distinct: int
    singletons: int
    saturated: int
    lines_written: int
    lines_filtered: int
    min_count: int
    max_count: int
    pass_figures: List[PassFigure] = field(default_factory=list)
    seconds: float = 0.0


def whole_number(value: object, what: str) -> int:
    """value when it is a whole number of at least 0 (not a truth value);
    raises ResultError otherwise."""
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ResultError("%s is not a whole number: %r" % (what, value))
    return value


def parse_summary(data: bytes) -> Summary:
    """A task's summary file as the tool wrote it. Raises ResultError when
    it is not JSON or lacks a member the merge needs."""
    try:
        members = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise ResultError("the summary is not JSON: %s" % error) from None
    if not isinstance(members, dict):
        raise ResultError("the summary is not a JSON object")
    missing = [name for name in TASK_MEMBERS if name not in members]
    if missing:
        raise ResultError("the summary lacks %s" % ", ".join(missing))
    version = members["version"]
    passes = members["passes"]
    figures = members["pass_figures"]
    if not isinstance(version, str):
        raise ResultError("the summary's version is not a string")
    if not isinstance(passes, list) or not isinstance(figures, list):
        raise ResultError("the summary's passes or pass_figures is not a list")
    pass_figures = []
    for figure in figures:
        if not isinstance(figure, dict) or any(name not in figure for name in FIGURE_MEMBERS):
            raise ResultError("a pass figure of the summary is not whole: %r" % (figure,))
        pass_figures.append(PassFigure(*(whole_number(figure[name], "pass figure " + name)
                                         for name in FIGURE_MEMBERS)))
    counted = {name: whole_number(members[name], name) for name in COUNTED_MEMBERS}
    return Summary(version=version, arguments=[],
                   passes=[whole_number(number, "a pass") for number in passes],
                   files=whole_number(members["files"], "files"),
                   bytes=whole_number(members["bytes"], "bytes"),
                   min_count=1, max_count=COUNT_LIMIT, pass_figures=pass_figures, **counted)


def merge_summaries(parts: Sequence[Summary], arguments: Sequence[bytes],
                    count_range: Tuple[int, int], seconds: float) -> Summary:
    """The summary of a run made of the tasks' summaries, given in pass
    order: counts summed, pass figures concatenated, the input's files and
    bytes from the first (every task reads all of it), the version from
    the tasks; the arguments, count range and seconds are the run's."""
    if not parts:
        raise ResultError("no task handed back a summary")
    first = parts[0]
    counted = {name: sum(getattr(part, name) for part in parts) for name in COUNTED_MEMBERS}
    return Summary(version=first.version, arguments=list(arguments),
                   passes=sorted(number for part in parts for number in part.passes),
                   files=first.files, bytes=first.bytes,
                   min_count=count_range[0], max_count=count_range[1],
                   pass_figures=[figure for part in parts for figure in part.pass_figures],
                   seconds=seconds, **counted)


def json_string(text: bytes) -> str:
    """text as a JSON string the way the tool writes one: quote and
    backslash escaped, control characters and DEL as \\u00XX, well-formed
    UTF-8 kept as it is, every other byte as the code point of its value."""
    out = ['"']
    i = 0
    while i < len(text):
        byte = text[i]
        if byte in (ord('"'), ord("\\")):
            out.append("\\" + chr(byte))
            i += 1
        elif byte < PRINTABLE_FIRST or byte == DELETE:
            out.append("\\u%04X" % byte)
            i += 1
        elif byte < ASCII_END:
            out.append(chr(byte))
            i += 1
        else:
            length = utf8_sequence_length(text, i)
            if length:
                out.append(text[i:i + length].decode("utf-8"))
                i += length
            else:
                out.append("\\u%04X" % byte)
                i += 1
    out.append('"')
    return "".join(out)


def utf8_sequence_length(text: bytes, at: int) -> int:
    """The length of the well-formed UTF-8 sequence that begins at text[at]
    (no overlong form, no surrogate, nothing above U+10FFFF), 0 when none
    does."""
    lead = text[at]
    length = 2 if 0xC2 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF else \
        4 if 0xF0 <= lead <= 0xF4 else 0
    if not length or at + length > len(text):
        return 0
    try:
        text[at:at + length].decode("utf-8")
    except UnicodeDecodeError:
        return 0
    return length


def format_summary(summary: Summary) -> bytes:
    """The summary in the tool's layout: members in their fixed order, one
    a line with two spaces in front, each pass figure on a line of its own,
    a final line feed."""
    ratio = 0.0 if summary.distinct == 0 else float(summary.windows) / float(summary.distinct)
    lines = [
        "{",
        '  "version": %s,' % json_string(summary.version.encode("utf-8")),
        '  "arguments": [%s],' % ", ".join(json_string(a) for a in summary.arguments),
        '  "passes": [%s],' % ", ".join(str(number) for number in summary.passes),
    ]
    numbers = [("files", summary.files), ("bytes", summary.bytes),
               ("windows", summary.windows), ("distinct", summary.distinct),
               ("singletons", summary.singletons),
               ("repeated_windows", summary.windows - summary.distinct)]
    lines += ['  "%s": %d,' % member for member in numbers]
    lines.append('  "dedup_ratio": %s,' % (RATIO_FORMAT % ratio))
    numbers = [("saturated", summary.saturated), ("lines_written", summary.lines_written),
               ("lines_filtered", summary.lines_filtered), ("min_count", summary.min_count),
               ("max_count", summary.max_count)]
    lines += ['  "%s": %d,' % member for member in numbers]
    figures = ['    {"pass": %d, "windows": %d, "distinct": %d, "arena_bytes": %d}'
               % (f.number, f.windows, f.distinct, f.arena_bytes) for f in summary.pass_figures]
    if figures:
        lines += ['  "pass_figures": ['] + [",\n".join(figures)] + ["  ],"]
    else:
        lines.append('  "pass_figures": [],')
    lines += ['  "seconds": %s' % (SECONDS_FORMAT % summary.seconds), "}"]
    return ("\n".join(lines) + "\n").encode("utf-8")


# ---------------------------------------------------------------- histogram

def parse_histogram(data: bytes) -> Dict[int, int]:
    """A task's histogram file: {count: blocks}. Raises ResultError on a
    line that is not two decimal numbers split by one space."""
    rows: Dict[int, int] = {}
    for line in lines_of(data, "histogram"):
        count, space, blocks = line.partition(b" ")
        if not space or not DECIMAL.fullmatch(count) or not DECIMAL.fullmatch(blocks):
            raise ResultError("a histogram line is not 'COUNT BLOCKS': %r" % line)
        rows[int(count)] = rows.get(int(count), 0) + int(blocks)
    return rows


def add_histogram(into: Dict[int, int], rows: Dict[int, int]) -> None:
    """Adds the rows of one histogram to another, count by count."""
    for count, blocks in rows.items():
        into[count] = into.get(count, 0) + blocks


def format_histogram(rows: Dict[int, int]) -> bytes:
    """'COUNT BLOCKS' LF per count that occurs, ascending; empty for none."""
    return b"".join(b"%d %d\n" % (count, rows[count]) for count in sorted(rows) if rows[count])


# ---------------------------------------------------------------- top blocks

TopBlock = Tuple[int, str]   # (count, the block's 96 upper-case hex characters)


def parse_top(data: bytes) -> List[TopBlock]:
    """A task's top file: its blocks as (count, hex), best first. Raises
    ResultError on a line that is not COUNT TAB HEX TAB TEXT."""
    blocks = []
    for line in lines_of(data, "top"):
        fields = line.split(b"\t", 2)
        if (len(fields) != 3 or not DECIMAL.fullmatch(fields[0])
                or not BLOCK_HEX.fullmatch(fields[1])):
            raise ResultError("a top line is not 'COUNT<TAB>HEX<TAB>TEXT': %r" % line[:200])
        blocks.append((int(fields[0]), fields[1].decode("ascii")))
    return blocks


def rank_key(block: TopBlock) -> Tuple[int, str]:
    """Sorts blocks the way the top list ranks them: the higher count first,
    ties in ascending hex order."""
    return (-block[0], block[1])


def merge_top(lists: Iterable[Sequence[TopBlock]], limit: int) -> List[TopBlock]:
    """The first limit blocks of all the lists together, in rank order."""
    return sorted((block for blocks in lists for block in blocks), key=rank_key)[:limit]


def block_text(hex_text: str) -> str:
    """The block of 96 hex characters as readable text: bytes 0x20 to 0x7E
    as they are but the backslash (\\\\), \\n \\r \\t for LF CR TAB, \\xHH
    with upper-case digits for every other byte."""
    out = []
    for byte in bytes.fromhex(hex_text):
        if byte in TEXT_ESCAPES:
            out.append(TEXT_ESCAPES[byte])
        elif PRINTABLE_FIRST <= byte <= PRINTABLE_LAST:
            out.append(chr(byte))
        else:
            out.append("\\x" + HEX_DIGITS[byte >> 4] + HEX_DIGITS[byte & 0xF])
    return "".join(out)


def format_top(blocks: Sequence[TopBlock]) -> bytes:
    """'COUNT' TAB hex TAB text LF per block, in the order given."""
    return "".join("%d\t%s\t%s\n" % (count, hex_text, block_text(hex_text))
                   for count, hex_text in blocks).encode("ascii")


def lines_of(data: bytes, what: str) -> List[bytes]:
    """The lines of a file each ended by a line feed. Raises ResultError
    when the last one is not ended."""
    if not data:
        return []
    if not data.endswith(b"\n"):
        raise ResultError("the %s file does not end with a line feed" % what)
    return data[:-1].split(b"\n")
