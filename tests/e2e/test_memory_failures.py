"""How Quillfinch behaves when memory runs out: the hash table or the
arena that cannot be had under an address-space limit, and a storage
arena that overflows in a late pass after the earlier passes were
written whole."""

import re
import unittest

from e2e_support import LOG_NAME
from fault_support import (ARENA_FULL, COUNTED_LINE, DENIED, HASH_LINE, LEAFS_AT_1023_KB, MASK32,
                           address_space_limit, binary_has_sanitizer, fresh_dir, list_of,
                           pass_boundary, pass_headers, random_bytes, read, Reference, run_tool,
                           window_slots, write)


@unittest.skipIf(binary_has_sanitizer(),
                 "a sanitizer build cannot start under an address-space limit")
class MemoryDenied(unittest.TestCase):

    def test_hash_table_denied(self):
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                d = fresh_dir(self)
                write(d, "a.bin", random_bytes(200, 6))
                write(d, "list", list_of(["a.bin"]))
                code, console, _ = run_tool(["list", "out", "1023", letter], d,
                                            preexec_fn=address_space_limit(100 << 20))
                self.assertEqual(code, 1, console[-300:])
                self.assertTrue(console.endswith(
                    "Pass #1 of 32:\nSize of input file with files for Quillfinching: 6\n"
                    + HASH_LINE + DENIED), console[-300:])
                self.assertEqual(read(d, "out"), b"")
                self.assertEqual(read(d, LOG_NAME), b"")

    def test_arena_denied(self):
        for argument, kb in (("99999999999", 2147483647), ("1500000", 1500000)):
            with self.subTest(buffer_size=argument):
                d = fresh_dir(self)
                write(d, "list", b"")
                code, console, _ = run_tool(["list", "out", argument, "Y"], d,
                                            preexec_fn=address_space_limit(1 << 30))
                megabytes = (((kb * 1024 + 79) >> 20) + 1) & MASK32
                self.assertEqual(code, 1, console[-300:])
                self.assertTrue(console.endswith(
                    HASH_LINE + "OK\nAllocating memory %dMB ... " % megabytes + DENIED),
                    console[-300:])
                self.assertEqual(pass_headers(console), ["1"])
        self.assertEqual((((2147483647 * 1024 + 79) >> 20) + 1) & MASK32, 2097152)


class ArenaFullInALaterPass(unittest.TestCase):
    """Random bytes whose pass 1 (and passes 2 to 8) fit an arena of 1023 KB
    and whose pass 9 does not."""

    SIZE = 146_000
    SEED = 0
    FAILING_PASS = 8              # pass index, shown as pass 9
    MARGIN = 30

    @staticmethod
    def leafs_per_pass(slots):
        keys = [{} for _ in range(32)]
        for s in slots:
            keys[s >> 19][s] = keys[s >> 19].get(s, 0) + 1
        leafs = []
        for per_slot in keys:
            # A tree of 1 or 2 keys is one LEAF, of 3 or 4 keys three LEAFs.
            assert max(per_slot.values(), default=0) <= 4
            leafs.append(sum(1 if k <= 2 else 3 for k in per_slot.values()))
        return leafs, [sum(per_slot.values()) for per_slot in keys]

    def test_later_pass_overflows_the_arena(self):
        data = random_bytes(self.SIZE, self.SEED)
        slots = window_slots(data)
        self.assertEqual(len(set(data[k:k + 48] for k in range(len(slots)))), len(slots),
                         "all windows distinct")
        leafs, distinct = self.leafs_per_pass(slots)
        f = self.FAILING_PASS
        self.assertLessEqual(max(leafs[:f]), LEAFS_AT_1023_KB - self.MARGIN)
        self.assertGreaterEqual(leafs[f], LEAFS_AT_1023_KB + self.MARGIN)

        files = {"r.bin": data, "list": list_of(["r.bin"])}
        full = Reference(self, files, ["list", "out", "8000", "Y"]).outfile
        boundary = pass_boundary(full, COUNTED_LINE, f)
        self.assertEqual(boundary, sum(distinct[:f]) * COUNTED_LINE)

        for letter, allocated in (("Y", 1023 * 1024 + 79), ("Z", 1023 * 1024 + 14)):
            with self.subTest(letter=letter):
                d = fresh_dir(self)
                for name, content in files.items():
                    write(d, name, content)
                code, console, _ = run_tool(["list", "out", "1023", letter], d)
                self.assertEqual(code, 1, console[-300:])
                self.assertTrue(console.endswith("\n" + ARENA_FULL), console[-300:])
                self.assertEqual(pass_headers(console), [str(p + 1) for p in range(f + 1)])
                got = read(d, "out")
                self.assertEqual(len(got), boundary, "OutFile ends where pass %d begins" % (f + 1))
                self.assertTrue(got == full[:boundary], "OutFile is the output of passes 1 to %d" % f)
                log = read(d, LOG_NAME).decode("latin-1")
                self.assertEqual(log.count("Quillfinch report:\n"), f + 1)
                self.assertEqual(log.count("Use next time as third parameter: "), f)
                self.assertRegex(log, r"Quillfinch report:\nWord count: [\d,]+ of them [\d,]+ distinct\n"
                                 r"Allocated memory: " + "{:,}".format(allocated) + r" bytes\n"
                                 r"Total Attempts to Find/Put WORDs into B-trees order 3: [\d,]+\n"
                                 r"Used value for third parameter in KB: 1023\n"
                                 + re.escape(ARENA_FULL) + r"\n\Z")


if __name__ == "__main__":
    unittest.main()
