"""How Quillfinch reads inputs that are not what a list of plain files
should be: listed names that are not regular files, a character device,
a list file that is not a regular file, a file that holds fewer bytes
than it reports; and lists that are long or name files with unusual
bytes (blanks, tabs, bytes that are not ASCII)."""

import hashlib
import os
import re
import subprocess
import unittest

from fault_support import (DONE, FAILURE, expected_counted_lines, fresh_dir, list_of,
                           outfile_lines, pass_headers, random_bytes, read, run_tool,
                           run_tool_with_errors, write)


class InputsThatAreNotFiles(unittest.TestCase):

    def _workdir_with_odd_entries(self):
        d = fresh_dir(self)
        write(d, "good.bin", random_bytes(500, 4))
        os.mkdir(os.path.join(d, "adir"))
        os.mkfifo(os.path.join(d, "afifo"))
        return d

    def test_listed_name_that_is_not_a_regular_file(self):
        reasons = {"adir": "is a directory", "afifo": "is a FIFO"}
        for name in ("adir", "afifo"):
            for letter in ("Y", "Z"):
                with self.subTest(name=name, letter=letter):
                    d = self._workdir_with_odd_entries()
                    write(d, "list", list_of(["good.bin", name]))
                    try:
                        code, console, err = run_tool_with_errors(["list", "out", "1023", letter], d,
                                                                  timeout=30)
                    except subprocess.TimeoutExpired:
                        self.fail("the run hangs on %s" % name)
                    self.assertEqual(code, 1, console[-300:])
                    self.assertTrue(console.endswith("Quillfinch: Can't open file %s \n" % name),
                                    console[-300:])
                    self.assertEqual(err, "quillfinch: %s: %s\n" % (name, reasons[name]))
                    self.assertIn("Size of Input TEXTual file: 500\n", console)
                    self.assertEqual(pass_headers(console), ["1"])
                    self.assertEqual(read(d, "out"), b"")

    def test_character_device_reads_as_an_empty_file(self):
        # A character device measures 0 bytes and is read as the empty file
        # it measures, as InFile or as a listed name.
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                d = self._workdir_with_odd_entries()
                write(d, "list", list_of(["good.bin", "/dev/null", "/dev/zero", "good.bin"]))
                write(d, "plain", list_of(["good.bin", "good.bin"]))
                code, console, _ = run_tool(["list", "out", "1023", letter], d, timeout=60)
                self.assertEqual(code, 0, console[-300:])
                self.assertEqual(console.count("Size of Input TEXTual file: 0\n"), 64)
                reference = fresh_dir(self)
                write(reference, "good.bin", read(d, "good.bin"))
                write(reference, "plain", read(d, "plain"))
                code, _, _ = run_tool(["plain", "out", "1023", letter], reference, timeout=60)
                self.assertEqual(code, 0)
                self.assertEqual(read(d, "out"), read(reference, "out"))
        d = fresh_dir(self)
        code, console, _ = run_tool(["/dev/null", "out", "1023", "Y"], d, timeout=60)
        self.assertEqual(code, 0, console[-300:])
        self.assertEqual(console.count("Size of input file with files for Quillfinching: 0\n"), 32)
        self.assertEqual(read(d, "out"), b"")

    def test_list_file_that_is_not_a_regular_file(self):
        for name in ("adir", "afifo"):
            with self.subTest(name=name):
                d = self._workdir_with_odd_entries()
                write(d, "out", b"stale\r\n")
                try:
                    code, console, _ = run_tool([name, "out", "1023", "Y"], d, timeout=30)
                except subprocess.TimeoutExpired:
                    self.fail("the run hangs on %s" % name)
                self.assertEqual(code, 1, console[-300:])
                self.assertTrue(console.endswith("Pass #1 of 32:\nQuillfinch: Can't open file %s \n"
                                                 % name), console[-300:])
                self.assertEqual(read(d, "out"), b"", "OutFile is emptied before pass 1")

    def test_file_shorter_than_its_measured_size(self):
        candidates = ("/sys/kernel/mm/transparent_hugepage/enabled",
                      "/sys/kernel/mm/transparent_hugepage/defrag",
                      "/sys/power/state", "/sys/kernel/mm/transparent_hugepage/shmem_enabled")
        chosen = None
        for path in candidates:
            try:
                fd = os.open(path, os.O_RDONLY)
            except OSError:
                continue
            try:
                measured = os.lseek(fd, 0, os.SEEK_END)
                os.lseek(fd, 0, os.SEEK_SET)
                held = len(os.read(fd, 1 << 20))
            except OSError:
                continue
            finally:
                os.close(fd)
            if measured > held:
                chosen = (path, measured)
                break
        if chosen is None:
            self.skipTest("no readable file that reports more bytes than it holds")
        path, measured = chosen
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                d = fresh_dir(self)
                write(d, "list", list_of([path]))
                code, console, _ = run_tool(["list", "out", "1023", letter], d, timeout=30)
                self.assertEqual(code, 1, console[-300:])
                self.assertIn("Size of Input TEXTual file: {:,}\n".format(measured), console)
                self.assertTrue(console.endswith(
                    FAILURE + "Can't read file %s: file is shorter than measured\n" % path),
                    console[-300:])
                self.assertNotIn(DONE, console)
                self.assertEqual(read(d, "out"), b"")


class UnusualLists(unittest.TestCase):

    def test_ten_thousand_names(self):
        d = fresh_dir(self)
        os.mkdir(os.path.join(d, "files"))
        names, contents = [], []
        for i in range(10_000):
            name = "files/f%05d" % i
            content = hashlib.shake_128(b"%d" % (i % 97)).digest(50 + i % 31)
            write(d, name, content)
            names.append(name)
            contents.append(content)
        write(d, "list", list_of(names))
        code, console, _ = run_tool(["list", "out", "1023", "Y"], d)
        self.assertEqual(code, 0, console[-300:])
        self.assertTrue(console.endswith(DONE))
        self.assertEqual(console.count("Size of Input TEXTual file: "), 32 * 10_000)
        self.assertTrue(outfile_lines(read(d, "out")) == expected_counted_lines(contents),
                        "OutFile differs from the counted windows")

    def test_names_with_blanks_tabs_and_non_ascii_bytes(self):
        odd = [b" lead", b"trail ", b"in between", b"tab\there", b"\ttab",
               "gr\u00fc\u00dfe \u00e9t\u00e9.bin".encode("utf-8"), "\u65e5\u672c".encode("utf-8"),
               b"raw\xff\xfe", b"\xff", b"mixed \xff\t\xc3"]
        # Files with the trimmed names exist too and must not be read.
        decoys = [b"lead", b"trail", b"tabhere", b"tab", b"inbetween"]
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                d = fresh_dir(self)
                contents = []
                for i, name in enumerate(odd):
                    content = random_bytes(60 + i, 100 + i) + random_bytes(70, 99)
                    write(d, name, content)
                    contents.append(content)
                for i, name in enumerate(decoys):
                    write(d, name, random_bytes(80, 200 + i))
                write(d, "list", list_of(odd))
                code, console, raw = run_tool(["list", "out", "1023", letter], d)
                self.assertEqual(code, 0, console[-300:])
                self.assertTrue(console.endswith(DONE))
                sizes = re.findall(rb"Size of Input TEXTual file: ([\d,]+)\n", raw)
                self.assertEqual(sizes, [str(len(c)).encode() for c in contents] * 32)
                self.assertTrue(outfile_lines(read(d, "out")) == expected_counted_lines(contents),
                                "OutFile differs from the counted windows")


if __name__ == "__main__":
    unittest.main()
