"""The command line's fixed texts, byte for byte: for each case of the
table the tool runs in a fresh temporary directory, and its standard output,
standard error and exit code must be exactly those of the golden files.

A case's standard output is the golden pieces of its row one after
another: "banner" is tests/golden/banner.stdout.exact, "help_screen" and
"options_help" are the texts the build embeds in the tool
(src/cli/text/*.txt), and any other piece is tests/golden/PIECE.stdout.exact.
Its standard error is tests/golden/NAME.stderr.exact, or nothing when the
case has no such file."""

import subprocess
import unittest

import e2e_support as support

GOLDEN_DIR = support.REPO_ROOT / "tests" / "golden"
TEXT_DIR = support.REPO_ROOT / "src" / "cli" / "text"
EMBEDDED = ("help_screen", "options_help")
RUN_TIMEOUT = 60

# A list of two names whose files are never read: the runs of the table end
# before the first input file is opened.
LIST = {"list": b"a.bin\r\nb.bin\n"}

CASES = (
    # name, arguments, files made first, standard output pieces, exit code
    ("no_arguments", [], {}, ["banner", "help_screen"], 1),
    ("one_argument", ["list"], LIST, ["banner", "help_screen"], 1),
    ("six_arguments", ["list", "out", "4096", "D", "Y", "extra"], LIST,
     ["banner", "help_screen"], 1),
    ("help", ["--help"], {}, ["banner", "help_screen", "options_help"], 0),
    ("help_with_arguments", ["--help", "list", "out", "Y"], LIST,
     ["banner", "help_screen", "options_help"], 0),
    ("unknown_option", ["--bogus", "list", "out", "Y"], LIST, [], 1),
    ("threads_without_value", ["--threads"], {}, [], 1),
    ("threads_not_a_number", ["--threads=abc", "list", "out", "Y"], LIST, [], 1),
    ("passes_out_of_range", ["--passes=33", "list", "out", "Y"], LIST, [], 1),
    ("buffer_size_bad", ["--buffer-size=12x", "list", "out", "Y"], LIST, [], 1),
    ("summary_without_name", ["--summary=", "list", "out", "Y"], LIST, [], 1),
    ("top_without_top_file", ["--top=5", "list", "out", "Y"], LIST, [], 1),
    ("top_file_without_top", ["--top-file=t", "list", "out", "Y"], LIST, [], 1),
    ("min_count_above_max_count", ["--min-count=5", "--max-count=2", "list", "out", "Y"],
     LIST, [], 1),
    ("two_buffer_sizes", ["--buffer-size=auto", "list", "out", "1023", "Y"], LIST, [], 1),
    ("rejected_tree_method", ["list", "out", "X"], LIST, ["banner", "rejected_tree_method"], 1),
    ("missing_list", ["missing.lst", "out", "Y"], {}, ["banner", "missing_list"], 1),
)


def golden_piece(piece):
    if piece in EMBEDDED:
        return (TEXT_DIR / (piece + ".txt")).read_bytes()
    return (GOLDEN_DIR / (piece + ".stdout.exact")).read_bytes()


def golden_stderr(name):
    path = GOLDEN_DIR / (name + ".stderr.exact")
    return path.read_bytes() if path.exists() else b""


class GoldenTexts(unittest.TestCase):

    def test_every_case_gives_its_golden_bytes(self):
        for name, args, files, pieces, exit_code in CASES:
            with self.subTest(case=name):
                ws = support.Workspace(self)
                ws.write_all(files)
                # Exactly these arguments: the suite-wide options would be
                # part of the command line under test.
                completed = subprocess.run([support.BINARY] + args, cwd=ws.path,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT,
                                           check=False)
                self.assertEqual(completed.stdout, b"".join(golden_piece(p) for p in pieces))
                self.assertEqual(completed.stderr, golden_stderr(name))
                self.assertEqual(completed.returncode, exit_code)

    def test_every_golden_file_belongs_to_a_case(self):
        """A golden file that no case reads would be a text nothing checks."""
        read = {"banner.stdout.exact"}
        for name, _, _, pieces, _ in CASES:
            read.add(name + ".stderr.exact")
            read.update(p + ".stdout.exact" for p in pieces if p not in EMBEDDED)
        present = {p.name for p in GOLDEN_DIR.iterdir() if p.name.endswith(".exact")}
        self.assertEqual(present - read, set())
        missing = {f for f in read if f.endswith(".stdout.exact")} - present
        self.assertEqual(missing, set())


if __name__ == "__main__":
    unittest.main()
