"""The installed library, from outside the tree: `cmake --install` into a
fresh prefix, then a C program built with find_package(Quillfinch) and a
Python script that imports the installed module (no paths set but the
prefix's) each run a count whose OutFile is the tool's, byte for byte; and
the installed quillfinch-plot reads a histogram with the reader installed
beside it.

QUILLFINCH_BUILD_DIR is the build to install, CMAKE_COMMAND its cmake and
QUILLFINCH_BIN its tool.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "library")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
STEP_TIMEOUT = 300


def run(arguments, **keywords):
    done = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=STEP_TIMEOUT, **keywords)
    if done.returncode != 0:
        raise AssertionError(f"{arguments} exited {done.returncode}:\n{done.stdout.decode()}")
    return done.stdout.decode()


class InstalledLibraryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.scratch.name, "prefix")
        run([CMAKE, "--install", os.environ["QUILLFINCH_BUILD_DIR"], "--prefix", cls.prefix])
        cls.work = os.path.join(cls.scratch.name, "work")
        os.mkdir(cls.work)
        generator = random.Random(5)
        shared = generator.randbytes(4000)
        for name, data in {"one.bin": shared * 2 + generator.randbytes(9000),
                           "two.bin": generator.randbytes(3000) + shared}.items():
            with open(os.path.join(cls.work, name), "wb") as handle:
                handle.write(data)
        with open(os.path.join(cls.work, "files.lst"), "w") as handle:
            handle.write("one.bin\ntwo.bin\n")
        subprocess.run([os.environ["QUILLFINCH_BIN"], "--buffer-size=auto", "files.lst", "tool.out", "Y"],
                       cwd=cls.work, stdout=subprocess.DEVNULL, check=True, timeout=STEP_TIMEOUT)
        with open(os.path.join(cls.work, "tool.out"), "rb") as handle:
            cls.expected = handle.read()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def outfile(self, name):
        with open(os.path.join(self.work, name), "rb") as handle:
            return handle.read()

    def test_the_installed_files(self):
        for path in ("include/quillfinch/quillfinch.h", "lib/python3/dist-packages/quillfinch/__init__.py"):
            self.assertTrue(os.path.exists(os.path.join(self.prefix, path)), path)

    def test_a_c_program_built_with_find_package(self):
        source = os.path.join(self.scratch.name, "c_count")
        shutil.copytree(EXAMPLE, source)
        build = os.path.join(source, "build")
        run([CMAKE, "-S", source, "-B", build, f"-DCMAKE_PREFIX_PATH={self.prefix}"])
        run([CMAKE, "--build", build])
        said = run([os.path.join(build, "count"), "files.lst", "c.out"], cwd=self.work)
        self.assertIn("distinct blocks of", said)
        self.assertEqual(self.outfile("c.out"), self.expected)

    def test_a_python_script_with_the_installed_module(self):
        script = os.path.join(self.scratch.name, "count.py")
        shutil.copy(os.path.join(EXAMPLE, "count.py"), script)
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("PYTHONPATH", "QUILLFINCH_LIBRARY", "LD_LIBRARY_PATH")}
        environment["PYTHONPATH"] = os.path.join(self.prefix, "lib", "python3", "dist-packages")
        said = run([sys.executable, script, "files.lst", "py.out"], cwd=self.work, env=environment)
        self.assertIn("distinct blocks of", said)
        self.assertEqual(self.outfile("py.out"), self.expected)

    def test_the_installed_plot_program_finds_its_reader(self):
        # quillfinch-plot imports its histogram reader from its own folder;
        # a histogram whose counts do not ascend is refused by that reader
        # (no drawing, so no matplotlib is needed).
        with open(os.path.join(self.work, "bad.txt"), "wb") as handle:
            handle.write(b"1 2\n1 3\n")
        environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
        done = subprocess.run([os.path.join(self.prefix, "bin", "quillfinch-plot"), "bad.txt", "bad.png"],
                              cwd=self.work, env=environment, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=STEP_TIMEOUT)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr, b"quillfinch-plot: bad.txt:2: COUNT 1 does not ascend "
                                      b"(the line before has 1)\n")
        self.assertFalse(os.path.exists(os.path.join(self.work, "bad.png")))


if __name__ == "__main__":
    unittest.main()
