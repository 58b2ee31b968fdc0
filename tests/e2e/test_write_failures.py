"""How Quillfinch behaves when what it writes cannot be written: an OutFile
on a full device or over the file-size limit, a swap file over the
file-size limit, and a log on a full device.  Each run fails with its
reason and leaves no partial pass behind."""

import errno
import os
import re
import unittest

from e2e_support import LOG_NAME, SWAP_NAME
from fault_support import (COUNTED_LINE, DONE, FAILURE, HASH_LINE, PLAIN_LINE, file_size_limit,
                           fresh_dir, line_passes, list_of, pass_boundary, pass_headers,
                           random_bytes, read, Reference, run_tool, window_slots, write)


class OutFileWriteFailure(unittest.TestCase):

    INPUT = random_bytes(3000, 1)

    def test_outfile_on_a_full_device(self):
        self.assertIn(0, [s >> 19 for s in window_slots(self.INPUT)],
                      "input must have phrases in pass 1")
        message = FAILURE + "Can't write file /dev/full: %s\n" % os.strerror(errno.ENOSPC)
        for letter in ("Y", "y", "Z", "z"):
            with self.subTest(letter=letter):
                d = fresh_dir(self)
                write(d, "a.bin", self.INPUT)
                write(d, "list", list_of(["a.bin"]))
                code, console, _ = run_tool(["list", "/dev/full", "1023", letter], d)
                self.assertEqual(code, 1, console[-300:])
                self.assertTrue(console.endswith(message), console[-300:])
                self.assertNotIn(DONE, console)
                self.assertEqual(pass_headers(console), ["1"])

    def test_outfile_over_the_file_size_limit(self):
        data = random_bytes(5000, 2)
        files = {"a.bin": data, "list": list_of(["a.bin"])}
        for letter, line in (("Y", COUNTED_LINE), ("y", PLAIN_LINE)):
            full = Reference(self, files, ["list", "out", "1023", letter]).outfile
            self.assertEqual(len(full), (len(data) - 47) * line)
            passes = line_passes(full, line)
            for limit in (line * 40 + 17, len(full) // 2 + 1, len(full) - 1, len(full)):
                with self.subTest(letter=letter, limit=limit):
                    d = fresh_dir(self)
                    for name, content in files.items():
                        write(d, name, content)
                    code, console, _ = run_tool(["list", "out", "1023", letter], d,
                                                preexec_fn=file_size_limit(limit))
                    got = read(d, "out")
                    if limit >= len(full):
                        self.assertEqual(code, 0, console[-300:])
                        self.assertTrue(console.endswith(DONE))
                        self.assertEqual(got, full)
                        continue
                    message = FAILURE + "Can't write file out: %s\n" % os.strerror(errno.EFBIG)
                    self.assertEqual(code, 1, console[-300:])
                    self.assertTrue(console.endswith(message), console[-300:])
                    self.assertNotIn(DONE, console)
                    # The pass that owns the first line that does not fit is
                    # the one that fails.
                    failing = passes[limit // line]
                    self.assertEqual(pass_headers(console)[-1], str(failing + 1))
                    self.assertEqual(len(pass_headers(console)), failing + 1)
                    self.assertEqual(got, full[:pass_boundary(full, line, failing)],
                                     "OutFile holds exactly the passes before the failing one")


class SwapFileWriteFailure(unittest.TestCase):

    def test_swap_file_over_the_file_size_limit(self):
        for kb, letter, limit, fails in ((1023, "Z", 1023 * 1024 + 13, True),
                                         (1023, "z", 1_000_000, True),
                                         (2000, "Z", 1023 * 1024 + 14, True),
                                         (1023, "Z", 1023 * 1024 + 14, False)):
            with self.subTest(kb=kb, letter=letter, limit=limit):
                d = fresh_dir(self)
                write(d, "a.bin", random_bytes(2000, 3))
                write(d, "list", list_of(["a.bin"]))
                size = kb * 1024 + 14
                code, console, _ = run_tool(["list", "out", str(kb), letter], d,
                                            preexec_fn=file_size_limit(limit))
                if not fails:
                    self.assertEqual(code, 0, console[-300:])
                    self.assertTrue(console.endswith(DONE))
                    self.assertEqual(os.path.getsize(os.path.join(d, SWAP_NAME)), size)
                    continue
                self.assertEqual(code, 1, console[-300:])
                self.assertTrue(console.endswith(
                    HASH_LINE + "OK\nAllocating/ZEROing {:,} bytes swap file ... ".format(size)
                    + FAILURE + "Can't write file '%s': %s\n" % (SWAP_NAME, os.strerror(errno.EFBIG))),
                    console[-300:])
                self.assertEqual(pass_headers(console), ["1"])
                self.assertEqual(read(d, "out"), b"")


class LogWriteFailure(unittest.TestCase):

    def test_log_on_a_full_device(self):
        data = random_bytes(3000, 5)
        self.assertIn(0, [s >> 19 for s in window_slots(data)])
        files = {"a.bin": data, "list": list_of(["a.bin"])}
        full = Reference(self, files, ["list", "out", "1023", "Y"]).outfile
        first_pass = full[:pass_boundary(full, COUNTED_LINE, 1)]
        self.assertTrue(first_pass)
        message = FAILURE + "Can't write file %s: %s\n" % (LOG_NAME, os.strerror(errno.ENOSPC))
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                d = fresh_dir(self)
                for name, content in files.items():
                    write(d, name, content)
                os.symlink("/dev/full", os.path.join(d, LOG_NAME))
                code, console, _ = run_tool(["list", "out", "1023", letter], d)
                self.assertEqual(code, 1, console[-300:])
                self.assertRegex(console, r"Time for shaking phrases from trees: \d+ second\(s\)\n"
                                 + re.escape(message) + r"\Z")
                self.assertEqual(pass_headers(console), ["1"])
                # Pass 1 did not complete: its report could not be written.
                self.assertEqual(read(d, "out"), b"", "OutFile holds no partial pass")


if __name__ == "__main__":
    unittest.main()
