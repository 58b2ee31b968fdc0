"""Reads and sums up the count histogram that quillfinch writes with --histogram=FILE,
and the files histogram of --files-histogram=FILE or of a summary's files_histogram.

The histogram has one line per count that occurs, `COUNT BLOCKS` and an LF
(two plain decimal integers, one space), ascending COUNT, no zero rows; the
blocks whose count stopped at the limit 9999999 sit on the last line.
read_histogram checks and reads a file, raising HistogramError that names
the file and the first malformed line; totals, coverage and the other
small routines do the arithmetic on its rows.  A HistogramKind says what
the two columns mean, so that another histogram of the same form (the
number of files each block is in) is read by the same routines:
FILES_SPECTRUM is that kind, and read_summary_files_histogram takes its
rows from the "files_histogram" member of a --summary file (a list of
[files, blocks] pairs), checked as a histogram file's lines are.  Standard
library only: quillfinch-plot (quillfinch_plot.py) draws what this reads.
"""

import json
import re
from dataclasses import dataclass
from typing import BinaryIO, NoReturn, Sequence

COUNT_LIMIT = 9999999           # counts stop here; the last row may hold them
FILES_LIMIT = COUNT_LIMIT       # files per block stop at the same limit
FILES_MEMBER = "files_histogram"  # the summary's member of the files spectrum
PAIR_LENGTH = 2                 # a member's row: [files, blocks]
FIELD_SEPARATOR = b" "
LINE_END = b"\n"
CARRIAGE_RETURN = b"\r"
FIELDS_PER_LINE = 2
PLAIN_INTEGER = re.compile(rb"[1-9][0-9]*")   # ASCII digits only, no sign, no leading zero
MAX_SHOWN_FIELD = 20            # longest field quoted back in a message


class HistogramError(Exception):
    """A histogram that cannot be read (line is None, reason the system's
    message) or that has a malformed line (line numbered from 1)."""

    def __init__(self, path: str, line: int | None, reason: str) -> None:
        self.path = path
        self.line = line
        self.reason = reason
        where = path if line is None else f"{path}:{line}"
        super().__init__(f"{where}: {reason}")


@dataclass(frozen=True)
class HistogramKind:
    """What a histogram's two columns mean, for the panels' words: key is
    the first column (a count of something per block), blocks the second
    (how many distinct blocks have that key)."""
    key_name: str              # "count": the x axis and the k of the right panel
    key_label: str             # x axis of the spectrum
    blocks_label: str          # y axis of the spectrum
    coverage_label: str        # y axis of the right panel
    limit: int | None          # the key's cap, shown as saturated, or None
    weight_noun: str = "window"  # what KEY * BLOCKS sums up, in the singular


COUNT_SPECTRUM = HistogramKind(
    key_name="count",
    key_label="count (windows per distinct block)",
    blocks_label="distinct blocks with this count",
    coverage_label="share of all windows",
    limit=COUNT_LIMIT,
)

FILES_SPECTRUM = HistogramKind(
    key_name="files",
    key_label="files (input files that hold a distinct block)",
    blocks_label="distinct blocks held by this many files",
    coverage_label="share of all block-file pairs",
    limit=FILES_LIMIT,
    weight_noun="block-file pair",
)

Rows = list[tuple[int, int]]


# The field as the message quotes it: printable ASCII kept, anything else
# escaped, cut to MAX_SHOWN_FIELD characters.
def shown(field: bytes) -> str:
    text = field.decode("ascii", "backslashreplace")
    text = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)
    if len(text) > MAX_SHOWN_FIELD:
        text = text[:MAX_SHOWN_FIELD] + "..."
    return f'"{text}"'


# The value of one field of a line, or the reason it is not a plain positive
# decimal integer (ASCII digits, no sign, no leading zero, not zero).
def parse_field(field: bytes, name: str) -> int | str:
    if PLAIN_INTEGER.fullmatch(field):
        return int(field)
    if field and all(b == ord("0") for b in field):
        return f"{name} is zero"
    if field and field.isdigit():
        return f"{name} {shown(field)} has a leading zero"
    return f"{name} {shown(field)} is not a plain decimal integer"


# The rows of the open file (binary), in file order; raises HistogramError
# naming path and the first malformed line: a CR, a line without its final
# LF, other than two fields separated by one space, a field that is not a
# plain positive integer, a key above limit (when given), or keys not
# strictly ascending. An empty file gives no rows.
def parse_histogram(stream: BinaryIO, path: str,
                    kind: HistogramKind = COUNT_SPECTRUM) -> Rows:
    rows: Rows = []
    number = 0
    for raw in stream:
        number += 1

        def refuse(reason: str) -> NoReturn:
            raise HistogramError(path, number, reason)

        if not raw.endswith(LINE_END):
            refuse("the last line has no LF at its end")
        line = raw[:-len(LINE_END)]
        if CARRIAGE_RETURN in line:
            refuse("a CR in the line (lines end with a lone LF)")
        fields = line.split(FIELD_SEPARATOR)
        if len(fields) != FIELDS_PER_LINE:
            refuse(f"{counted(len(fields), 'field')} where {kind.key_name.upper()} BLOCKS "
                   f"(two integers separated by one space) is expected"
                   if line else "an empty line")
        key = parse_field(fields[0], kind.key_name.upper())
        if isinstance(key, str):
            refuse(key)
        blocks = parse_field(fields[1], "BLOCKS")
        if isinstance(blocks, str):
            refuse(blocks)
        if kind.limit is not None and key > kind.limit:
            refuse(f"{kind.key_name.upper()} {key} is above the limit {kind.limit}")
        if rows and key <= rows[-1][0]:
            refuse(f"{kind.key_name.upper()} {key} does not ascend "
                   f"(the line before has {rows[-1][0]})")
        rows.append((key, blocks))
    return rows


# The rows of the histogram file at path; raises HistogramError with the
# system's reason when it cannot be opened or read, or as parse_histogram.
def read_histogram(path: str, kind: HistogramKind = COUNT_SPECTRUM) -> Rows:
    try:
        with open(path, "rb") as stream:
            return parse_histogram(stream, path, kind)
    except OSError as error:
        raise HistogramError(path, None, f"cannot read: {error.strerror or error}") from None


# The rows of the files_histogram member of the summary file at path (a
# --summary file of a run or a report with --files-per-block), checked as
# parse_histogram checks a file's lines: pairs of positive integers, keys
# at most the limit and strictly ascending. Raises HistogramError (line
# None) naming path and the reason: a file that cannot be read, that is
# not JSON, that has no such member (a run without --files-per-block), or
# a malformed row (numbered from 1).
def read_summary_files_histogram(path: str, kind: HistogramKind = FILES_SPECTRUM) -> Rows:
    def refuse(reason: str) -> NoReturn:
        raise HistogramError(path, None, reason)

    try:
        with open(path, "rb") as stream:
            text = stream.read()
    except OSError as error:
        refuse(f"cannot read: {error.strerror or error}")
    try:
        summary = json.loads(text)
    except (ValueError, UnicodeDecodeError) as error:
        refuse(f"not a JSON summary: {error}")
    if not isinstance(summary, dict) or FILES_MEMBER not in summary:
        refuse(f'the summary has no "{FILES_MEMBER}": it is written with --files-per-block')
    member = summary[FILES_MEMBER]
    if not isinstance(member, list):
        refuse(f'"{FILES_MEMBER}" is not a list of [{kind.key_name}, blocks] pairs')
    rows: Rows = []
    for number, pair in enumerate(member, 1):
        where = f'"{FILES_MEMBER}" row {number}'
        if (not isinstance(pair, list) or len(pair) != PAIR_LENGTH
                or any(type(value) is not int for value in pair)):
            refuse(f"{where} is not a pair of integers [{kind.key_name}, blocks]")
        key, blocks = pair
        if key < 1 or blocks < 1:
            refuse(f"{where}: {kind.key_name.upper() if key < 1 else 'BLOCKS'} is not positive")
        if kind.limit is not None and key > kind.limit:
            refuse(f"{where}: {kind.key_name.upper()} {key} is above the limit {kind.limit}")
        if rows and key <= rows[-1][0]:
            refuse(f"{where}: {kind.key_name.upper()} {key} does not ascend "
                   f"(the row before has {rows[-1][0]})")
        rows.append((key, blocks))
    return rows


# (distinct blocks, windows): the sum of BLOCKS and the sum of KEY * BLOCKS.
def totals(rows: Sequence[tuple[int, int]]) -> tuple[int, int]:
    return sum(b for _, b in rows), sum(k * b for k, b in rows)


# For each row's key k, ascending: the share of all windows that the blocks
# of key >= k cover (1.0 at the first row). Each share is one division of
# two exact integer sums, so it is the correctly rounded value. No rows
# give no points.
def coverage(rows: Sequence[tuple[int, int]]) -> list[tuple[int, float]]:
    _, windows = totals(rows)
    points: list[tuple[int, float]] = []
    above = windows
    for key, blocks in rows:
        points.append((key, above / windows))
        above -= key * blocks
    return points


# The vertices of the coverage step line over real k >= 1: the share of
# keys >= k holds on (previous key, key], drops just after each key, and is
# 0 past the last one, drawn out to end_key. No rows give no vertices.
def coverage_outline(rows: Sequence[tuple[int, int]],
                     end_key: float) -> tuple[list[float], list[float]]:
    xs: list[float] = []
    ys: list[float] = []
    start = 1.0
    for key, share in coverage(rows):
        xs += [start, float(key)]
        ys += [share, share]
        start = float(key)
    if xs:
        xs += [start, end_key]
        ys += [0.0, 0.0]
    return xs, ys


# The blocks of the saturated row (key at kind.limit), or 0.
def saturated_blocks(rows: Sequence[tuple[int, int]], kind: HistogramKind) -> int:
    if rows and kind.limit is not None and rows[-1][0] == kind.limit:
        return rows[-1][1]
    return 0


# "1 block", "2 blocks": the number with thousands separators and the noun.
def counted(number: int, noun: str) -> str:
    return f"{number:,} {noun}" if number == 1 else f"{number:,} {noun}s"
