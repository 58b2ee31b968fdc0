"""The block store and the output, byte for byte against the reference model:
B-trees of order 3 in memory or in the swap file, their counts, the shaking
order of OutFile, the pass reports and the swap file left on disk."""

import hashlib
import struct
import unittest

import e2e_support as support
import reference_model as model

LAST_PASS = model.PASSES - 1
TALL_SLOT = (LAST_PASS << 19) | 1000


def deep_tree_input():
    """Files whose phrases pile up in a few slots (two of them in the last
    pass), in a scrambled order with repeats, plus a repetitive file."""
    blocks = (support.forge_blocks(TALL_SLOT, 1200, "deep A")
              + support.forge_blocks((LAST_PASS << 19) | 400000, 200, "deep B")
              + support.forge_blocks((5 << 19) | 77, 300, "deep C"))
    blocks += blocks[::7]
    blocks.sort(key=lambda b: hashlib.sha256(b).digest())
    chunk = support.pseudo_random_bytes(3000, "repetitive")
    files = {"deep.bin": b"".join(blocks), "rep.bin": chunk * 40}
    return files, b"deep.bin\nrep.bin\ndeep.bin\n"


def log_reports(log):
    return [r for r in log.split("Quillfinch report:\n")[1:]]


def report_value(report, words):
    for line in report.splitlines():
        if line.startswith(words):
            return int(line[len(words):].replace(",", ""))
    raise AssertionError("no line %r in %r" % (words, report))


class RandomInputs(unittest.TestCase):
    """Random inputs in all four TreeMethods; the counted memory and swap runs
    share one input and are also compared with each other."""

    shared = support.pseudo_random_bytes(250000, "agree-2")

    @classmethod
    def setUpClass(cls):
        cls.runs = {}
        for letter in "YZ":
            cls.runs[letter] = support.run_case(cls, {"a.bin": cls.shared}, b"a.bin\n",
                                                ["list", "out", "4096", letter])

    def test_counted_runs_match_model(self):
        for letter in "YZ":
            with self.subTest(letter=letter):
                outcome, expected = self.runs[letter]
                support.assert_run_matches(self, outcome, expected)
        support.assert_same(self, self.runs["Z"][0].read(support.SWAP_NAME),
                            self.runs["Z"][1].swap_image, "swap file")

    def test_digitless_runs_match_model(self):
        for letter, size in (("y", 200000), ("z", 280000)):
            with self.subTest(letter=letter):
                data = support.pseudo_random_bytes(size, "digitless %s" % letter)
                outcome, expected = support.run_case(self, {"r.bin": data}, b"r.bin\n",
                                                     ["list", "out", "4096", letter])
                support.assert_run_matches(self, outcome, expected)
                if letter == "z":
                    support.assert_same(self, outcome.read(support.SWAP_NAME),
                                        expected.swap_image, "swap file")

    def test_memory_and_swap_agree(self):
        (memory, memory_model), (swap, swap_model) = self.runs["Y"], self.runs["Z"]
        self.assertEqual(memory.exit_code, 0)
        self.assertEqual(swap.exit_code, 0)
        self.assertTrue(memory.read("out") == swap.read("out"), "OutFile differs")
        expected_differences = [
            i for i, (m, z) in enumerate(zip(memory_model.log.splitlines(),
                                             swap_model.log.splitlines())) if m != z]
        self.assertTrue(expected_differences, "the input should make the arena need differ")
        memory_lines, swap_lines = memory.log().splitlines(), swap.log().splitlines()
        self.assertEqual(len(memory_lines), len(swap_lines))
        differences = [i for i, (m, z) in enumerate(zip(memory_lines, swap_lines)) if m != z]
        self.assertEqual(differences, expected_differences)
        for i in differences:
            self.assertTrue(memory_lines[i].startswith("Use next time as third parameter: "))


class DeepTrees(unittest.TestCase):
    """Hundreds of phrases in one slot: splits at every level, stale third
    children, repeated phrases found deep in the tree."""

    @classmethod
    def setUpClass(cls):
        cls.files, cls.listing = deep_tree_input()
        cls.runs = {letter: support.run_case(cls, cls.files, cls.listing,
                                             ["list", "out", "2048", letter])
                    for letter in "Yz"}

    def test_runs_match_model(self):
        for letter, (outcome, expected) in self.runs.items():
            with self.subTest(letter=letter):
                support.assert_run_matches(self, outcome, expected)
        # The input does what it is meant to: tall trees with repeats.
        expected = self.runs["Y"][1]
        self.assertGreaterEqual(expected.passes[LAST_PASS].highest, 8)
        self.assertGreaterEqual(expected.passes[5].highest, 6)
        in_tall_tree = {c for c, p in support.counted_lines(expected.outfile)
                        if model.phrase_hash_slot(p) == TALL_SLOT}
        self.assertEqual(in_tall_tree, {2, 4})

    def test_swap_file_after_the_run(self):
        outcome, expected = self.runs["z"]
        image = outcome.read(support.SWAP_NAME)
        self.assertEqual(len(image), 2048 * 1024 + 14)
        self.assertEqual(image[:14], b"QUILLFINCHISH\x1a")
        last = log_reports(outcome.log())[LAST_PASS]
        trees = report_value(last, "Number Of Trees(GREATER THE BETTER): ")
        leaves = trees + report_value(
            last, "Number Of LEAFs(littler THE BETTER) not counting ROOT LEAFs: ")
        end = 14 + 226 * leaves
        self.assertEqual(image[end:], bytes(len(image) - end), "zeros after the last LEAF")
        keys = []
        for i in range(leaves):
            record = image[14 + 226 * i:14 + 226 * (i + 1)]
            self.assertEqual(record[:24], bytes(24), "child offsets of LEAF %d" % i)
            for slot in (record[24:125], record[125:226]):
                if slot[0] == 0:
                    continue
                self.assertEqual(slot[96], 0)
                count = struct.unpack("<I", slot[97:])[0]
                keys.append((slot[:96], count + 1 if count < model.COUNT_CAP else count))
            self.assertNotEqual(record[24], 0, "key slot 1 is never empty")
        # The key slots hold exactly the phrases the last pass wrote, with
        # one less than their printed counts (the run is digitless, so the
        # counts come from the counted run of the same input).
        counted = support.counted_lines(self.runs["Y"][0].read("out"))
        last_pass = sorted((p, c) for c, p in counted
                           if model.phrase_hash_slot(p) >> 19 == LAST_PASS)
        self.assertEqual(sorted(keys), last_pass)
        support.assert_same(self, image, expected.swap_image, "swap file")


if __name__ == "__main__":
    unittest.main()
