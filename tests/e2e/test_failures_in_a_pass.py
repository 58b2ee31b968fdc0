"""Failures in the middle of a pass: a swap file cut short under the run or
one that cannot be mapped (read in place), the reason of every failure on
standard error and the BufferSize it advises, and a disk that fills
under the OutFile or the swap file."""

import os
import subprocess
import time
import unittest

from e2e_support import LOG_NAME, SWAP_NAME
from fault_support import (COUNTED_LINE, FAILURE, WAIT, address_space_limit, binary_has_sanitizer,
                           BusyWorkspace, finish, fresh_dir, list_of, pass_ends, pass_headers,
                           random_bytes, read, Reference, reports_in_log, run_tool_with_errors,
                           start_tool, stop_process_at_cleanup, wait_until, whole_passes, write)


class SwapFileFaults(unittest.TestCase):

    def test_swap_file_cut_short_under_the_run(self):
        w = BusyWorkspace(self, "Z")
        full = Reference(self, w.files, w.args)
        process = start_tool(w.args, w.dir)
        stop_process_at_cleanup(self, process)
        wait_until(self, process, lambda: reports_in_log(w.dir) >= 1, "the first pass")
        swap = os.path.join(w.dir, SWAP_NAME)
        deadline = time.monotonic() + WAIT
        while process.poll() is None and time.monotonic() < deadline:
            try:
                os.truncate(swap, 0)
            except OSError:
                pass
            time.sleep(0.001)
        self.assertEqual(finish(self, process), 1)
        console = read(w.dir, "console.txt").decode("latin-1")
        self.assertIn(FAILURE, console)
        message = FAILURE + "Can't read or write file '%s': I/O error\n" % SWAP_NAME
        if console.endswith(message):
            before = console[:-len(message)]
            # Everything printed before the fault reached the console.
            self.assertRegex(before, r"[\r\n]\Z")
            self.assertIn("Pass #%s of 32:\n" % pass_headers(console)[-1], before)
        whole_passes(self, read(w.dir, "out"), full, COUNTED_LINE)

    @unittest.skipIf(binary_has_sanitizer(),
                     "a sanitizer build cannot start under an address-space limit")
    def test_swap_file_that_cannot_be_mapped_is_read_in_place(self):
        kb = 400_000  # a swap file larger than the address space left
        files = {"a.bin": random_bytes(300_000, 5), "list": list_of(["a.bin"])}
        mapped = Reference(self, files, ["list", "out", str(kb), "Z"])
        d = fresh_dir(self)
        for name, data in files.items():
            write(d, name, data)
        code, console, err = run_tool_with_errors(["list", "out", str(kb), "Z"], d,
                                                  preexec_fn=address_space_limit(300 << 20),
                                                  timeout=300)
        self.assertEqual(code, 0, err + console[-300:])
        self.assertEqual(read(d, "out"), mapped.outfile)
        self.assertEqual(read(d, SWAP_NAME), read(mapped.dir, SWAP_NAME))
        self.assertEqual(read(d, LOG_NAME), read(mapped.dir, LOG_NAME))


class FailureReasons(unittest.TestCase):
    """Every failure names its reason on standard error, whatever happens to
    the console."""

    def test_reason_lines(self):
        d = fresh_dir(self)
        write(d, "a.bin", random_bytes(200_000, 6))
        write(d, "list", list_of(["a.bin"]))
        write(d, "c.bin", random_bytes(2000, 7))
        write(d, "missing.lst", list_of(["c.bin", "nowhere.bin"]))
        cases = (
            (["missing.lst", "out", "1023", "Y"], r"quillfinch: nowhere\.bin: No such file or directory\n"),
            (["nolist", "out", "1023", "Y"], r"quillfinch: nolist: No such file or directory\n"),
            (["list", "/dev/full", "30000", "Y"], r"quillfinch: /dev/full: No space left on device\n"),
            (["list", "out", "1023", "Q"], r"quillfinch: TreeMethod: not one of y, Y, z, Z \('Q'\); "
             r"add Y \(in memory\) or Z \(in a swap file\) as the last argument\n"),
            (["list", "out", "1023", "Y"],
             r"quillfinch: pass 1 of 32: storage arena of 1,023 KB full after [\d,]+ of the pass's "
             r"input bytes of 200,000; rerun with --buffer-size=auto, or a BufferSize of about "
             r"\d+ KB\n"),
        )
        for args, pattern in cases:
            with self.subTest(args=args):
                code, console, err = run_tool_with_errors(args, d, timeout=WAIT)
                self.assertEqual(code, 1, console[-300:])
                self.assertRegex(err, r"\A" + pattern + r"\Z")

    def test_advised_buffer_size_holds_the_pass(self):
        d = fresh_dir(self)
        write(d, "a.bin", random_bytes(200_000, 6))
        write(d, "list", list_of(["a.bin"]))
        code, _, err = run_tool_with_errors(["list", "out", "1023", "Y"], d, timeout=WAIT)
        self.assertEqual(code, 1)
        advised = err.rsplit("about ", 1)[1].split(" KB")[0]
        code, console, err = run_tool_with_errors(["list", "out", advised, "Y"], d, timeout=WAIT)
        self.assertEqual(code, 0, err)


TMPFS_PAGE = 4096  # a tmpfs holds whole pages


def mount_small_tmpfs(testcase, size):
    """A fresh tmpfs of `size` bytes, unmounted at cleanup; skips the test
    where it cannot be had (not root, or no mount in this container)."""
    if os.geteuid() != 0:
        testcase.skipTest("needs root to mount a small tmpfs")
    point = fresh_dir(testcase)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", point],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    if done.returncode != 0:
        testcase.skipTest("cannot mount a tmpfs here")
    testcase.addCleanup(subprocess.run, ["umount", "-l", point], check=False)
    return point


class FullDisk(unittest.TestCase):
    """A file system that fills up under the run: OutFile keeps whole
    passes, the swap file does not keep the disk full."""

    def test_outfile_fills_its_disk_in_a_later_pass(self):
        disk = mount_small_tmpfs(self, 4 << 20)
        w = BusyWorkspace(self)
        w.files = {"a.bin": random_bytes(320_000, 31), "list": list_of(["a.bin"])}
        for name, data in w.files.items():
            write(w.dir, name, data)
        out = os.path.join(disk, "out")
        reference = Reference(self, w.files, ["list", "out", "8000", "Y"])
        code, console, err = run_tool_with_errors(["list", out, "8000", "Y"], w.dir, timeout=WAIT)
        self.assertEqual(code, 1, console[-300:])
        self.assertEqual(err, "quillfinch: %s: No space left on device\n" % out)
        self.assertTrue(console.endswith(FAILURE + "Can't write file %s: No space left on device\n"
                                         % out), console[-300:])
        passes = whole_passes(self, read(disk, "out"), reference, COUNTED_LINE)
        # Passes that run at once reserve their ranges in pass order, so
        # the run ends at the first pass whose lines do not fit, as one
        # pass at a time does: the disk holds the passes that fit its pages.
        pages = (4 << 20) // TMPFS_PAGE
        fitting = [end for end in pass_ends(reference, COUNTED_LINE)
                   if -(-end // TMPFS_PAGE) <= pages]
        self.assertEqual(passes, len(fitting) - 1, "the passes that fit the disk")
        self.assertGreaterEqual(passes, 1, "the disk holds the first passes")
        self.assertEqual(passes, len(pass_headers(console)) - 1)

    def test_swap_file_that_does_not_fit_is_given_back(self):
        disk = mount_small_tmpfs(self, 4 << 20)
        write(disk, "a.bin", random_bytes(20_000, 32))
        write(disk, "list", list_of(["a.bin"]))
        out = os.path.join(fresh_dir(self), "out")
        code, console, err = run_tool_with_errors(["list", out, "30000", "Z"], disk, timeout=WAIT)
        self.assertEqual(code, 1, console[-300:])
        self.assertEqual(err, "quillfinch: %s: No space left on device\n" % SWAP_NAME)
        self.assertEqual(pass_headers(console), ["1"])
        self.assertLessEqual(os.path.getsize(os.path.join(disk, SWAP_NAME)), 14,
                             "the swap file does not keep the disk full")
        self.assertEqual(read(os.path.dirname(out), "out"), b"")


if __name__ == "__main__":
    unittest.main()
