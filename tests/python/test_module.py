"""The Python module against the tool: a count through the library gives the
tool's OutFile byte for byte and the answers of its --summary, --histogram
and --top files, with files per block those of --files-histogram too and
the files of each top block; read_outfile gives the lines of an OutFile of
either form and refuses a bad one as quillfinch-report does; failures raise
quillfinch.Error with the library's status name.

Runs with the build's module and library (PYTHONPATH and QUILLFINCH_LIBRARY,
set by ctest) and the tool in QUILLFINCH_BIN; every case works in a fresh
temporary folder.
"""

import json
import os
import random
import subprocess
import tempfile
import unittest

import quillfinch

TOOL = os.environ["QUILLFINCH_BIN"]
RUN_TIMEOUT = 120


def make_inputs(folder):
    """Three files with repeats within and between them, and their list."""
    generator = random.Random(7)
    shared = bytes(generator.randrange(256) for _ in range(3000))
    texts = {
        "a.bin": shared * 3 + bytes(generator.randrange(256) for _ in range(5000)),
        "b.bin": bytes(generator.randrange(4) for _ in range(8000)) + shared,
        "c.txt": b"the same line, again and again\n" * 400,
    }
    for name, data in texts.items():
        with open(os.path.join(folder, name), "wb") as handle:
            handle.write(data)
    with open(os.path.join(folder, "files.lst"), "w") as handle:
        handle.write("".join(name + "\n" for name in texts))


def read_bytes(path):
    with open(path, "rb") as handle:
        return handle.read()


class InFolder(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.folder = self.scratch.name
        self.previous = os.getcwd()
        os.chdir(self.folder)
        make_inputs(self.folder)

    def tearDown(self):
        os.chdir(self.previous)
        self.scratch.cleanup()

    def tool(self, *arguments):
        return subprocess.run([TOOL, *arguments], cwd=self.folder, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)


class CountTest(InFolder):
    # (keyword arguments of count, the tool's options, its TreeMethod)
    CASES = [
        ({}, ["--buffer-size=auto"], "Y"),
        ({"threads": 4}, ["--threads=4", "--buffer-size=auto"], "Y"),
        ({"tree_method": "Z", "buffer_size": 4096}, ["--buffer-size=4096"], "Z"),
        ({"tree_method": "y", "threads": 0}, ["--threads=0", "--buffer-size=auto"], "y"),
        ({"passes": "2-5,31"}, ["--passes=2-5,31", "--buffer-size=auto"], "Y"),
        ({"passes": [1, 32], "threads": 2}, ["--passes=1,32", "--threads=2", "--buffer-size=auto"], "Y"),
        ({"min_count": 2}, ["--min-count=2", "--buffer-size=auto"], "Y"),
        ({"max_count": 1, "threads": 3}, ["--max-count=1", "--threads=3", "--buffer-size=auto"], "Y"),
    ]

    def test_outfile_and_answers_are_the_tools(self):
        for keywords, options, tree_method in self.CASES:
            with self.subTest(keywords=keywords):
                done = self.tool(*options, "--summary=s.json", "--histogram=h.txt", "--top=5",
                                 "--top-file=t.txt", "files.lst", "tool.out", tree_method)
                self.assertEqual(done.returncode, 0, done.stderr)
                summary = quillfinch.count("files.lst", "lib.out", top=5, **keywords)
                self.assertEqual(read_bytes("lib.out"), read_bytes("tool.out"))
                with open("s.json") as handle:
                    figures = json.load(handle)
                for name in ("files", "bytes", "windows", "distinct", "singletons", "saturated",
                             "lines_written", "lines_filtered", "passes"):
                    self.assertEqual(getattr(summary, name), figures[name], name)
                with open("h.txt") as handle:
                    rows = [line.split() for line in handle]
                self.assertEqual(summary.histogram, {int(c): int(b) for c, b in rows})
                with open("t.txt") as handle:
                    ranked = [line.split("\t")[:2] for line in handle]
                self.assertEqual([(c, block.hex().upper()) for c, block in summary.top],
                                 [(int(c), phrase) for c, phrase in ranked])

    # (keyword arguments of count, the tool's options, its TreeMethod), all
    # with files per block.
    FILES_CASES = [
        ({}, [], "Y"),
        ({"top_by": "files", "threads": 3}, ["--top-by=files", "--threads=3"], "Y"),
        ({"top_by": "count"}, ["--top-by=count"], "Y"),
        ({"tree_method": "Z", "buffer_size": 4096, "top_by": "files"},
         ["--buffer-size=4096", "--top-by=files"], "Z"),
        ({"min_files": 2, "min_count": 3}, ["--min-files=2", "--min-count=3"], "Y"),
    ]

    def test_files_per_block_gives_the_tools_outfile_and_answers(self):
        with open("files.lst", "a") as handle:
            handle.write("a.bin\n")  # a file listed twice counts once
        for keywords, options, tree_method in self.FILES_CASES:
            with self.subTest(keywords=keywords):
                done = self.tool("--files-per-block", "--buffer-size=auto", *options,
                                 "--summary=s.json", "--histogram=h.txt", "--files-histogram=f.txt",
                                 "--top=6", "--top-file=t.txt", "files.lst", "tool.out", tree_method)
                self.assertEqual(done.returncode, 0, done.stderr)
                summary = quillfinch.count("files.lst", "lib.out", top=6, files_per_block=True,
                                           **keywords)
                self.assertEqual(read_bytes("lib.out"), read_bytes("tool.out"))
                with open("s.json") as handle:
                    figures = json.load(handle)
                for name in ("distinct", "lines_written", "lines_filtered"):
                    self.assertEqual(getattr(summary, name), figures[name], name)
                self.assertEqual(sorted(summary.files_histogram.items()),
                                 [tuple(row) for row in figures["files_histogram"]])
                with open("f.txt") as handle:
                    rows = [line.split() for line in handle]
                self.assertEqual(summary.files_histogram, {int(f): int(b) for f, b in rows})
                self.assertIn(2, summary.files_histogram)
                with open("t.txt") as handle:
                    ranked = [line.split("\t")[:3] for line in handle]
                self.assertEqual(
                    [(top.occurrences, top.files, top.block.hex().upper()) for top in summary.top],
                    [(int(c), int(f), phrase) for c, f, phrase in ranked])
                self.assertTrue(all(isinstance(top, quillfinch.FilesBlock) for top in summary.top))

    def test_without_files_per_block_there_are_no_files(self):
        summary = quillfinch.count("files.lst", "lib.out", top=3)
        self.assertEqual(summary.files_histogram, {})
        self.assertTrue(all(type(top) is tuple and len(top) == 2 for top in summary.top))

    def test_files_settings_that_do_not_go_together(self):
        for bad in ({"files_per_block": True, "tree_method": "y"},
                    {"files_per_block": True, "tree_method": "z"},
                    {"min_files": 2}, {"top_by": "files"}, {"files_per_block": True, "min_files": 0}):
            with self.subTest(bad=bad), self.assertRaises(quillfinch.Error) as raised:
                quillfinch.count("files.lst", "lib.out", **bad)
            self.assertEqual(raised.exception.status, "bad-argument")
            self.assertFalse(os.path.exists("lib.out"), "refused before OutFile is made")
        with self.assertRaises(ValueError):
            quillfinch.count("files.lst", "lib.out", files_per_block=True, top_by="size")

    def test_a_full_arena_fails_as_the_tool_does(self):
        # Some 18,000 distinct blocks a pass: more than the smallest arena holds.
        with open("large.bin", "wb") as handle:
            handle.write(random.Random(11).randbytes(600000))
        with open("files.lst", "a") as handle:
            handle.write("large.bin\n")
        done = self.tool("files.lst", "tool.out", "1023", "Y")
        self.assertNotEqual(done.returncode, 0)
        with self.assertRaises(quillfinch.Error) as raised:
            quillfinch.count("files.lst", "lib.out", buffer_size=1023)
        self.assertEqual(raised.exception.status, "arena-full")
        # Both hold the passes before the one that failed, whole.
        self.assertEqual(read_bytes("lib.out"), read_bytes("tool.out"))

    def test_failures_raise_with_the_status_name(self):
        with self.assertRaises(quillfinch.Error) as raised:
            quillfinch.count("missing.lst", "lib.out")
        self.assertEqual(raised.exception.status, "cannot-open")
        self.assertEqual(raised.exception.file, "missing.lst")
        self.assertNotEqual(raised.exception.errno, 0)
        with self.assertRaises(quillfinch.Error) as raised:
            quillfinch.count("files.lst", "files.lst")
        self.assertEqual(raised.exception.status, "input-is-out-file")
        for bad in ({"tree_method": "X"}, {"buffer_size": "big"}, {"passes": "0-3"}, {"passes": []}):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                quillfinch.count("files.lst", "lib.out", **bad)
        with self.assertRaises(quillfinch.Error) as raised:
            quillfinch.count("files.lst", "lib.out", buffer_size=10)
        self.assertEqual(raised.exception.status, "bad-argument")

    def test_the_swap_file_goes_into_the_folder_named(self):
        self.assertEqual(self.tool("--buffer-size=4096", "files.lst", "tool.out", "Z").returncode, 0)
        os.remove("Quillfinch_64bit.swp")
        os.mkdir("swap")
        quillfinch.count("files.lst", "lib.out", tree_method="Z", buffer_size=4096, swap_folder="swap")
        self.assertEqual(read_bytes("lib.out"), read_bytes("tool.out"))
        self.assertTrue(os.path.exists(os.path.join("swap", "Quillfinch_64bit.swp")))
        self.assertFalse(os.path.exists("Quillfinch_64bit.swp"))
        with self.assertRaises(quillfinch.Error) as raised:
            quillfinch.count("files.lst", "lib.out", tree_method="Z", swap_folder="none")
        self.assertEqual(raised.exception.status, "swap-cannot-create")
        self.assertEqual(raised.exception.file, os.path.join("none", "Quillfinch_64bit.swp"))

    def test_version_is_the_tools(self):
        done = subprocess.run([TOOL, "--version"], stdout=subprocess.PIPE, timeout=RUN_TIMEOUT)
        self.assertIn(quillfinch.__version__, done.stdout.decode())


class ReadOutfileTest(InFolder):
    def test_lines_as_count_and_bytes(self):
        self.assertEqual(self.tool("files.lst", "tool.out", "8192", "Y").returncode, 0)
        lines = read_bytes("tool.out").split(b"\r\n")[:-1]
        read = list(quillfinch.read_outfile("tool.out"))
        self.assertEqual(len(read), len(lines))
        for (occurrences, block), line in zip(read, lines):
            count_field, phrase = line.split(b"\t")
            self.assertEqual(occurrences, int(count_field.replace(b",", b"")))
            self.assertEqual(block.hex().upper().encode(), phrase)

    def test_bad_files_are_refused_with_the_line(self):
        self.assertEqual(self.tool("files.lst", "tool.out", "8192", "Y").returncode, 0)
        self.assertEqual(self.tool("files.lst", "plain.out", "8192", "y").returncode, 0)
        good = read_bytes("tool.out")
        line = 108
        cases = {
            "torn": (good[: 3 * line + 50], 4),
            "not hex": (good[:line] + good[line:line + 10] + b"G" + good[line + 11:], 2),
            "uncounted": (read_bytes("plain.out"), 1),
        }
        for name, (data, bad_line) in cases.items():
            with self.subTest(name=name):
                with open("bad.out", "wb") as handle:
                    handle.write(data)
                with self.assertRaises(quillfinch.Error) as raised:
                    list(quillfinch.read_outfile("bad.out"))
                self.assertEqual(raised.exception.status, "bad-line")
                self.assertIn(f"line {bad_line}:", raised.exception.message)

    def test_files_lines_as_count_files_and_bytes(self):
        self.assertEqual(self.tool("--files-per-block", "files.lst", "tool.out", "8192", "Y").returncode,
                         0)
        lines = read_bytes("tool.out").split(b"\r\n")[:-1]
        read = list(quillfinch.read_outfile("tool.out"))
        self.assertEqual(len(read), len(lines))
        self.assertTrue(any(line.files > 1 for line in read))
        for entry, line in zip(read, lines):
            count_field, files_field, phrase = line.split(b"\t")
            self.assertIsInstance(entry, quillfinch.FilesBlock)
            self.assertEqual(entry, (int(count_field.replace(b",", b"")),
                                     int(files_field.replace(b",", b"")),
                                     bytes.fromhex(phrase.decode())))

    def test_bad_files_lines_are_refused_with_the_line(self):
        self.assertEqual(self.tool("--files-per-block", "files.lst", "tool.out", "8192", "Y").returncode,
                         0)
        self.assertEqual(self.tool("files.lst", "counted.out", "8192", "Y").returncode, 0)
        good = read_bytes("tool.out")
        counted = read_bytes("counted.out")
        line = 118
        cases = {
            "torn": (good[: 3 * line + 100], 4, "torn last line"),
            "files 0": (good[:line] + good[line:line + 10] + b"0,000,000" + good[line + 19:], 2,
                        "files 0,000,000"),
            "a counted line": (good[:2 * line] + counted[:108] + good[2 * line:], 3,
                               "a line of the counted form"),
            "a files line in a counted file": (counted[:108] + good[:line] + counted[108:], 2,
                                               "a line of the files form"),
        }
        for name, (data, bad_line, words) in cases.items():
            with self.subTest(name=name):
                with open("bad.out", "wb") as handle:
                    handle.write(data)
                with self.assertRaises(quillfinch.Error) as raised:
                    list(quillfinch.read_outfile("bad.out"))
                self.assertEqual(raised.exception.status, "bad-line")
                self.assertIn(f"line {bad_line}: ", raised.exception.message)
                self.assertIn(words, raised.exception.message)

    def test_a_missing_file(self):
        with self.assertRaises(quillfinch.Error) as raised:
            list(quillfinch.read_outfile("none.out"))
        self.assertEqual(raised.exception.status, "cannot-open")


if __name__ == "__main__":
    unittest.main()
