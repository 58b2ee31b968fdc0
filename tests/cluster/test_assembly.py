"""Appending a part to OutFile: in the kernel where the file systems allow
it, by a plain copy otherwise, also when the kernel copy stops in the
middle; and the stop between two steps when the run is interrupted."""

import contextlib
import errno
import os
import tempfile
import unittest
from unittest import mock

import cluster_support as support
from quillfinch_dask import assembly as assembly_module
from quillfinch_dask.common import pass_groups
from quillfinch_dask.task import TaskOutcome

real_copy_file_range = getattr(os, "copy_file_range", None)
CHUNK = 4096


@contextlib.contextmanager
def kernel_copy(function):
    """os.copy_file_range replaced by function, or absent for None."""
    saved = real_copy_file_range
    if function is None:
        if saved is not None:
            del os.copy_file_range
    else:
        os.copy_file_range = function
    try:
        yield
    finally:
        if saved is not None:
            os.copy_file_range = saved
        elif hasattr(os, "copy_file_range"):
            del os.copy_file_range


def refusing(error_number, after_calls=0):
    """A copy_file_range that copies for after_calls calls, then fails."""
    calls = []

    def copy_file_range(*args):
        calls.append(args)
        if len(calls) > after_calls:
            raise OSError(error_number, os.strerror(error_number))
        return real_copy_file_range(*args)
    return copy_file_range


class AppendFile(unittest.TestCase):

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="quillfinch-cluster-append-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.part = os.path.join(self.folder, "part")
        self.data = support.pseudo_random_bytes(3 * CHUNK + 17, "append")
        with open(self.part, "wb") as f:
            f.write(self.data)
        patcher = mock.patch.object(assembly_module, "COPY_CHUNK", CHUNK)
        patcher.start()
        self.addCleanup(patcher.stop)

    def out_file(self, earlier):
        path = os.path.join(self.folder, "out")
        with open(path, "wb") as f:
            f.write(earlier)
        fd = os.open(path, os.O_WRONLY)
        self.addCleanup(os.close, fd)
        return path, fd

    def test_appended_whole_by_every_way(self):
        kernel = [] if real_copy_file_range is None else [
            ("in the kernel", real_copy_file_range),
            ("kernel copy stops after two steps", refusing(errno.EXDEV, after_calls=2))]
        cases = kernel + [
            ("kernel copy refused across file systems", refusing(errno.EXDEV)),
            ("kernel copy not supported", refusing(errno.EOPNOTSUPP)),
            ("no kernel copy", None),
        ]
        for name, function in cases:
            for positioned in (True, False):
                with self.subTest(case=name, positioned=positioned):
                    earlier = b"lines of the passes before\r\n"
                    path, fd = self.out_file(earlier)
                    os.lseek(fd, 0, os.SEEK_END)
                    with kernel_copy(function):
                        copied = assembly_module.append_file(fd, self.part,
                                                             len(earlier) if positioned
                                                             else None, lambda: False)
                    self.assertEqual(copied, len(self.data))
                    with open(path, "rb") as f:
                        support.assert_same(self, f.read(), earlier + self.data, "OutFile")



class AssemblyInterrupted(unittest.TestCase):

    def test_outfile_cut_back_to_the_last_whole_part(self):
        folder = tempfile.TemporaryDirectory(prefix="quillfinch-cluster-assembly-")
        self.addCleanup(folder.cleanup)
        scratch = os.path.join(folder.name, "scratch")
        os.mkdir(scratch)
        parts = [support.pseudo_random_bytes(3 * CHUNK + 5 * index, "part %d" % index)
                 for index in range(3)]
        for index, data in enumerate(parts):
            with open(os.path.join(scratch, "part-%02d" % index), "wb") as f:
                f.write(data)
        out_path = os.path.join(folder.name, "out")
        log_path = os.path.join(folder.name, support.LOG_NAME)
        out_fd = os.open(out_path, os.O_WRONLY | os.O_CREAT, 0o644)
        self.addCleanup(os.close, out_fd)
        groups = pass_groups(3)
        assembly = assembly_module.Assembly(out_fd, True, log_path, scratch, groups)

        # The run is interrupted while the second part is being appended.
        calls = []

        def copy_file_range(source, destination, count, offset_source, offset_destination):
            calls.append(offset_destination)
            if len(calls) == 5:
                assembly.abandon()
            return real_copy_file_range(source, destination, count, offset_source,
                                        offset_destination)

        with mock.patch.object(assembly_module, "COPY_CHUNK", CHUNK), \
                kernel_copy(copy_file_range if real_copy_file_range else None):
            if real_copy_file_range is None:
                self.skipTest("no copy_file_range to interrupt")
            assembly.start()
            for index, data in enumerate(parts):
                assembly.put(index, TaskOutcome(
                    index=index, exit_code=0, seconds=0.0, part_bytes=len(data),
                    log=b"Quillfinch report:\npart %d\n" % index, stdout=b"", stderr=b"",
                    part_name="", host="", results={}, distinct=None))
            assembly.wait()
        with open(out_path, "rb") as f:
            support.assert_same(self, f.read(), parts[0], "OutFile")
        with open(log_path, "rb") as f:
            self.assertEqual(f.read(), b"Quillfinch report:\npart 0\n")
        self.assertEqual(assembly.passes_done, len(groups[0]))
        self.assertEqual(sorted(os.listdir(scratch)), ["part-01", "part-02"])


if __name__ == "__main__":
    unittest.main()
