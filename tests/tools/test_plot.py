"""quillfinch-plot: the histogram reader and the coverage arithmetic
(quillfinch_histogram.py) tested in this process (they need no
matplotlib), and the program itself run as a subprocess in a fresh
temporary directory: the images it draws (PNG read back through its IHDR
chunk, SVG parsed as XML) of the count histogram and of the files
histogram (from a --files-histogram file or a summary's files_histogram),
the histograms and summaries it refuses and what it names, usage errors,
and outputs it cannot write, which leave nothing behind.

The interpreter is QUILLFINCH_PLOT_PYTHON (the system's /usr/bin/python3,
which has Debian's matplotlib, when unset)."""

import errno
import importlib.util
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, os.pardir, os.pardir, "tools")
PROGRAM = os.path.join(TOOLS, "quillfinch_plot.py")
PYTHON = os.environ.get("QUILLFINCH_PLOT_PYTHON", "/usr/bin/python3")
RUN_SECONDS = 120               # bound on one run of the program
HISTOGRAM = "hist.txt"
LIMIT = 9999999
EXIT_FAILURE = 1
EXIT_USAGE = 2
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
IHDR_OFFSET = len(PNG_SIGNATURE)
IHDR_HEAD = struct.Struct(">I4sII")     # chunk length, chunk type, width, height
IHDR_LENGTH = 13
SVG_ROOT = "{http://www.w3.org/2000/svg}svg"
SVG_TEXT = "{http://www.w3.org/2000/svg}text"
PERMISSION_BITS = 0o777
FILE_MODE = 0o666               # what open() asks for: an image is not private


def load_program():
    """The program as a module (its command line is not run), and the
    histogram reader it imports from beside itself, as when it runs."""
    sys.path.insert(0, TOOLS)
    found = importlib.util.spec_from_file_location("quillfinch_plot", PROGRAM)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module     # dataclasses look their module up
    found.loader.exec_module(module)
    return module, importlib.import_module("quillfinch_histogram")


plot, histogram = load_program()


def histogram_bytes(rows):
    return b"".join(b"%d %d\n" % row for row in rows)


# Histograms that draw, with their rows and texts the SVG must show.
GOOD = [
    ("empty", [], ["0 distinct blocks, 0 windows", "no blocks"]),
    ("single row", [(1, 1)], ["1 distinct block, 1 window"]),
    ("saturated only", [(LIMIT, 3)], ["3 distinct blocks, 29,999,997 windows",
                                      "saturated: 3 blocks at the limit 9,999,999"]),
    ("saturated last row", [(1, 90), (2, 20), (3, 5), (10, 2), (1000, 1), (LIMIT, 2)],
     ["120 distinct blocks, 20,001,163 windows",
      "saturated: 2 blocks at the limit 9,999,999"]),
    ("wide spectrum", [(k, 1 + 1000000 // (k * k)) for k in range(1, 3000, 7)],
     ["blocks per count (429 rows)"]),
]

# Histograms refused: (name, bytes, line named, words of the reason).
MALFORMED = [
    ("one field", b"1 5\n2\n", 2, "1 field"),
    ("three fields", b"1 5 7\n", 1, "3 fields"),
    ("two spaces", b"1  5\n", 1, "3 fields"),
    ("leading space", b"1 5\n 2 5\n", 2, "3 fields"),
    ("trailing space", b"1 5 \n", 1, "3 fields"),
    ("tab", b"1\t5\n", 1, "1 field"),
    ("empty line", b"1 5\n\n2 5\n", 2, "empty line"),
    ("only an LF", b"\n", 1, "empty line"),
    ("letters", b"1 5\n2 x\n", 2, "not a plain decimal integer"),
    ("sign", b"1 +5\n", 1, "not a plain decimal integer"),
    ("negative", b"-1 5\n", 1, "not a plain decimal integer"),
    ("decimal point", b"1 5.0\n", 1, "not a plain decimal integer"),
    ("thousands separator", b"1 5,000\n", 1, "not a plain decimal integer"),
    ("non-ASCII digit", "1 \u0665\n".encode(), 1, "not a plain decimal integer"),
    ("NUL", b"1 5\x00\n", 1, "not a plain decimal integer"),
    ("leading zero", b"1 5\n02 5\n", 2, "leading zero"),
    ("zero count", b"0 5\n", 1, "COUNT is zero"),
    ("zero blocks", b"1 5\n2 0\n", 2, "BLOCKS is zero"),
    ("count above the limit", b"1 5\n10000000 1\n", 2, "above the limit"),
    ("equal counts", b"1 5\n3 2\n3 1\n", 3, "does not ascend"),
    ("descending counts", b"1 5\n3 2\n2 1\n", 3, "does not ascend"),
    ("no final LF", b"1 5\n2 3", 2, "no LF"),
    ("CR LF", b"1 5\r\n", 1, "CR"),
    ("CR inside", b"1 5\n2 3\r\n", 2, "CR"),
    ("first fault wins", b"1 5\n2 x\n1 y", 2, "not a plain decimal integer"),
]


def summary_bytes(rows):
    """A summary of a run with --files-per-block whose files_histogram holds rows."""
    pairs = ", ".join("[%d, %d]" % row for row in rows)
    return (b'{\n  "version": "2.0.0",\n  "distinct": %d,\n  "shared": 0,\n'
            b'  "files_histogram": [%s],\n  "seconds": 0.001\n}\n'
            % (sum(b for _, b in rows), pairs.encode()))


SUMMARY = "summary.json"

# Summaries whose files_histogram is refused: (name, bytes, words of the reason).
BAD_SUMMARIES = [
    ("not JSON", b"1 5\n", "not a JSON summary"),
    ("no files_histogram", b'{"distinct": 3}', 'has no "files_histogram"'),
    ("a list, not a summary", b"[[1, 2]]", 'has no "files_histogram"'),
    ("not a list", b'{"files_histogram": 3}', "is not a list"),
    ("a row of one", b'{"files_histogram": [[1, 2], [3]]}', "row 2 is not a pair"),
    ("a row of text", b'{"files_histogram": [["1", 2]]}', "row 1 is not a pair"),
    ("a row of booleans", b'{"files_histogram": [[true, 2]]}', "row 1 is not a pair"),
    ("a fraction", b'{"files_histogram": [[1, 2.5]]}', "row 1 is not a pair"),
    ("zero files", b'{"files_histogram": [[0, 2]]}', "row 1: FILES is not positive"),
    ("zero blocks", b'{"files_histogram": [[1, 2], [2, 0]]}', "row 2: BLOCKS is not positive"),
    ("above the limit", b'{"files_histogram": [[10000000, 1]]}', "above the limit"),
    ("descending", b'{"files_histogram": [[2, 1], [1, 5]]}', "row 2: FILES 1 does not ascend"),
    ("not UTF-8", b'{"files_histogram": "\xff"}', "not a JSON summary"),
]


class ReadHistogram(unittest.TestCase):

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="quillfinch-plot-read-")
        self.addCleanup(folder.cleanup)
        self.path = os.path.join(folder.name, HISTOGRAM)

    def read(self, data):
        with open(self.path, "wb") as f:
            f.write(data)
        return histogram.read_histogram(self.path)

    def test_good_histograms_read_back(self):
        for name, rows, _ in GOOD:
            with self.subTest(name):
                self.assertEqual(self.read(histogram_bytes(rows)), rows)

    def test_malformed_histograms_name_their_line(self):
        for name, data, line, words in MALFORMED:
            with self.subTest(name):
                with self.assertRaises(histogram.HistogramError) as caught:
                    self.read(data)
                self.assertEqual(caught.exception.line, line)
                self.assertEqual(caught.exception.path, self.path)
                self.assertIn(words, caught.exception.reason)

    def test_unreadable_histograms_give_the_system_reason(self):
        folder = os.path.dirname(self.path)
        for name, path, reason in [
                ("missing", os.path.join(folder, "missing.txt"), os.strerror(errno.ENOENT)),
                ("folder", folder, "Is a directory")]:
            with self.subTest(name):
                with self.assertRaises(histogram.HistogramError) as caught:
                    histogram.read_histogram(path)
                self.assertIsNone(caught.exception.line)
                self.assertIn(reason, caught.exception.reason)

    def test_files_histograms_read_back_from_a_summary(self):
        for name, rows, _ in GOOD[:4]:
            with self.subTest(name):
                with open(self.path, "wb") as f:
                    f.write(summary_bytes(rows))
                self.assertEqual(histogram.read_summary_files_histogram(self.path), rows)

    def test_bad_summaries_name_the_reason(self):
        for name, data, words in BAD_SUMMARIES + [("missing", None, os.strerror(errno.ENOENT))]:
            with self.subTest(name):
                if data is not None:
                    with open(self.path, "wb") as f:
                        f.write(data)
                path = self.path if data is not None else self.path + ".missing"
                with self.assertRaises(histogram.HistogramError) as caught:
                    histogram.read_summary_files_histogram(path)
                self.assertEqual(caught.exception.path, path)
                self.assertIsNone(caught.exception.line)
                self.assertIn(words, caught.exception.reason)

    def test_limit_belongs_to_the_kind(self):
        # A histogram of another kind may have keys past the count limit.
        kind = histogram.HistogramKind("files", "files", "blocks", "share", None)
        with open(self.path, "wb") as f:
            f.write(b"1 4\n20000000 1\n")
        self.assertEqual(histogram.read_histogram(self.path, kind), [(1, 4), (20000000, 1)])


class Coverage(unittest.TestCase):
    # 6 blocks seen once, 2 twice, 1 four times: 6 + 4 + 4 = 14 windows.
    ROWS = [(1, 6), (2, 2), (4, 1)]

    def test_known_case(self):
        self.assertEqual(histogram.totals(self.ROWS), (9, 14))
        self.assertEqual(histogram.coverage(self.ROWS), [(1, 1.0), (2, 8 / 14), (4, 4 / 14)])

    def test_one_row_and_none(self):
        self.assertEqual(histogram.coverage([(LIMIT, 2)]), [(LIMIT, 1.0)])
        self.assertEqual(histogram.coverage([]), [])
        self.assertEqual(histogram.totals([]), (0, 0))

    def test_shares_of_large_sums_are_exact(self):
        # Sums past 2**53 still give the correctly rounded share.
        rows = [(1, 3), (LIMIT, 10 ** 12)]
        windows = 3 + LIMIT * 10 ** 12
        self.assertEqual(histogram.coverage(rows)[1], (LIMIT, LIMIT * 10 ** 12 / windows))

    def test_outline_steps_down_after_each_count(self):
        xs, ys = histogram.coverage_outline(self.ROWS, 10.0)
        self.assertEqual(list(zip(xs, ys)), [
            (1.0, 1.0), (1.0, 1.0), (1.0, 8 / 14), (2.0, 8 / 14),
            (2.0, 4 / 14), (4.0, 4 / 14), (4.0, 0.0), (10.0, 0.0)])
        self.assertEqual(histogram.coverage_outline([], 10.0), ([], []))

    def test_saturated_row_only_at_the_limit(self):
        kind = histogram.COUNT_SPECTRUM
        self.assertEqual(histogram.saturated_blocks([(1, 5), (LIMIT, 7)], kind), 7)
        self.assertEqual(histogram.saturated_blocks([(1, 5), (LIMIT - 1, 7)], kind), 0)
        self.assertEqual(histogram.saturated_blocks([], kind), 0)


class ProgramRun(unittest.TestCase):
    """Each test in a fresh folder of its own, the program run inside it."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="quillfinch-plot-run-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def write(self, name, data):
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(data)

    def run_program(self, *arguments):
        return subprocess.run([PYTHON, PROGRAM, *arguments], cwd=self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=RUN_SECONDS)

    def assertRefused(self, done, code, *words):
        """Exit code, nothing on standard output, one line on standard
        error from the program that holds every word."""
        self.assertEqual(done.returncode, code, done.stderr)
        self.assertEqual(done.stdout, b"")
        message = done.stderr.decode()
        first = message.splitlines()[0] if message else ""
        self.assertTrue(first.startswith("quillfinch-plot: "), message)
        for word in words:
            self.assertIn(word, first)
        return message

    def listing(self, folder=""):
        return sorted(os.listdir(os.path.join(self.folder, folder)))


class DrawnImages(ProgramRun):

    def draw(self, rows, output):
        """The bytes of the image drawn from rows, and its permission
        bits; the image is removed, so the folder holds only the histogram."""
        self.write(HISTOGRAM, histogram_bytes(rows))
        done = self.run_program(HISTOGRAM, output)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((done.stdout, done.stderr), (b"", b""))
        self.assertEqual(self.listing(), sorted([HISTOGRAM, output]))
        path = os.path.join(self.folder, output)
        with open(path, "rb") as f:
            image = f.read()
        mode = os.stat(path).st_mode & PERMISSION_BITS
        os.unlink(path)
        return image, mode

    def test_png_images_have_the_figure_size(self):
        width = round(plot.FIGURE_WIDTH_INCHES * plot.FIGURE_DPI)
        height = round(plot.FIGURE_HEIGHT_INCHES * plot.FIGURE_DPI)
        for name, rows, _ in GOOD:
            with self.subTest(name):
                image, _ = self.draw(rows, "plot.png")
                self.assertEqual(image[:len(PNG_SIGNATURE)], PNG_SIGNATURE)
                length, kind, w, h = IHDR_HEAD.unpack_from(image, IHDR_OFFSET)
                self.assertEqual((length, kind), (IHDR_LENGTH, b"IHDR"))
                self.assertEqual((w, h), (width, height))

    def test_svg_images_are_svg_and_say_the_totals(self):
        for name, rows, texts in GOOD:
            with self.subTest(name):
                root = ElementTree.fromstring(self.draw(rows, "plot.svg")[0])
                self.assertEqual(root.tag, SVG_ROOT)
                shown = [t.text for t in root.iter(SVG_TEXT)]
                for text in texts + [HISTOGRAM]:
                    self.assertIn(text, shown)
                self.assertEqual("no blocks" in shown, not rows)
                self.assertEqual(any("saturated" in t for t in shown if t),
                                 bool(rows) and rows[-1][0] == LIMIT)

    def test_files_histograms_say_what_the_files_are(self):
        rows = [(1, 90), (2, 20), (3, 5)]
        texts = ["115 distinct blocks, 145 block-file pairs",
                 "block-file pairs covered by the blocks of files >= k",
                 "distinct blocks held by this many files"]
        for arguments, name, data in [(["--files"], HISTOGRAM, histogram_bytes(rows)),
                                      (["--summary"], SUMMARY, summary_bytes(rows))]:
            with self.subTest(arguments):
                self.write(name, data)
                done = self.run_program(*arguments, name, "plot.svg")
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
                with open(os.path.join(self.folder, "plot.svg"), "rb") as f:
                    root = ElementTree.fromstring(f.read())
                shown = [t.text for t in root.iter(SVG_TEXT)]
                for text in texts + [name]:
                    self.assertIn(text, shown)
                self.assertNotIn("windows", " ".join(t for t in shown if t))
                self.assertEqual(self.listing(), sorted([name, "plot.svg"]))
                os.unlink(os.path.join(self.folder, "plot.svg"))
                os.unlink(os.path.join(self.folder, name))

    def test_same_rows_give_the_same_bytes(self):
        rows = GOOD[3][1]
        for output in ["plot.png", "plot.svg"]:
            with self.subTest(output):
                first = self.draw(rows, output)
                self.assertEqual(self.draw(rows, output), first)

    def test_an_existing_output_is_replaced(self):
        self.write("plot.png", b"old")
        image, mode = self.draw([(1, 2)], "plot.png")
        self.assertEqual(image[:len(PNG_SIGNATURE)], PNG_SIGNATURE)
        self.assertEqual(mode, FILE_MODE & ~current_umask())


class FailingDrawing:
    """A figure whose writing stops half way with a full disk."""

    def savefig(self, stream, *, format, metadata):
        stream.write(b"half an image")
        stream.flush()
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


class WrittenWhole(unittest.TestCase):

    def test_a_failed_write_leaves_the_old_output_alone(self):
        with tempfile.TemporaryDirectory(prefix="quillfinch-plot-write-") as folder:
            output = os.path.join(folder, "plot.png")
            with open(output, "wb") as f:
                f.write(b"old")
            with mock.patch.object(plot, "render", return_value=FailingDrawing()):
                with self.assertRaises(plot.OutputError) as caught:
                    plot.draw([(1, 5)], output)
            self.assertIn(output, str(caught.exception))
            self.assertIn(os.strerror(errno.ENOSPC), str(caught.exception))
            self.assertEqual(os.listdir(folder), ["plot.png"])
            with open(output, "rb") as f:
                self.assertEqual(f.read(), b"old")


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class Refused(ProgramRun):

    def test_malformed_histograms_exit_1_naming_the_line(self):
        for name, data, line, words in MALFORMED:
            with self.subTest(name):
                self.write(HISTOGRAM, data)
                self.write("plot.png", b"old")
                done = self.run_program(HISTOGRAM, "plot.png")
                message = self.assertRefused(done, EXIT_FAILURE, f"{HISTOGRAM}:{line}: ", words)
                self.assertEqual(message.count("\n"), 1, message)
                self.assertEqual(self.listing(), sorted([HISTOGRAM, "plot.png"]))
                with open(os.path.join(self.folder, "plot.png"), "rb") as f:
                    self.assertEqual(f.read(), b"old")

    def test_bad_summaries_exit_1_with_the_reason(self):
        for name, data, words in BAD_SUMMARIES:
            with self.subTest(name):
                self.write(SUMMARY, data)
                done = self.run_program("--summary", SUMMARY, "plot.png")
                message = self.assertRefused(done, EXIT_FAILURE, f"{SUMMARY}: ", words)
                self.assertEqual(message.count("\n"), 1, message)
                self.assertEqual(self.listing(), [SUMMARY])

    def test_a_files_histogram_with_a_bad_line(self):
        self.write(HISTOGRAM, b"1 5\n3 2\n2 1\n")
        done = self.run_program("--files", HISTOGRAM, "plot.png")
        self.assertRefused(done, EXIT_FAILURE, f"{HISTOGRAM}:3: ", "FILES 2 does not ascend")
        self.assertEqual(self.listing(), [HISTOGRAM])

    def test_unreadable_histograms_exit_1_with_the_reason(self):
        os.mkdir(os.path.join(self.folder, "folder"))
        for name, reason in [("missing.txt", os.strerror(errno.ENOENT)), ("folder", "Is a directory")]:
            with self.subTest(name):
                done = self.run_program(name, "plot.svg")
                message = self.assertRefused(done, EXIT_FAILURE, name, reason)
                self.assertEqual(message.count("\n"), 1, message)
                self.assertEqual(self.listing(), ["folder"])

    def test_output_in_a_missing_folder(self):
        self.write(HISTOGRAM, b"1 5\n")
        output = os.path.join("missing", "plot.png")
        done = self.run_program(HISTOGRAM, output)
        self.assertRefused(done, EXIT_FAILURE, output, os.strerror(errno.ENOENT))
        self.assertEqual(self.listing(), [HISTOGRAM])

    def test_output_that_is_a_folder_leaves_nothing_behind(self):
        self.write(HISTOGRAM, b"1 5\n")
        os.mkdir(os.path.join(self.folder, "plot.svg"))
        done = self.run_program(HISTOGRAM, "plot.svg")
        self.assertRefused(done, EXIT_FAILURE, "plot.svg", "Is a directory")
        self.assertEqual(self.listing(), [HISTOGRAM, "plot.svg"])
        self.assertEqual(self.listing("plot.svg"), [])

    def test_usage_errors_exit_2(self):
        self.write(HISTOGRAM, b"1 5\n")
        for arguments in [[], [HISTOGRAM], [HISTOGRAM, "plot.png", "more.png"],
                          [HISTOGRAM, "plot.txt"], [HISTOGRAM, "plot"], [HISTOGRAM, "png"],
                          ["--width=3", HISTOGRAM, "plot.png"], ["--help", HISTOGRAM],
                          ["--files", "--summary", HISTOGRAM, "plot.png"],
                          ["--files", "--files", HISTOGRAM, "plot.png"],
                          [HISTOGRAM, "--files", "plot.png"], ["--files", HISTOGRAM],
                          ["--summary"]]:
            with self.subTest(arguments):
                done = self.run_program(*arguments)
                message = self.assertRefused(done, EXIT_USAGE)
                self.assertIn(plot.USAGE, message.splitlines())
                self.assertEqual(self.listing(), [HISTOGRAM])

    def test_help(self):
        done = self.run_program("--help")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertTrue(done.stdout.decode().startswith(plot.USAGE + "\n"))

    def test_double_dash_ends_the_options(self):
        self.write("-h", b"2 1\n")
        done = self.run_program("--", "-h", "plot.png")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.listing(), ["-h", "plot.png"])


class Installed(unittest.TestCase):

    def test_program_is_executable_by_the_system_python(self):
        self.assertTrue(os.access(PROGRAM, os.X_OK))
        with open(PROGRAM, "rb") as f:
            self.assertEqual(f.readline(), b"#!/usr/bin/python3\n")


if __name__ == "__main__":
    unittest.main()
