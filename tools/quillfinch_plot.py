#!/usr/bin/python3
"""Draws the count histogram that quillfinch writes with --histogram=FILE.

    quillfinch-plot HISTOGRAM OUTPUT.png|OUTPUT.svg

The histogram has one line per count that occurs, `COUNT BLOCKS` and an LF
(two plain decimal integers, one space), ascending COUNT, no zero rows; the
blocks whose count stopped at the limit 9999999 sit on the last line. The
image has two panels side by side: the count spectrum on log-log axes (how
many distinct blocks have each count), and the share of all windows that
the blocks of count >= k cover, as a step line over k.

The work is split in three so that each part can be used alone:
read_histogram checks and reads a file (standard library only, raising
HistogramError), coverage and the other small routines do the arithmetic on
its rows, and draw renders them with matplotlib's Agg backend (imported
only there, so nothing needs a display, and parsing needs no matplotlib).
What the panels call the two columns comes from a HistogramKind, so that
another histogram of the same form (the number of files each block is in)
can be drawn by the same reader and renderer.

The image is written under a temporary name in the output's folder, then
renamed, so that a failure never leaves half an image.

Exit codes: 0 when the image is written; 1 when the histogram cannot be
read or is malformed, or the image cannot be drawn or written (one line on
standard error names the file and the reason); 2 for a usage error.
"""

import os
import re
import sys
import tempfile
from dataclasses import dataclass
from typing import BinaryIO, NoReturn, Protocol, Sequence

PROGRAM = "quillfinch-plot"
USAGE = f"usage: {PROGRAM} HISTOGRAM OUTPUT.png|OUTPUT.svg"
HELP = f"""{USAGE}

Draws the count histogram that quillfinch writes with --histogram=FILE:
left, the number of distinct blocks for each count on log-log axes; right,
the share of all windows covered by the blocks whose count is at least k.
The image format follows the suffix of OUTPUT (.png or .svg); OUTPUT is
replaced whole, or left as it was when anything fails.

Exit codes: 0 done; 1 the histogram cannot be read or is malformed, or the
image cannot be written; 2 usage error.
"""

HELP_OPTION = "--help"
SHORT_HELP_OPTION = "-h"
END_OF_OPTIONS = "--"

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2

COUNT_LIMIT = 9999999           # counts stop here; the last row may hold them
FIELD_SEPARATOR = b" "
LINE_END = b"\n"
CARRIAGE_RETURN = b"\r"
FIELDS_PER_LINE = 2
PLAIN_INTEGER = re.compile(rb"[1-9][0-9]*")   # ASCII digits only, no sign, no leading zero
MAX_SHOWN_FIELD = 20            # longest field quoted back in a message

IMAGE_FORMATS = {".png": "png", ".svg": "svg"}
FIGURE_WIDTH_INCHES = 12.0
FIGURE_HEIGHT_INCHES = 5.0
FIGURE_DPI = 100                # so a PNG is 1200 x 500 pixels
AXIS_MARGIN = 1.6               # log-axis room beyond the extreme points (factor)
MIN_AXIS_END = 10.0             # log axes reach at least one decade, for labelled ticks
STEM_BASE = 0.8                 # stems start just below one block on the log y axis
SHARE_TOP_MARGIN = 1.05         # room above a share of 1 on the right panel
MARKER_SIZE = 4.0
SATURATED_MARKER_SIZE = 9.0
SPECTRUM_COLOUR = "tab:blue"
SATURATED_COLOUR = "tab:red"
EMPTY_TEXT = "no blocks"
PRIVATE_FILE_MODE = 0o666       # widened by the umask, as open() would do
TEMPORARY_SUFFIX = ".tmp"
MATH_MARK = "$"                 # starts matplotlib's math text; a file name's is escaped
SVG_HASH_SALT = PROGRAM         # fixed ids: the same rows give the same SVG bytes


class HistogramError(Exception):
    """A histogram that cannot be read (line is None, reason the system's
    message) or that has a malformed line (line numbered from 1)."""

    def __init__(self, path: str, line: int | None, reason: str) -> None:
        self.path = path
        self.line = line
        self.reason = reason
        where = path if line is None else f"{path}:{line}"
        super().__init__(f"{where}: {reason}")


class OutputError(Exception):
    """An image that cannot be drawn or written; the message names it."""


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


COUNT_SPECTRUM = HistogramKind(
    key_name="count",
    key_label="count (windows per distinct block)",
    blocks_label="distinct blocks with this count",
    coverage_label="share of all windows",
    limit=COUNT_LIMIT,
)

Rows = list[tuple[int, int]]


class Drawing(Protocol):
    """The part of a matplotlib Figure that writing an image uses."""

    def savefig(self, fname: BinaryIO, *, format: str,
                metadata: dict[str, str | None]) -> None: ...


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


# The image format for an output name ("png" or "svg"), or None when the
# name ends in neither suffix.
def image_format(output: str) -> str | None:
    for suffix, name in IMAGE_FORMATS.items():
        if output.endswith(suffix):
            return name
    return None


# Renders the rows into a new matplotlib Figure (Agg canvas, fixed size).
# The import happens here so that the rest of the program needs none.
def render(rows: Sequence[tuple[int, int]], kind: HistogramKind, name: str) -> Drawing:
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(FIGURE_WIDTH_INCHES, FIGURE_HEIGHT_INCHES), dpi=FIGURE_DPI,
                    layout="constrained")
    FigureCanvasAgg(figure)
    drawing: Drawing = figure
    spectrum, share = figure.subplots(1, 2)
    distinct, windows = totals(rows)
    title = os.fsencode(name).decode("utf-8", "backslashreplace")
    figure.suptitle(title.replace(MATH_MARK, "\\" + MATH_MARK))
    spectrum.set_title(f"{counted(distinct, 'distinct block')}, {counted(windows, 'window')}")
    spectrum.set_xlabel(kind.key_label)
    spectrum.set_ylabel(kind.blocks_label)
    share.set_title(f"windows covered by the blocks of {kind.key_name} >= k")
    share.set_xlabel(f"k ({kind.key_name})")
    share.set_ylabel(kind.coverage_label)
    share.set_ylim(0.0, SHARE_TOP_MARGIN)

    if not rows:
        for axes in (spectrum, share):
            axes.text(0.5, 0.5, EMPTY_TEXT, transform=axes.transAxes,
                      ha="center", va="center", fontsize="x-large")
            axes.set_xticks([])
            axes.set_yticks([])
        return drawing

    keys = [k for k, _ in rows]
    blocks = [b for _, b in rows]
    key_end = max(max(keys) * AXIS_MARGIN, MIN_AXIS_END)
    spectrum.set_xscale("log")
    spectrum.set_yscale("log")
    spectrum.set_xlim(1.0 / AXIS_MARGIN, key_end)
    spectrum.set_ylim(STEM_BASE, max(max(blocks) * AXIS_MARGIN, MIN_AXIS_END))
    spectrum.vlines(keys, STEM_BASE, blocks, colors=SPECTRUM_COLOUR, linewidth=0.8)
    spectrum.plot(keys, blocks, linestyle="none", marker="o", markersize=MARKER_SIZE,
                  color=SPECTRUM_COLOUR, label=f"blocks per {kind.key_name} ({counted(len(rows), 'row')})")
    saturated = saturated_blocks(rows, kind)
    if saturated:
        note = f"saturated: {saturated:,} blocks at the limit {kind.limit:,}"
        spectrum.plot([keys[-1]], [saturated], linestyle="none", marker="v",
                      markersize=SATURATED_MARKER_SIZE, color=SATURATED_COLOUR, label=note)
        share.axvline(keys[-1], color=SATURATED_COLOUR, linestyle=":", linewidth=1.0,
                      label=note)
    spectrum.legend(loc="upper right")

    xs, ys = coverage_outline(rows, key_end)
    # Drawn from left of k = 1, as the spectrum is, so that the whole share
    # at k = 1 shows as a level and not as a point on the axis.
    key_begin = 1.0 / AXIS_MARGIN
    if xs:
        xs = [key_begin] + xs
        ys = [ys[0]] + ys
    share.set_xscale("log")
    share.set_xlim(key_begin, key_end)
    share.plot(xs, ys, color=SPECTRUM_COLOUR, linewidth=1.2, label="share at k")
    share.grid(True, which="major", alpha=0.3)
    share.legend(loc="lower left")
    return drawing


# Draws the rows into output, as PNG or SVG by its suffix, through a
# temporary file in output's folder then a rename, so output is either the
# whole new image or what it was. Raises OutputError naming output and the
# reason when matplotlib is missing or the image cannot be written.
def draw(rows: Sequence[tuple[int, int]], output: str,
         kind: HistogramKind = COUNT_SPECTRUM, name: str = "") -> None:
    fmt = image_format(output)
    if fmt is None:
        raise OutputError(f"{output}: the name ends neither in .png nor in .svg")
    try:
        import matplotlib
    except ImportError as error:
        raise OutputError(f"cannot draw {output}: matplotlib is missing "
                          f"(install python3-matplotlib): {error}") from None
    folder = os.path.dirname(output) or "."
    settings = {"svg.hashsalt": SVG_HASH_SALT, "svg.fonttype": "none"}
    metadata: dict[str, str | None] = {"Date": None} if fmt == "svg" else {}
    try:
        with matplotlib.rc_context(settings):
            figure = render(rows, kind, name)
            handle, temporary = tempfile.mkstemp(
                prefix=f".{os.path.basename(output)}.", suffix=TEMPORARY_SUFFIX, dir=folder)
            try:
                with os.fdopen(handle, "wb") as stream:
                    mask = os.umask(0)
                    os.umask(mask)
                    os.fchmod(stream.fileno(), PRIVATE_FILE_MODE & ~mask)
                    figure.savefig(stream, format=fmt, metadata=metadata)
                os.replace(temporary, output)
            except BaseException:
                os.unlink(temporary)
                raise
    except OSError as error:
        raise OutputError(f"cannot write {output}: {error.strerror or error}") from None


def fail(message: str, code: int) -> NoReturn:
    print(f"{PROGRAM}: {message}", file=sys.stderr)
    sys.exit(code)


# The command line: HISTOGRAM OUTPUT, or --help; "--" ends the options.
# Returns the exit code.
def main(arguments: Sequence[str]) -> int:
    if list(arguments) in ([HELP_OPTION], [SHORT_HELP_OPTION]):
        sys.stdout.write(HELP)
        return EXIT_OK
    names = list(arguments)
    if names[:1] == [END_OF_OPTIONS]:
        names = names[1:]
    else:
        for name in names:
            if name.startswith("-") and name != "-":
                problem = (f"{name} stands alone" if name in (HELP_OPTION, SHORT_HELP_OPTION)
                           else f"unknown option {name}")
                print(f"{PROGRAM}: {problem}\n{USAGE}", file=sys.stderr)
                return EXIT_USAGE
    if len(names) != 2:
        print(f"{PROGRAM}: two arguments expected, {len(names)} given\n{USAGE}",
              file=sys.stderr)
        return EXIT_USAGE
    histogram, output = names
    if image_format(output) is None:
        print(f"{PROGRAM}: {output}: OUTPUT must end in .png or .svg\n{USAGE}",
              file=sys.stderr)
        return EXIT_USAGE
    try:
        rows = read_histogram(histogram)
        draw(rows, output, COUNT_SPECTRUM, os.path.basename(histogram))
    except (HistogramError, OutputError) as error:
        fail(str(error), EXIT_FAILURE)
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
