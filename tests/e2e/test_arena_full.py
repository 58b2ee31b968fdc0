"""A storage arena that runs full in a later pass: the failure report on the
console and in the log, and the output of the passes before it."""

import unittest

import e2e_support as support
import reference_model as model

TREE_PASS = 4


def random_only():
    files = {"a.bin": support.pseudo_random_bytes(146000, "arena-1")}
    return files, b"a.bin\n"


def filler_and_tree(filler_seed, tree_files, filler_size=140000):
    """Random filler that fits every pass, then one-block files whose phrases
    share a slot of one pass and make that pass's tree outgrow the arena."""
    blocks = support.forge_blocks((TREE_PASS << 19) | 777, tree_files, "arena-tree")
    files = {"filler.bin": support.pseudo_random_bytes(filler_size, "filler-%d" % filler_seed)}
    names = ["filler.bin"]
    for i, block in enumerate(blocks):
        names.append("t%03d.bin" % i)
        files[names[-1]] = block
    return files, support.make_list(names)


class ArenaFull(unittest.TestCase):

    def test_arena_filled_to_the_last_leaf(self):
        # One tree file fewer than in the bottom-split case below: the pass
        # takes 4,635 LEAFs, all that BufferSize 1023 holds, and the run ends well.
        files, listing = filler_and_tree(0, 320)
        for letter in "Yz":
            with self.subTest(letter=letter):
                outcome, expected = support.run_case(self, files, listing, ["list", "out", letter])
                self.assertEqual(expected.passes[TREE_PASS].leaves, 4635)
                support.assert_run_matches(self, outcome, expected)
                self.assertEqual(outcome.exit_code, 0)
                report = outcome.log().split("Quillfinch report:\n")[TREE_PASS + 1]
                self.assertIn("Number Of Trees(GREATER THE BETTER): 4,407\n"
                              "Number Of LEAFs(littler THE BETTER) not counting ROOT LEAFs: 228\n", report)
                self.assertIn("Use next time as third parameter: 1,023\n", report)

    def test_exactly_one_leaf_of_room_left(self):
        # With BufferSize 1130 the swap file has exactly 226 bytes left after
        # 5,119 LEAFs, which counts as full; the memory block, 65 bytes larger
        # and started at most 64 bytes in, still takes a 5,120th LEAF.
        files, listing = filler_and_tree(5, 611, filler_size=150000)
        memory, memory_model = support.run_case(self, files, listing, ["list", "out", "1130", "Y"])
        self.assertEqual(memory_model.passes[TREE_PASS].leaves, 5120)
        support.assert_run_matches(self, memory, memory_model)
        self.assertEqual(memory.exit_code, 0)
        swap, swap_model = support.run_case(self, files, listing, ["list", "out", "1130", "Z"])
        self.assertEqual((swap_model.failed_pass, swap_model.failure_site),
                         (TREE_PASS, "bottom split"))
        support.assert_run_matches(self, swap, swap_model)
        self.assertEqual(swap.exit_code, 1)
        self.assertIn("Allocated memory: 1,157,134 bytes\n"
                      "Total Attempts to Find/Put WORDs into B-trees order 3: ", swap.log())
        self.assertTrue(swap.log().endswith("Used value for third parameter in KB: 1130\n"
                                            + model.ARENA_FULL + "\n"))

    def test_later_pass_overflows(self):
        cases = [
            # input, failing pass index, where the refused LEAF was to go
            ("new root LEAF", random_only, 10, "root"),
            ("bottom split", lambda: filler_and_tree(0, 321), TREE_PASS, "bottom split"),
            ("inner split", lambda: filler_and_tree(1, 470), TREE_PASS, "inner split"),
        ]
        for name, make, failing_pass, site in cases:
            files, listing = make()
            for letter, allocated in (("Y", "1,047,631"), ("Z", "1,047,566")):
                with self.subTest(case=name, letter=letter):
                    outcome, expected = support.run_case(self, files, listing,
                                                         ["list", "out", letter])
                    # The input does what the case says.
                    self.assertEqual((expected.failed_pass, expected.failure_site),
                                     (failing_pass, site))
                    support.assert_run_matches(self, outcome, expected)
                    self.assertEqual(outcome.exit_code, 1)
                    self.assertTrue(outcome.console.endswith(
                        "\nQuillfinch: Failure! Increment 'Memory for each Letter' "
                        "parameter(third one)!\n"))
                    log = outcome.log()
                    self.assertEqual(log.count("Quillfinch report:\n"), failing_pass + 1)
                    tail = log.rsplit("Quillfinch report:\n", 1)[1].splitlines(keepends=True)
                    self.assertRegex(tail[0], r"^Word count: [0-9,]+ of them [0-9,]+ distinct\n$")
                    self.assertEqual(tail[1:], [
                        "Allocated memory: %s bytes\n" % allocated,
                        tail[2],
                        "Used value for third parameter in KB: 1023\n",
                        "Quillfinch: Failure! Increment 'Memory for each Letter' "
                        "parameter(third one)!\n",
                        "\n"])
                    self.assertRegex(tail[2], r"^Total Attempts to Find/Put WORDs into "
                                              r"B-trees order 3: [0-9,]+\n$")
                    # OutFile holds exactly the passes before the failing one.
                    passes = {model.phrase_hash_slot(p) >> 19
                              for _, p in support.counted_lines(outcome.read("out"))}
                    self.assertEqual(passes, set(range(failing_pass)))
                    if letter == "Z":
                        # The swap file as the failure left it, half-done
                        # splits included.
                        support.assert_same(self, outcome.read(support.SWAP_NAME),
                                            expected.swap_image, "swap file")


if __name__ == "__main__":
    unittest.main()
