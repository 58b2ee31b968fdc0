"""The layouts of the tool's result files, read and written: the summary
(one JSON object), the histogram (the count spectrum), the files histogram
(the spectrum of the files that hold each block, with --files-per-block)
and the list of the most frequent blocks, with the figures of several
tasks put together.

Every block belongs to exactly one pass, and every pass reads all of the
input, so a block's count and the files that hold it are the same in a
group of passes as in the whole run, and the figures of the groups add up:
the counts of the summary and the rows of both histograms are summed, the
per-pass figures concatenated in pass order, and the top lists merged in
their rank order (by count, or by files then count) and cut to the asked
length. The summary's "shared" (the blocks held by at least two files)
follows from its merged files histogram, as the tool derives it. Each
file is written in the tool's own layout, byte for byte what one run of
the tool over all passes writes (the summary's arguments and seconds
aside, which are the runner's). Anything that is not in the tool's layout
is a ResultError.
"""

import json
import re
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple, TypeVar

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
# The members a summary of a run with --files-per-block has besides, which
# a task's summary must then have too.
FILES_MEMBERS = ("shared", "files_histogram", "min_files")
SHARED_FILES = 2             # a block held by this many files or more is shared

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
    # With --files-per-block: the files histogram ({files: blocks}) and the
    # least number of files OutFile keeps; counts_files False without.
    counts_files: bool = False
    files_rows: Dict[int, int] = field(default_factory=dict)
    min_files: int = 1


def whole_number(value: object, what: str) -> int:
    """value when it is a whole number of at least 0 (not a truth value);
    raises ResultError otherwise."""
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ResultError("%s is not a whole number: %r" % (what, value))
    return value


def parse_files_rows(value: object) -> Dict[int, int]:
    """The summary's files_histogram ([[files, blocks], ...]) as {files:
    blocks}; raises ResultError when it is not a list of such pairs."""
    if not isinstance(value, list):
        raise ResultError("the summary's files_histogram is not a list")
    rows: Dict[int, int] = {}
    for pair in value:
        if not isinstance(pair, list) or len(pair) != 2:
            raise ResultError("a files_histogram row of the summary is not a pair: %r" % (pair,))
        files = whole_number(pair[0], "files_histogram files")
        rows[files] = rows.get(files, 0) + whole_number(pair[1], "files_histogram blocks")
    return rows


def parse_summary(data: bytes) -> Summary:
    """A task's summary file as the tool wrote it, with the members of
    --files-per-block when it has any of them (counts_files then True).
    Raises ResultError when it is not JSON or lacks a member the merge
    needs."""
    try:
        members = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise ResultError("the summary is not JSON: %s" % error) from None
    if not isinstance(members, dict):
        raise ResultError("the summary is not a JSON object")
    counts_files = any(name in members for name in FILES_MEMBERS)
    needed = TASK_MEMBERS + (FILES_MEMBERS if counts_files else ())
    missing = [name for name in needed if name not in members]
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
    files_rows = parse_files_rows(members["files_histogram"]) if counts_files else {}
    if counts_files and whole_number(members["shared"], "shared") != shared_blocks(files_rows):
        raise ResultError("the summary's shared is not the blocks of its files_histogram "
                          "held by %d files or more" % SHARED_FILES)
    return Summary(version=version, arguments=[],
                   passes=[whole_number(number, "a pass") for number in passes],
                   files=whole_number(members["files"], "files"),
                   bytes=whole_number(members["bytes"], "bytes"),
                   min_count=1, max_count=COUNT_LIMIT, pass_figures=pass_figures,
                   counts_files=counts_files, files_rows=files_rows, **counted)


def shared_blocks(files_rows: Dict[int, int]) -> int:
    """The blocks of a files histogram held by at least SHARED_FILES files."""
    return sum(blocks for files, blocks in files_rows.items() if files >= SHARED_FILES)


def combined_pass_figures(parts: Sequence[Summary]) -> List[PassFigure]:
    """The pass figures of the parts, given in pass order, as one run's: a
    pass whose slots were cut among parts (the reduces of map-reduce,
    each over units of it) has its parts' figures one after the other,
    and they are summed into one (every unit's arena bytes but its pass's
    first unit's are its LEAFs' alone, so the sum is the pass's); a pass
    of one part keeps its figure as it is."""
    combined: List[PassFigure] = []
    for figure in (figure for part in parts for figure in part.pass_figures):
        if combined and combined[-1].number == figure.number:
            last = combined[-1]
            combined[-1] = PassFigure(last.number, last.windows + figure.windows,
                                      last.distinct + figure.distinct,
                                      last.arena_bytes + figure.arena_bytes)
        else:
            combined.append(figure)
    return combined


def merge_summaries(parts: Sequence[Summary], arguments: Sequence[bytes],
                    count_range: Tuple[int, int], seconds: float,
                    min_files: Optional[int] = None) -> Summary:
    """The summary of a run made of the tasks' summaries, given in pass
    order: counts summed, pass figures concatenated (those of one pass cut
    among tasks summed, combined_pass_figures), the input's files and
    bytes from the first (every task reads all of it), the version from
    the tasks; the arguments, count range and seconds are the run's. With
    min_files (the run's --min-files, 1 when not given) the run counted the
    files of each block: the tasks' files histograms are summed row by row
    and the summary has the members of --files-per-block; without it, it
    has none of them."""
    if not parts:
        raise ResultError("no task handed back a summary")
    first = parts[0]
    counted = {name: sum(getattr(part, name) for part in parts) for name in COUNTED_MEMBERS}
    files_rows: Dict[int, int] = {}
    for part in parts:
        add_histogram(files_rows, part.files_rows)
    return Summary(version=first.version, arguments=list(arguments),
                   passes=sorted({number for part in parts for number in part.passes}),
                   files=first.files, bytes=first.bytes,
                   min_count=count_range[0], max_count=count_range[1],
                   pass_figures=combined_pass_figures(parts),
                   seconds=seconds, counts_files=min_files is not None,
                   files_rows=files_rows if min_files is not None else {},
                   min_files=1 if min_files is None else min_files, **counted)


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
    lines.append('  "saturated": %d,' % summary.saturated)
    if summary.counts_files:
        rows = sorted((files, blocks) for files, blocks in summary.files_rows.items() if blocks)
        lines.append('  "shared": %d,' % shared_blocks(summary.files_rows))
        lines.append('  "files_histogram": [%s],'
                     % ", ".join("[%d, %d]" % row for row in rows))
    numbers = [("lines_written", summary.lines_written),
               ("lines_filtered", summary.lines_filtered), ("min_count", summary.min_count),
               ("max_count", summary.max_count)]
    if summary.counts_files:
        numbers.append(("min_files", summary.min_files))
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

# The two histograms by name, and what the first number of a line is.
HISTOGRAM_NAME = "histogram"
FILES_HISTOGRAM_NAME = "files histogram"
HISTOGRAM_ROWS = {HISTOGRAM_NAME: "COUNT", FILES_HISTOGRAM_NAME: "FILES"}


def parse_histogram(data: bytes) -> Dict[int, int]:
    """A task's histogram file: {count: blocks}. Raises ResultError on a
    line that is not two decimal numbers split by one space."""
    return read_histogram(data, HISTOGRAM_NAME)


def parse_files_histogram(data: bytes) -> Dict[int, int]:
    """A task's files histogram file: {files: blocks}. Raises ResultError
    on a line that is not two decimal numbers split by one space."""
    return read_histogram(data, FILES_HISTOGRAM_NAME)


def read_histogram(data: bytes, what: str) -> Dict[int, int]:
    """The rows of the histogram file what names (a key of HISTOGRAM_ROWS)."""
    rows: Dict[int, int] = {}
    for line in lines_of(data, what):
        count, space, blocks = line.partition(b" ")
        if not space or not DECIMAL.fullmatch(count) or not DECIMAL.fullmatch(blocks):
            raise ResultError("a %s line is not '%s BLOCKS': %r"
                              % (what, HISTOGRAM_ROWS[what], line))
        rows[int(count)] = rows.get(int(count), 0) + int(blocks)
    return rows


def add_histogram(into: Dict[int, int], rows: Dict[int, int]) -> None:
    """Adds the rows of one histogram to another, count by count."""
    for count, blocks in rows.items():
        into[count] = into.get(count, 0) + blocks


def format_histogram(rows: Dict[int, int]) -> bytes:
    """'COUNT BLOCKS' LF per count that occurs, ascending; empty for none.
    The files histogram is written alike, 'FILES BLOCKS' a line."""
    return b"".join(b"%d %d\n" % (count, rows[count]) for count in sorted(rows) if rows[count])


# ---------------------------------------------------------------- top blocks

TopBlock = Tuple[int, str]   # (count, the block's 96 upper-case hex characters)
# With --files-per-block: (count, files, the block's 96 hex characters).
FilesTopBlock = Tuple[int, int, str]
Ranked = TypeVar("Ranked", TopBlock, FilesTopBlock)
TOP_NUMBERS = ("COUNT",)            # the numbers before the hex of a top line
FILES_TOP_NUMBERS = ("COUNT", "FILES")


def top_lines(data: bytes, numbers: Sequence[str]) -> List[Tuple[List[int], str]]:
    """The lines of a task's top file, each as its numbers (those named,
    each a decimal number followed by a tab) and its hex, best first.
    Raises ResultError on a line not in that layout, the hex not followed
    by a tab and the text."""
    layout = "<TAB>".join(list(numbers) + ["HEX", "TEXT"])
    blocks = []
    for line in lines_of(data, "top"):
        fields = line.split(b"\t", len(numbers) + 1)
        if (len(fields) != len(numbers) + 2
                or not all(DECIMAL.fullmatch(number) for number in fields[:len(numbers)])
                or not BLOCK_HEX.fullmatch(fields[len(numbers)])):
            raise ResultError("a top line is not '%s': %r" % (layout, line[:200]))
        blocks.append(([int(number) for number in fields[:len(numbers)]],
                       fields[len(numbers)].decode("ascii")))
    return blocks


def parse_top(data: bytes) -> List[TopBlock]:
    """A task's top file: its blocks as (count, hex), best first. Raises
    ResultError on a line that is not COUNT TAB HEX TAB TEXT."""
    return [(numbers[0], hex_text) for numbers, hex_text in top_lines(data, TOP_NUMBERS)]


def parse_files_top(data: bytes) -> List[FilesTopBlock]:
    """A task's top file of a run with --files-per-block: its blocks as
    (count, files, hex), best first. Raises ResultError on a line that is
    not COUNT TAB FILES TAB HEX TAB TEXT."""
    return [(numbers[0], numbers[1], hex_text)
            for numbers, hex_text in top_lines(data, FILES_TOP_NUMBERS)]


def rank_key(block: TopBlock) -> Tuple[int, str]:
    """Sorts blocks the way the top list ranks them: the higher count first,
    ties in ascending hex order (the order of the blocks' bytes)."""
    return (-block[0], block[1])


def count_rank_key(block: FilesTopBlock) -> Tuple[int, str]:
    """rank_key for a block with its files (--top-by=count): the files
    play no part."""
    return rank_key((block[0], block[2]))


def files_rank_key(block: FilesTopBlock) -> Tuple[int, int, str]:
    """Sorts blocks the way --top-by=files ranks them: the more files
    first, then the higher count, then ascending hex order."""
    return (-block[1], -block[0], block[2])


def merge_ranked(lists: Iterable[Sequence[Ranked]], limit: int,
                 key: Callable[[Ranked], Tuple[object, ...]]) -> List[Ranked]:
    """The first limit blocks of all the lists together, in the order of key."""
    return sorted((block for blocks in lists for block in blocks), key=key)[:limit]


def merge_top(lists: Iterable[Sequence[TopBlock]], limit: int) -> List[TopBlock]:
    """The first limit blocks of all the lists together, in rank order."""
    return merge_ranked(lists, limit, rank_key)


def merge_files_top(lists: Iterable[Sequence[FilesTopBlock]], limit: int,
                    by_files: bool) -> List[FilesTopBlock]:
    """The first limit blocks of all the lists of a run with
    --files-per-block together, ranked by files when by_files, else by
    count."""
    return merge_ranked(lists, limit, files_rank_key if by_files else count_rank_key)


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


def format_files_top(blocks: Sequence[FilesTopBlock]) -> bytes:
    """'COUNT' TAB 'FILES' TAB hex TAB text LF per block, in the order given."""
    return "".join("%d\t%d\t%s\t%s\n" % (count, files, hex_text, block_text(hex_text))
                   for count, files, hex_text in blocks).encode("ascii")


def lines_of(data: bytes, what: str) -> List[bytes]:
    """The lines of a file each ended by a line feed. Raises ResultError
    when the last one is not ended."""
    if not data:
        return []
    if not data.endswith(b"\n"):
        raise ResultError("the %s file does not end with a line feed" % what)
    return data[:-1].split(b"\n")
