#!/usr/bin/python3
"""Draws the count histogram that quillfinch writes with --histogram=FILE,
or the files histogram of a run with --files-per-block.

    quillfinch-plot HISTOGRAM OUTPUT.png|OUTPUT.svg
    quillfinch-plot --files FILES_HISTOGRAM OUTPUT.png|OUTPUT.svg
    quillfinch-plot --summary SUMMARY OUTPUT.png|OUTPUT.svg

The histogram has one line per count that occurs, `COUNT BLOCKS` and an LF
(two plain decimal integers, one space), ascending COUNT, no zero rows; the
blocks whose count stopped at the limit 9999999 sit on the last line. The
image has two panels side by side: the count spectrum on log-log axes (how
many distinct blocks have each count), and the share of all windows that
the blocks of count >= k cover, as a step line over k. With --files the
histogram is the files histogram of --files-histogram=FILE (`FILES BLOCKS`
lines of the same form): how many distinct blocks are held by 1, 2, ...
input files, and the share of all block-file pairs the blocks held by >= k
files make up. With --summary the same files histogram is taken from the
"files_histogram" member of a --summary file (of quillfinch or
quillfinch-report) of a run with --files-per-block.

The work is split in three so that each part can be used alone:
read_histogram checks and reads a file (standard library only, raising
HistogramError), coverage and the other small routines do the arithmetic on
its rows (both in quillfinch_histogram.py, which is installed beside this
program), and draw renders them with matplotlib's Agg backend (imported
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
import sys
import tempfile
from typing import BinaryIO, NoReturn, Protocol, Sequence

from quillfinch_histogram import (COUNT_SPECTRUM, FILES_SPECTRUM, HistogramError, HistogramKind,
                                  Rows, counted, coverage_outline, read_histogram,
                                  read_summary_files_histogram, saturated_blocks, totals)

PROGRAM = "quillfinch-plot"
USAGE = f"usage: {PROGRAM} [--files | --summary] HISTOGRAM OUTPUT.png|OUTPUT.svg"
HELP = f"""{USAGE}

Draws the count histogram that quillfinch writes with --histogram=FILE:
left, the number of distinct blocks for each count on log-log axes; right,
the share of all windows covered by the blocks whose count is at least k.
The image format follows the suffix of OUTPUT (.png or .svg); OUTPUT is
replaced whole, or left as it was when anything fails.

  --files    HISTOGRAM is the files histogram of a run with
             --files-per-block (--files-histogram=FILE): the distinct
             blocks held by each number of input files, and the share of
             all block-file pairs made up by the blocks held by >= k files.
  --summary  HISTOGRAM is a --summary file of such a run (or of
             quillfinch-report): its "files_histogram" is drawn as --files
             draws a files histogram.

Exit codes: 0 done; 1 the histogram cannot be read or is malformed, or the
image cannot be written; 2 usage error.
"""

HELP_OPTION = "--help"
SHORT_HELP_OPTION = "-h"
END_OF_OPTIONS = "--"
FILES_OPTION = "--files"
SUMMARY_OPTION = "--summary"

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2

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


class OutputError(Exception):
    """An image that cannot be drawn or written; the message names it."""


class Drawing(Protocol):
    """The part of a matplotlib Figure that writing an image uses."""

    def savefig(self, fname: BinaryIO, *, format: str,
                metadata: dict[str, str | None]) -> None: ...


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
    spectrum.set_title(f"{counted(distinct, 'distinct block')}, "
                       f"{counted(windows, kind.weight_noun)}")
    spectrum.set_xlabel(kind.key_label)
    spectrum.set_ylabel(kind.blocks_label)
    share.set_title(f"{kind.weight_noun}s covered by the blocks of {kind.key_name} >= k")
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


# The command line: [--files | --summary] HISTOGRAM OUTPUT, or --help;
# "--" ends the options. Returns the exit code.
def main(arguments: Sequence[str]) -> int:
    if list(arguments) in ([HELP_OPTION], [SHORT_HELP_OPTION]):
        sys.stdout.write(HELP)
        return EXIT_OK
    names = list(arguments)
    source: str | None = None       # FILES_OPTION or SUMMARY_OPTION
    while names and names[0] in (FILES_OPTION, SUMMARY_OPTION):
        if source is not None:
            print(f"{PROGRAM}: {FILES_OPTION} and {SUMMARY_OPTION}: give one of them\n{USAGE}",
                  file=sys.stderr)
            return EXIT_USAGE
        source = names.pop(0)
    if names[:1] == [END_OF_OPTIONS]:
        names = names[1:]
    else:
        for name in names:
            if name.startswith("-") and name != "-":
                problem = (f"{name} stands alone" if name in (HELP_OPTION, SHORT_HELP_OPTION)
                           else f"{name} comes before HISTOGRAM"
                           if name in (FILES_OPTION, SUMMARY_OPTION)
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
    kind = COUNT_SPECTRUM if source is None else FILES_SPECTRUM
    try:
        rows: Rows = (read_summary_files_histogram(histogram) if source == SUMMARY_OPTION
                      else read_histogram(histogram, kind))
        draw(rows, output, kind, os.path.basename(histogram))
    except (HistogramError, OutputError) as error:
        fail(str(error), EXIT_FAILURE)
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
