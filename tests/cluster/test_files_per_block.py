"""The runner with --files-per-block end to end: OutFile (the files of each
block beside its count), the log and every result file it puts together
from its tasks (the summary with its files members, the files histogram,
the top list by count or by files) are those of one run of the tool over
all passes, the summary's arguments and seconds aside; and what the tool
refuses of its files options the runner refuses too, before anything is
touched, with the tool's message and exit code.

The inputs hold blocks in one, two and three files, a file listed twice
and a file listed again under a second name (a hard link), which count
once; the fixture check counts the files of every block directly and
proves that the cases see what they are meant to."""

import collections
import json
import os
import re
import unittest
from typing import Any, Dict, List, Optional, Tuple

import cluster_support as support

WORKERS = ["--local-workers", "2"]
BUFFER_KB = "3000"
STALE = b"left by an earlier run\n"
RESULT_NAMES = ("s.json", "h.txt", "f.txt", "t.txt")
# Lines repeated across the files: LINE_A in three files (a few times in
# each), LINE_B in one file many times (the highest counts, one file),
# LINE_C in two files.
LINE_A = b"the same line in three of the files, over and over\n"
LINE_B = b"a line of one file only, counted more than any other\n"
LINE_C = b"this line stands in two files, a few times in each of them\n"
FILES_LINE = re.compile(rb"(\d,\d\d\d,\d\d\d)\t(\d,\d\d\d,\d\d\d)\t([0-9A-F]{96})\r\n")
FILES_LINE_BYTES = 118
# Masks the two members of a summary that are the runner's own.
OWN_MEMBERS = re.compile(rb'^  "(arguments|seconds)": .*$', re.M)
TOP_CUT = 30      # a top length that ends inside a group of ties on files and count


Inputs = Tuple[bytes, List[str], List[str]]
Bounds = Tuple[int, int, int]   # the counts OutFile keeps (both ends) and its least files


def shared_inputs(site: Any) -> Inputs:
    """The files written: the list (a file listed twice, one under a second
    name), the names it lists in order, and the distinct files."""
    files = {
        "words.txt": support.text_like_bytes(12000, "files words") + LINE_C * 3,
        "many.txt": LINE_A * 4 + LINE_B * 40 + LINE_A,
        "few.txt": support.pseudo_random_bytes(700, "files few") + LINE_A * 2 + LINE_C * 2,
        "once.txt": LINE_A + support.pseudo_random_bytes(500, "files once"),
    }
    for name, data in files.items():
        site.write(name, data)
    for work in (site.single, site.dask):
        os.link(os.path.join(work, "many.txt"), os.path.join(work, "many-again.txt"))
    order = ["words.txt", "many.txt", "few.txt", "many-again.txt", "once.txt", "words.txt"]
    return support.make_list(order), order, list(files)


def no_input(site: Any) -> Inputs:
    """An empty list: no file, no block."""
    return b"", [], []


def number(text: bytes) -> int:
    """A number of OutFile, "d,ddd,ddd", as an int."""
    return int(text.replace(b",", b""))


def by_count_rank(item: Tuple[bytes, Tuple[int, int]]) -> Tuple[int, int, bytes]:
    """The rank of a block (hex, (count, files)) by count: the higher count
    first, then the lower hex."""
    return (-item[1][0], 0, item[0])


def by_files_rank(item: Tuple[bytes, Tuple[int, int]]) -> Tuple[int, int, bytes]:
    """The rank of a block (hex, (count, files)) by files: the more files
    first, then the higher count, then the lower hex."""
    return (-item[1][1], -item[1][0], item[0])


def masked(summary: bytes) -> bytes:
    """The summary with the runner's own members (arguments, seconds) masked."""
    return OWN_MEMBERS.sub(lambda m: b'  "%s": masked' % m.group(1), summary)


def files_of_blocks(site: Any, listed: List[str],
                    names: List[str]) -> Dict[bytes, Tuple[int, int]]:
    """Every block of the files listed: (its count over the list, the files
    of names, the distinct ones, that hold it), keyed by its hex, counted
    directly."""
    def read(name: str) -> bytes:
        with open(os.path.join(site.single, name), "rb") as f:
            return f.read()
    counts = support.e2e_support.window_counts([read(name) for name in listed])
    holders: Dict[bytes, int] = collections.Counter()
    for name in names:
        for key in support.e2e_support.window_counts([read(name)]):
            holders[key] += 1
    return {key: (count, holders[key]) for key, count in counts.items()}


class FilesPerBlock(unittest.TestCase):

    def test_same_files_as_one_run(self) -> None:
        every = ["--files-per-block", "--summary=s.json", "--histogram", "h.txt",
                 "--files-histogram=f.txt", "--top=%d" % TOP_CUT, "--top-file", "t.txt"]
        cases: List[Tuple[str, Any, List[str], List[str], str, Optional[Bounds]]] = [
            # name, inputs, positional after list and out, options (both
            # forms), tasks, the bounds OutFile is filtered by for the
            # fixture check (None: no check)
            ("memory, every file, top by files cut in a tie, filtered by files and count",
             shared_inputs, [BUFFER_KB, "Y"],
             every + ["--top-by", "files", "--min-files=2", "--max-count=8"], "4",
             (1, 8, 2)),
            ("swap file, top by count with the files, filtered by count", shared_inputs,
             [BUFFER_KB, "Z"], every + ["--min-count", "3"], "3", (3, 9999999, 1)),
            ("swap file, every block in the top by files, at least three files",
             shared_inputs, ["Z"],
             ["--files-per-block", "--summary", "s.json", "--top=1000000",
              "--top-file=t.txt", "--top-by=files", "--min-files", "3"], "5", None),
            ("memory, files per block alone", shared_inputs, [BUFFER_KB, "Y"],
             ["--files-per-block"], "7", None),
            ("the defaults given, without files per block", shared_inputs, [BUFFER_KB, "Y"],
             ["--top-by=count", "--summary=s.json", "--top=5",
              "--top-file=t.txt"], "2", None),
            ("no block at all", no_input, ["Y"], every + ["--top-by=files"], "2", None),
        ]
        for name, inputs, positional, options, tasks, bounds in cases:
            with self.subTest(case=name):
                site = support.Site(self)
                listed, order, names = inputs(site)
                site.write("list", listed)
                for stale in RESULT_NAMES:
                    site.write(stale, STALE)
                args = ["list", "out"] + positional
                single = site.run_single(options + args)
                self.assertEqual(single.exit_code, 0, single.stderr)
                runner_options = WORKERS + ["--tasks", tasks, "--tool", support.BINARY]
                dask = site.run_runner(runner_options + options, args)
                # Exit code, OutFile, log, the same files, no process.
                support.assert_same_run(self, single, dask)
                self.assertEqual(dask.stderr, b"")
                for result in RESULT_NAMES:
                    if result == "s.json" and single.read(result) != STALE:
                        self.assert_same_summary(dask.read(result), single.read(result),
                                                 runner_options + options + args)
                    else:
                        support.assert_same(self, dask.read(result), single.read(result),
                                            result)
                distinct = re.search(rb"\nTotal distinct phrases: ([0-9,]+)\n", single.stdout)
                assert distinct is not None
                self.assertEqual(support.summary_distinct(dask.stdout),
                                 int(distinct.group(1).replace(b",", b"")))
                if bounds is not None:
                    self.assert_fixture_shows_faults(files_of_blocks(site, order, names),
                                                     single, options, bounds)

    def assert_same_summary(self, dask: Optional[bytes], single: Optional[bytes],
                            runner_arguments: List[str]) -> None:
        """The same members but arguments and seconds, parsed and as bytes;
        the runner's arguments are its own."""
        assert dask is not None and single is not None
        merged, alone = json.loads(dask), json.loads(single)
        self.assertEqual(merged["arguments"], runner_arguments)
        for member in ("arguments", "seconds"):
            del merged[member], alone[member]
        self.assertEqual(merged, alone)
        support.assert_same(self, masked(dask), masked(single), "summary, masked")

    def assert_fixture_shows_faults(self, blocks: Dict[bytes, Tuple[int, int]], single: Any,
                                    options: List[str], bounds: Bounds) -> None:
        """The tool's files are those of the blocks counted directly, and
        the inputs do what the cases need: blocks in one, two and three
        files (the file listed twice and the one under a second name
        counting once), OutFile filtered at both ends, a top other than
        that of the other order, cut inside a tie."""
        spectrum = collections.Counter(files for _, files in blocks.values())
        self.assertEqual(sorted(spectrum), [1, 2, 3])
        self.assertEqual(single.read("f.txt"),
                         b"".join(b"%d %d\n" % (f, spectrum[f]) for f in sorted(spectrum)))
        summary = json.loads(single.read("s.json"))
        self.assertEqual(summary["files_histogram"], [[f, spectrum[f]] for f in sorted(spectrum)])
        self.assertEqual(summary["shared"], spectrum[2] + spectrum[3])
        out = single.read("out")
        self.assertEqual(len(out) % FILES_LINE_BYTES, 0)
        kept = []
        for at in range(0, len(out), FILES_LINE_BYTES):
            line = FILES_LINE.fullmatch(out, at, at + FILES_LINE_BYTES)
            assert line is not None, out[at:at + FILES_LINE_BYTES]
            kept.append((line.group(3), (number(line.group(1)), number(line.group(2)))))
        low, high, least = bounds
        expected = [(key, block) for key, block in blocks.items()
                    if low <= block[0] <= high and block[1] >= least]
        self.assertEqual(sorted(kept), sorted(expected))
        self.assertEqual(summary["min_files"], least)
        kept_keys = {key for key, _ in kept}
        left_out = [block for key, block in blocks.items() if key not in kept_keys]
        self.assertTrue(any(files >= least and not low <= count <= high
                            for count, files in left_out), "no line left out by count")
        if least > 1:
            self.assertTrue(any(low <= count <= high and files < least
                                for count, files in left_out), "no line left out by files")
        by_files = "--top-by" in options
        ranked = sorted(blocks.items(), key=by_files_rank if by_files else by_count_rank)
        top = [line.split(b"\t")[:3] for line in single.read("t.txt").splitlines()]
        self.assertEqual(top, [[b"%d" % count, b"%d" % files, hex_text]
                               for hex_text, (count, files) in ranked[:TOP_CUT]])
        other = sorted(blocks.items(), key=by_count_rank if by_files else by_files_rank)
        self.assertNotEqual([hex_text for hex_text, _ in other[:TOP_CUT]],
                            [hex_text for hex_text, _ in ranked[:TOP_CUT]])
        last = ranked[TOP_CUT - 1][1]
        self.assertEqual(ranked[TOP_CUT][1], last, "the top ends inside a tie")
        self.assertEqual(summary["files"], 6)
        self.assertEqual(max(spectrum), 3)   # many.txt twice and by a second name: once


class Refusals(unittest.TestCase):

    def test_refused_as_the_tool_refuses(self) -> None:
        cases = [
            # name, options, positional after list and out
            ("files per block, TreeMethod y", ["--files-per-block"], [BUFFER_KB, "y"]),
            ("files per block, TreeMethod z", ["--files-per-block", "--summary=s.json"], ["z"]),
            ("min files without files per block", ["--min-files=2"], ["Y"]),
            ("min files 1 without files per block", ["--min-files=1"], ["Y"]),
            ("files histogram without files per block", ["--files-histogram", "f.txt",
                                                         "--min-files=2"], ["Y"]),
            ("top by files without files per block", ["--top=3", "--top-file=t.txt",
                                                      "--top-by=files"], ["Y"]),
            ("min files zero", ["--files-per-block", "--min-files", "0"], ["Y"]),
            ("min files over the limit", ["--files-per-block", "--min-files=10000000"], ["Y"]),
            ("min files not a number", ["--files-per-block", "--min-files=two"], ["Y"]),
            ("top by an unknown order", ["--files-per-block", "--top-by=rank"], ["Y"]),
            ("files histogram without a name", ["--files-per-block", "--files-histogram="],
             ["Y"]),
            ("files histogram is OutFile", ["--files-per-block", "--files-histogram=out"],
             ["Y"]),
            ("files histogram is InFile, by another name",
             ["--files-per-block", "--files-histogram", "./list"], ["Y"]),
            ("files histogram is the summary's file",
             ["--files-per-block", "--summary=s.json", "--files-histogram=s.json"], ["Y"]),
            ("order missing at the end", ["--files-per-block", "--top-by"], None),
        ]
        for name, options, positional in cases:
            with self.subTest(case=name):
                site = support.Site(self)
                site.write("list", b"words.txt\n")
                site.write("words.txt", support.text_like_bytes(5000, "files refused"))
                site.write("out", b"older output\n")
                for stale in RESULT_NAMES:
                    site.write(stale, STALE)
                before = sorted(os.listdir(site.dask))
                args = [] if positional is None else ["list", "out"] + positional
                single = site.run_single(options + args)
                self.assertEqual(single.exit_code, 1)
                self.assertTrue(single.stderr.startswith(b"quillfinch: "), single.stderr)
                dask = site.run_runner(WORKERS + ["--tool", support.BINARY] + options, args)
                self.assertEqual((dask.exit_code, dask.stdout, dask.stderr),
                                 (single.exit_code, single.stdout, single.stderr))
                for outcome in (single, dask):
                    self.assertEqual(outcome.read("out"), b"older output\n")
                    self.assertEqual(outcome.read(support.LOG_NAME), support.EARLIER_LOG)
                    for stale in RESULT_NAMES:
                        self.assertEqual(outcome.read(stale), STALE)
                    self.assertEqual(sorted(os.listdir(outcome.workdir)), before)
                support.assert_no_leftover(self, dask)


if __name__ == "__main__":
    unittest.main()
