"""Extraction from the list file to the phrases: list parsing, the reading of
files of every size through the block buffer, the 48-byte window, the phrase
hash with its pass partition and the progress lines."""

import re
import unittest

import e2e_support as support
import reference_model as model

SIZE_LINE = re.compile(r"Size of Input TEXTual file: ([0-9,]+)\n")
CLOSING_LINE = re.compile(r"(?:^|(?<=[\r\n]))([|/\\-]); \d\d,\d\d\d,\d\d\dP/s; "
                          r"Phrase count: ([0-9,]+) of them ([0-9,]+) distinct; Done: 64/64\n")


class ListFile(unittest.TestCase):

    def test_list_lines(self):
        name255 = "n" * 251 + ".bin"
        files = {
            "a.bin": support.pseudo_random_bytes(300, "list a"),
            "cd.bin": support.pseudo_random_bytes(48, "list cd"),
            name255: support.pseudo_random_bytes(1000, "list 255"),
            "b.bin": support.pseudo_random_bytes(500, "list b"),
        }
        listing = (b"a.bin\r\n"          # CR LF line end
                   b"\r\n\n"             # a CR-only line and an empty line
                   + b"x" * 256 + b"\n"  # too long: skipped (no such file could exist)
                   + b"c\rd.bin\n"       # a CR inside a name is dropped
                   + name255.encode() + b"\n"
                   + b"b.bin")           # no final line feed: never used
        outcome, expected = support.run_case(self, files, listing, ["list", "out", "Y"])
        support.assert_run_matches(self, outcome, expected)
        self.assertEqual(SIZE_LINE.findall(outcome.console), ["300", "48", "1,000"] * 32)

    def test_blank_name_names_a_file(self):
        files = {"a.bin": support.pseudo_random_bytes(100, "blank")}
        outcome, expected = support.run_case(self, files, b"a.bin\n   \n", ["list", "out", "Y"])
        support.assert_run_matches(self, outcome, expected)
        self.assertEqual(outcome.exit_code, 1)
        self.assertTrue(outcome.console.endswith("Quillfinch: Can't open file " + "   " + " \n"))


class FileSizes(unittest.TestCase):

    def test_every_window_of_every_size(self):
        sizes = [0, 47, 48, 100, 131071, 131072, 131073, 262145]
        names = ["f%d.bin" % s for s in sizes]
        contents = [support.pseudo_random_bytes(s, "size %d" % s) for s in sizes]
        files = dict(zip(names, contents))
        outcome, expected = support.run_case(self, files, support.make_list(names),
                                             ["list", "out", "8192", "Y"])
        self.assertEqual(outcome.exit_code, 0)
        # Independent of the model: the multiset of windows.
        found = {}
        for count, phrase in support.counted_lines(outcome.read("out")):
            self.assertNotIn(phrase, found, "a phrase is written once")
            found[phrase] = count
        direct = support.window_counts(contents)
        self.assertEqual(len(found), len(direct))
        self.assertTrue(found == direct, "OutFile differs from the windows of the inputs")
        self.assertEqual(SIZE_LINE.findall(outcome.console)[:8],
                         ["0", "47", "48", "100", "131,071", "131,072", "131,073", "262,145"])
        totals, total = [], 0
        for s in sizes:
            total += max(0, s - 47)
            totals.append(model.grouped(total))
        self.assertEqual([m[1] for m in CLOSING_LINE.findall(outcome.console)], totals * 32)
        support.assert_run_matches(self, outcome, expected)

    def test_short_files_form_no_phrase(self):
        files = {"a.bin": support.pseudo_random_bytes(30, "short a"),
                 "b.bin": support.pseudo_random_bytes(30, "short b")}
        outcome, expected = support.run_case(self, files, b"a.bin\nb.bin\n", ["list", "out", "Y"])
        support.assert_run_matches(self, outcome, expected)
        self.assertEqual(outcome.read("out"), b"")
        self.assertEqual(outcome.console.count("Phrase count: 0 of them 0 distinct; Done: 64/64\n"), 64)
        self.assertNotIn("Done: 0/64", outcome.console)

    def test_three_empty_files(self):
        files = {"a": b"", "b": b"", "c": b""}
        outcome, expected = support.run_case(self, files, b"a\nb\nc\n", ["list", "out", "Z"])
        support.assert_run_matches(self, outcome, expected)
        one_pass = "".join("Size of Input TEXTual file: 0\n"
                           "%s; <R>P/s; Phrase count: 0 of them 0 distinct; Done: 64/64\n" % spinner
                           for spinner in "|/-")
        masked = support.mask_console(outcome.console)
        self.assertEqual(masked.count("Allocating/ZEROing 1,047,566 bytes swap file ... OK\n"
                                      + one_pass + "Bytes per second performance: <R>B/s\n"), 32)


class PhraseHash(unittest.TestCase):

    def test_blocks_land_in_their_passes(self):
        # Block, pass number (from 1) shown in the log.
        blocks = [(bytes(48), 30), (b"\xff" * 48, 7), (bytes(range(48)), 4), (b"\x41" * 48, 14)]
        files = {"b%d" % i: block for i, (block, _) in enumerate(blocks)}
        outcome, expected = support.run_case(self, files, b"b0\nb1\nb2\nb3\n", ["list", "out", "y"])
        support.assert_run_matches(self, outcome, expected)
        reports = outcome.log().split("Quillfinch report:\n")[1:]
        with_tree = [i + 1 for i, r in enumerate(reports)
                     if "Number Of Trees(GREATER THE BETTER): 1\n" in r]
        self.assertEqual(with_tree, [4, 7, 14, 30])
        order = sorted(blocks, key=lambda b: b[1])
        self.assertEqual(outcome.read("out"),
                         b"".join(block.hex().upper().encode() + b"\r\n" for block, _ in order))


if __name__ == "__main__":
    unittest.main()
