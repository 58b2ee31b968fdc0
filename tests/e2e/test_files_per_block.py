"""Files per block (--files-per-block): for every distinct block the run
counts the distinct input files that hold it, by device and inode. Small
crafted sets are run by the real binary and by the model, and OutFile, the
log, the console, the swap file and the result files are compared byte for
byte; the files of every block are also checked against a plain count of
the input bytes (reference_model.block_files). Runs with other threads,
a self-sizing arena, split pass lists and OutFile /dev/null give the same
bytes, and a swap file of the other width left in the folder is made anew."""

import json
import os
import re
import struct
import unittest

import e2e_support as support
import reference_model as model
from answers_support import Expected, block_text
from e2e_support import LOG_NAME, SWAP_NAME

FILES = "--files-per-block"
RUN_TIMEOUT = 300
LAST_PASS = model.PASSES - 1
FILES_LINE = re.compile(rb"(\d,\d\d\d,\d\d\d)\t(\d,\d\d\d,\d\d\d)\t([0-9A-F]{96})\r\n")
SHARED = b"a block of text that every file of the set holds, whole.\n"


def random_bytes(size, seed):
    return support.pseudo_random_bytes(size, "files-per-block:%s" % seed)


class FileSet:
    """Input contents, hard links to them and a list of names; every run
    gets a fresh workspace with them, and the model the same inputs with
    the identities (st_dev, st_ino) the workspace gives them."""

    def __init__(self, owner, contents, names, links=()):
        self.owner, self.contents, self.names, self.links = owner, contents, names, links
        self.list_bytes = support.make_list(names)

    def workspace(self):
        ws = support.Workspace(self.owner)
        ws.write_all(self.contents)
        for link, target in self.links:
            os.link(os.path.join(ws.path, target), os.path.join(ws.path, link))
        ws.write("list", self.list_bytes)
        files, identities = {}, {}
        for name in set(self.names):
            path = os.path.join(ws.path, name)
            with open(path, "rb") as f:
                files[name] = f.read()
            stat = os.stat(path)
            identities[name] = (stat.st_dev, stat.st_ino)
        self.files, self.identities = files, identities
        return ws

    def run(self, args, options=None, ws=None):
        """(outcome, model run) of args in a fresh workspace (or ws)."""
        ws = ws or self.workspace()
        outcome = support.run_tool(args, ws.path, options=options, timeout=RUN_TIMEOUT)
        expected = model.simulate(self.list_bytes, self.files, model.resolve_command(args),
                                  identities=self.identities)
        return outcome, expected

    def blocks(self):
        """block -> (occurrences, files), from the input bytes."""
        if not hasattr(self, "files"):
            self.workspace()
        return model.block_files(self.files, self.names, self.identities)


def files_lines(outfile):
    """OutFile of a files run -> [(count, files, phrase)]; checks the form."""
    lines = FILES_LINE.findall(outfile)
    if len(lines) * model.FILES_LINE != len(outfile):
        raise AssertionError("OutFile holds a line that is not COUNT TAB FILES TAB PHRASE CR LF")
    return [(int(c.replace(b",", b"")), int(f.replace(b",", b"")), p) for c, f, p in lines]


def strip_files(outfile):
    """The counted form of a files OutFile: the files field taken out."""
    return b"".join(outfile[i:i + 10] + outfile[i + 20:i + model.FILES_LINE]
                    for i in range(0, len(outfile), model.FILES_LINE))


def by_phrase(blocks):
    return {model.phrase_of(b): (min(c, model.COUNT_CAP), f) for b, (c, f) in blocks.items()}


# ---------------------------------------------------------------- the crafted sets

def tall_set_contents():
    """Blocks of one slot of the last pass, spread over three files so that
    their files differ while their tree splits again and again."""
    blocks = support.forge_blocks((LAST_PASS << 19) | 4242, 240, "files tall")
    return {"t1": b"".join(blocks[:160]), "t2": b"".join(blocks[80:]),
            "t3": b"".join(blocks[::3]) + b"".join(blocks[::5])}


SETS = [
    # name, contents, list names, hard links (new name, target)
    ("a block in every file",
     {"a": random_bytes(900, 1) + SHARED, "b": SHARED + random_bytes(700, 2),
      "c": random_bytes(300, 3) + SHARED + random_bytes(300, 4)}, ["a", "b", "c"], ()),
    ("a block repeated within one file only",
     {"r": b"quillfinch!" * 300, "o": random_bytes(800, 5)}, ["r", "o"], ()),
    ("a file listed twice, apart", {"a": random_bytes(700, 6) + SHARED, "b": SHARED * 3},
     ["a", "b", "a"], ()),
    ("a file listed twice, adjacent", {"a": random_bytes(700, 7) + SHARED, "b": SHARED},
     ["a", "a", "b"], ()),
    ("a file under another name",
     {"a": random_bytes(600, 8) + SHARED, "b": SHARED + random_bytes(200, 9)},
     ["a", "b", "./a", "hard", "./b"], (("hard", "a"),)),
    ("empty and short files",
     {"e": b"", "s47": SHARED[:47], "s48": SHARED[:48], "a": SHARED + random_bytes(400, 10)},
     ["e", "s47", "a", "s48", "e"], ()),
    ("a tall tree of wide keys", tall_set_contents(), ["t1", "t2", "t3", "t1"], ()),
]


class CraftedSets(unittest.TestCase):

    def test_runs_match_the_model_and_the_bytes(self):
        for name, contents, names, links in SETS:
            fileset = FileSet(self, contents, names, links)
            expected_files = by_phrase(fileset.blocks())
            for letter in ("Y", "Z"):
                with self.subTest(name, letter=letter):
                    outcome, expected = fileset.run([FILES, "list", "out", "1023", letter])
                    support.assert_run_matches(self, outcome, expected)
                    if letter == "Z":
                        support.assert_same(self, outcome.read(SWAP_NAME), expected.swap_image,
                                            "swap file")
                    lines = files_lines(outcome.read("out"))
                    self.assertEqual({p: (c, f) for c, f, p in lines}, expected_files)
                    counted, _ = fileset.run(["list", "out", "1023", letter])
                    self.assertEqual(strip_files(outcome.read("out")), counted.read("out"),
                                     "the counted run's lines, in its order")

    def test_what_each_set_shows(self):
        def files_of(index, block):
            _, contents, names, links = SETS[index]
            return FileSet(self, contents, names, links).blocks()[block]

        self.assertEqual(files_of(0, SHARED[:48])[1], 3)
        count, files = files_of(1, (b"quillfinch!" * 5)[:48])
        self.assertEqual((count > 250, files), (True, 1))
        self.assertEqual(files_of(2, SHARED[:48]), (5, 2))
        self.assertEqual(files_of(3, SHARED[:48]), (3, 2))
        self.assertEqual(files_of(4, SHARED[:48]), (5, 2))
        self.assertEqual(files_of(5, SHARED[:48]), (2, 2))


class KeptRangeAndAnswers(unittest.TestCase):
    """--min-files with --min-count and --max-count, and the result files."""

    def setUp(self):
        self.fileset = FileSet(self, {
            "a": random_bytes(500, 11) + SHARED * 2 + b"only-a " * 20,
            "b": SHARED + random_bytes(300, 12) + b"in a and c" * 9,
            "c": b"in a and c" * 9 + SHARED, "d": b"x" * 200}, ["a", "b", "c", "d", "a"])
        self.blocks = self.fileset.blocks()

    def test_kept_range_matches_the_model(self):
        ranges = [["--min-files=2"], ["--min-files=3"], ["--min-files=4"],
                  ["--min-files=2", "--min-count=5"], ["--min-files=2", "--max-count=6"],
                  ["--min-count=3", "--max-count=400", "--min-files=1"]]
        for kept in ranges:
            for letter in ("Y", "Z"):
                with self.subTest(kept=kept, letter=letter):
                    args = [FILES] + kept + ["--summary=s.json", "list", "out", "1023", letter]
                    outcome, expected = self.fileset.run(args)
                    support.assert_run_matches(self, outcome, expected)
                    options = model.resolve_command(args)
                    lines = files_lines(outcome.read("out"))
                    kept_blocks = {p for p, (c, f) in by_phrase(self.blocks).items()
                                   if options.keeps(c, f)}
                    self.assertEqual({p for _, _, p in lines}, kept_blocks)
                    summary = json.loads(outcome.read("s.json"))
                    self.assertEqual((summary["lines_written"], summary["lines_filtered"],
                                      summary["min_files"]),
                                     (len(kept_blocks), len(self.blocks) - len(kept_blocks),
                                      options.min_files))

    def expected_summary(self, min_files=1):
        plain = Expected(self.fileset.files, self.fileset.names).summary()
        files_of = [f for _, f in self.blocks.values()]
        kept = sum(f >= min_files for f in files_of)
        summary = {}
        for key, value in plain.items():
            summary[key] = value
            if key == "saturated":
                summary["shared"] = model.shared_blocks(files_of)
                summary["files_histogram"] = model.files_spectrum(files_of)
        summary.update(lines_written=kept, lines_filtered=len(files_of) - kept)
        summary["min_files"] = min_files
        return summary

    def expected_top(self, top, by_files):
        printed = {b: (min(c, model.COUNT_CAP), f) for b, (c, f) in self.blocks.items()}
        if by_files:
            ranked = sorted(printed, key=lambda b: model.ranks_by_files(*printed[b], b))
        else:
            ranked = sorted(printed, key=lambda b: (-printed[b][0], model.phrase_of(b)))
        return "".join("%d\t%d\t%s\t%s\n" % (printed[b][0], printed[b][1],
                                              model.phrase_of(b).decode(), block_text(b))
                       for b in ranked[:top]).encode()

    def test_result_files(self):
        for order in ("count", "files"):
            for min_files in (1, 2):
                with self.subTest(order=order, min_files=min_files):
                    ws = self.fileset.workspace()
                    outcome = ws.run([FILES, "--min-files=%d" % min_files, "--summary=s.json",
                                      "--files-histogram=fh.txt", "--histogram=h.txt",
                                      "--top=6", "--top-by=" + order, "--top-file=top.txt",
                                      "list", "out", "Y"])
                    self.assertEqual(outcome.exit_code, 0, outcome.stderr)
                    text = outcome.read("s.json").decode()
                    summary = json.loads(text)
                    got = {k: v for k, v in summary.items()
                           if k not in ("version", "arguments", "seconds", "pass_figures")}
                    want = self.expected_summary(min_files)
                    want.pop("version")
                    self.assertEqual(list(got.items()), list(want.items()))
                    rows = ", ".join("[%d, %d]" % tuple(r) for r in want["files_histogram"])
                    self.assertIn('  "shared": %d,\n  "files_histogram": [%s],\n'
                                  % (want["shared"], rows), text)
                    self.assertEqual(outcome.read("fh.txt"), model.files_histogram_text(
                        f for _, f in self.blocks.values()))
                    self.assertEqual(outcome.read("h.txt"), Expected(
                        self.fileset.files, self.fileset.names).histogram())
                    self.assertEqual(outcome.read("top.txt"), self.expected_top(6, order == "files"))

    def test_dev_null_gives_the_same_figures(self):
        options = [FILES, "--summary=s.json", "--files-histogram=fh.txt", "--top=4",
                   "--top-by=files", "--top-file=top.txt"]
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                to_file = self.fileset.workspace().run(options + ["list", "out", letter])
                to_null = self.fileset.workspace().run(options + ["list", "/dev/null", letter])
                self.assertEqual((to_file.exit_code, to_null.exit_code), (0, 0))
                figures = [{k: v for k, v in json.loads(run.read("s.json")).items()
                            if k not in ("arguments", "seconds")} for run in (to_file, to_null)]
                self.assertEqual(figures[0], figures[1])
                self.assertEqual(figures[1]["files_histogram"],
                                 self.expected_summary()["files_histogram"])
                for name in ("fh.txt", "top.txt"):
                    self.assertEqual(to_null.read(name), to_file.read(name), name)


class SameBytesEveryWay(unittest.TestCase):
    """Threads, a self-sizing arena and split pass lists change nothing."""

    def setUp(self):
        contents = tall_set_contents()
        contents.update({"a": random_bytes(60_000, 13) + SHARED, "b": b"quillfinch!" * 400 + SHARED})
        self.fileset = FileSet(self, contents, ["a", "t1", "b", "t2", "a", "t3"])

    def run_plain(self, args):
        outcome = support.run_tool(args, self.fileset.workspace().path, options=[],
                                   timeout=RUN_TIMEOUT)
        self.assertEqual(outcome.exit_code, 0, outcome.stderr)
        return outcome

    def test_threads_and_auto(self):
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                args = ["--summary=s.json", "list", "out", "2000", letter]
                one, expected = self.fileset.run(["--threads=1", FILES] + args, options=[])
                support.assert_run_matches(self, one, expected)
                for threads in ("4", "0"):
                    other = self.run_plain(["--threads=" + threads, FILES] + args)
                    self.assertEqual(other.read("out"), one.read("out"), threads)
                    self.assertEqual(other.log(), one.log(), threads)
                    if letter == "Z":
                        self.assertEqual(other.read(SWAP_NAME), one.read(SWAP_NAME), threads)
                auto = self.run_plain([FILES, "--buffer-size=auto", "list", "out", letter])
                support.assert_same(self, auto.read("out"), one.read("out"), "OutFile (auto)")

    def test_split_runs_put_together_are_the_whole_run(self):
        splits = (["1-8", "9-32"], ["1-8,17,30-32", "9-16", "18-29"], ["32", "1-31"])
        for letter in ("Y", "Z"):
            whole = self.run_plain([FILES, "list", "out", "2000", letter])
            for split in splits:
                with self.subTest(letter=letter, split=split):
                    chunks = {}
                    for passes in split:
                        part = self.run_plain([FILES, "--passes=" + passes, "--threads=3",
                                               "list", "out", "2000", letter])
                        numbers = [int(n) for n in re.findall(r"Pass #(\d+) of 32:", part.console)]
                        out, at = part.read("out"), 0
                        for n, report in zip(numbers, part.log().split("Quillfinch report:\n")[1:]):
                            trees, collisions = (int(re.search(pattern, report).group(1).replace(",", ""))
                                                 for pattern in (r"Number Of Trees\(GREATER THE BETTER\): ([\d,]+)",
                                                                 r"Distinct WORDs - Number Of Trees\): ([\d,]+)"))
                            length = (trees + collisions) * model.FILES_LINE
                            chunks[n] = out[at:at + length]
                            at += length
                        self.assertEqual(at, len(out))
                    self.assertEqual(sorted(chunks), list(range(1, 33)))
                    support.assert_same(self, b"".join(chunks[n] for n in range(1, 33)),
                                        whole.read("out"), "OutFile")


class SaturatedCount(unittest.TestCase):

    def test_saturated_count_beside_its_files(self):
        ws = support.Workspace(self)
        with open(os.path.join(ws.path, "zeros.bin"), "wb") as f:
            f.truncate(10_000_000 + 47)
        ws.write("z48", bytes(48))
        ws.write("list", b"zeros.bin\nz48\nzeros.bin\n")
        outcome = ws.run([FILES, "--summary=s.json", "list", "out", "Y"])
        self.assertEqual(outcome.exit_code, 0, outcome.stderr)
        self.assertEqual(outcome.read("out"), b"9,999,999\t0,000,002\t" + b"0" * 96 + b"\r\n")
        summary = json.loads(outcome.read("s.json"))
        self.assertEqual((summary["saturated"], summary["shared"], summary["files_histogram"]),
                         (1, 1, [[2, 1]]))


class SwapFileWidth(unittest.TestCase):
    """A swap file of the other width left in the folder is made anew."""

    def setUp(self):
        self.fileset = FileSet(self, tall_set_contents(), ["t1", "t2", "t3"])

    def test_each_width_after_the_other(self):
        for first, second in (([], [FILES]), ([FILES], [])):
            with self.subTest(first=first, second=second):
                ws = self.fileset.workspace()
                before, _ = self.fileset.run(first + ["list", "out", "Z"], ws=ws)
                self.assertEqual(before.exit_code, 0)
                os.remove(os.path.join(ws.path, LOG_NAME))
                outcome, expected = self.fileset.run(second + ["list", "out", "Z"], ws=ws)
                support.assert_run_matches(self, outcome, expected)
                swap = outcome.read(SWAP_NAME)
                self.assertEqual(swap[:14], b"QUILLFINCHISF\x1a" if second else b"QUILLFINCHISH\x1a")
                support.assert_same(self, swap, expected.swap_image, "swap file")
                alone, _ = self.fileset.run(second + ["list", "out", "Z"])
                self.assertEqual(outcome.read("out"), alone.read("out"))
                self.assertEqual(swap, alone.read(SWAP_NAME))

    def test_a_wide_leaf_in_the_swap_file(self):
        block = support.forge_blocks((LAST_PASS << 19) | 99, 1, "files leaf")[0]
        fileset = FileSet(self, {"e": b"", "one": block, "two": block},
                          ["e", "one", "two", "one"])
        outcome, expected = fileset.run([FILES, "list", "out", "Z"])
        support.assert_run_matches(self, outcome, expected)
        swap = outcome.read(SWAP_NAME)
        self.assertEqual(len(swap), 1023 * 1024 + 14)
        support.assert_same(self, swap, expected.swap_image, "swap file")
        leaf = swap[14:14 + model.FILES_LEAF_SIZE]
        key = leaf[24:24 + 109]
        # No children; the key: text, NUL, count after the first (3 - 1),
        # the last file's ordinal (3: "two") and 2 files; an empty second slot.
        self.assertEqual(leaf[:24], bytes(24))
        self.assertEqual(key[:97], model.phrase_of(block) + b"\0")
        self.assertEqual(struct.unpack("<3I", key[97:]), (2, 3, 2))
        self.assertEqual(leaf[133:], bytes(109))
        self.assertEqual(swap[14 + model.FILES_LEAF_SIZE:], bytes(len(swap) - 14 - 242))


if __name__ == "__main__":
    unittest.main()
