"""What the submitting side settles before a run starts: the tool to run
and whether it takes the options asked for, the list as the workers are
given it, OutFile opened, locked and emptied as the tool does, and the
folder the scratch folder goes in. Every refusal is a Refusal with the
message and exit code the run ends with, raised before anything is
written (an OutFile refusal aside, which the tool, too, gives only then).
"""

import errno
import fcntl
import os
import re
import shutil
import stat
import subprocess
from typing import Dict, List, Optional, Tuple

from .common import EXIT_USAGE, MAX_NAME_LENGTH, Refusal
from .results import ResultRequest

TOOL_PROBE_SECONDS = 60      # the longest a --version or --help of the tool may take
MIN_TOOL_MAJOR = 2           # the first major version that takes --passes
PROBE_NAME = "never-written" # a result file name the probe of the options gives
OUTFILE_MODE = 0o666         # as the tool creates OutFile (before the umask)
EXIT_OUTFILE = 1             # the tool's exit code when OutFile cannot be had


def list_names(data: bytes) -> List[bytes]:
    """The names the tool reads from a list file: a line feed ends a name,
    carriage returns are dropped wherever they stand, a last name without a
    line feed is not read, empty names and names over 255 characters are
    skipped."""
    lines = data.replace(b"\r", b"").split(b"\n")[:-1]
    return [name for name in lines if 0 < len(name) <= MAX_NAME_LENGTH]


def worker_list(data: bytes, base: bytes) -> Tuple[bytes, Dict[bytes, bytes]]:
    """The list for the tasks, which run in folders of their own: every name
    the tool would read, relative names made absolute against base (the
    submitting directory). Returns (list bytes, {task name: name as the
    tool would print it in the submitting directory}). Raises Refusal."""
    names: List[bytes] = []
    shown: Dict[bytes, bytes] = {}
    for name in list_names(data):
        opened = name.split(b"\0", 1)[0]  # the tool opens the name as a C string
        if opened and not opened.startswith(b"/"):
            if b"\n" in base or b"\r" in base:
                raise Refusal("the path of the working directory holds a line end, so relative "
                              "names cannot be handed to the workers", EXIT_USAGE)
            absolute = os.path.join(base, opened)
            if len(absolute) > MAX_NAME_LENGTH:
                raise Refusal("the list name '%s' is %d characters long made absolute "
                              "('%s'), over the tool's limit of %d; give it as an absolute "
                              "name or run from a shorter directory"
                              % (os.fsdecode(opened), len(absolute), os.fsdecode(absolute),
                                 MAX_NAME_LENGTH), EXIT_USAGE)
            shown[absolute] = opened
            name = absolute
        names.append(name + b"\n")
    return b"".join(names), shown


def default_tool(repo: str) -> Optional[str]:
    """build/quillfinch of the repository at repo, else quillfinch on PATH."""
    built = os.path.join(repo, "build", "quillfinch")
    if os.path.isfile(built) and os.access(built, os.X_OK):
        return built
    return shutil.which("quillfinch")


def resolve_tool(given: Optional[str], repo: str) -> str:
    """The absolute name of the tool to run (given by --tool, else the
    default), checked to be a quillfinch that takes --passes. Raises
    Refusal."""
    if given is None:
        tool = default_tool(repo)
        if tool is None:
            raise Refusal("no quillfinch found (neither build/quillfinch of this repository "
                          "nor quillfinch on PATH); give --tool PATH", EXIT_USAGE)
    elif os.sep in given:
        tool = given
    else:
        tool = shutil.which(given) or given
    tool = os.path.abspath(tool)
    if not (os.path.isfile(tool) and os.access(tool, os.X_OK)):
        raise Refusal("%s: not an executable file" % tool, EXIT_USAGE)
    try:
        version = subprocess.run([tool, "--version"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 timeout=TOOL_PROBE_SECONDS, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise Refusal("%s: cannot be run: %s" % (tool, error), EXIT_USAGE)
    found = re.fullmatch(rb"quillfinch (\d+)\.\d+\.\d+\n", version.stdout)
    if version.returncode != 0 or not found or int(found.group(1)) < MIN_TOOL_MAJOR:
        raise Refusal("%s: does not take --passes (quillfinch 2.0.0 or later is needed)" % tool,
                      EXIT_USAGE)
    return tool


def check_result_options(tool: str, request: ResultRequest) -> None:
    """Refuses (Refusal) a tool that does not take the result options the
    run asks for, before anything is emptied: the tool reads its options
    before --help, which then only shows its help screen."""
    flags = request.tool_flags() + ["%s=%s" % (option, PROBE_NAME)
                                    for kind, option, name in request.task_files()]
    if not flags:
        return
    try:
        probe = subprocess.run([tool] + flags + ["--help"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               timeout=TOOL_PROBE_SECONDS, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise Refusal("%s: cannot be run: %s" % (tool, error), EXIT_USAGE)
    if probe.returncode != 0:
        reason = probe.stderr.decode(errors="replace").strip().splitlines()
        raise Refusal("%s: does not take %s (%s)"
                      % (tool, " ".join(flag.split("=")[0] for flag in flags),
                         reason[-1] if reason else "exit code %d" % probe.returncode),
                      EXIT_USAGE)


def open_outfile(name: str, empty: bool = True) -> Tuple[int, bool]:
    """Opens OutFile for writing, locks it and, when empty, empties it as
    the tool does, refusing what the tool refuses: a FIFO or socket, a
    file another run holds. Returns (descriptor, whether it is a regular
    file). Raises Refusal."""
    try:
        # Without waiting: a FIFO with no reader is refused at once.
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_NONBLOCK | os.O_CLOEXEC,
                     OUTFILE_MODE)
    except OSError as error:
        if error.errno == errno.ENXIO:
            raise Refusal("%s: is a FIFO or socket, not a file" % name, EXIT_OUTFILE)
        raise Refusal("%s: %s" % (name, error.strerror), EXIT_OUTFILE,
                      stdout_text="Quillfinch: Can't create file %s \n" % name)
    st = os.fstat(fd)
    if stat.S_ISFIFO(st.st_mode) or stat.S_ISSOCK(st.st_mode):
        os.close(fd)
        raise Refusal("%s: is a FIFO or socket, not a file" % name, EXIT_OUTFILE)
    os.set_blocking(fd, True)
    positioned = stat.S_ISREG(st.st_mode)
    if positioned:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            raise Refusal("%s: in use by another run" % name, EXIT_OUTFILE)
        if empty:
            try:
                cut_outfile(fd, name, 0)
            except OSError as error:
                os.close(fd)
                raise Refusal("%s: %s" % (name, error.strerror), EXIT_OUTFILE)
    return fd, positioned


def cut_outfile(fd: int, name: str, size: int) -> None:
    """Cuts the regular file OutFile (descriptor fd) back to size bytes,
    when it is longer. Raises OSError."""
    if os.fstat(fd).st_size <= size:
        return
    os.ftruncate(fd, size)
    if size == 0:
        # Some file systems (ext4) start writing a file out when it is
        # closed after being cut to zero, which for an OutFile of some GB
        # holds up the end of the run; closing another descriptor of it
        # now, while it is empty, spends that at no cost.
        try:
            os.close(os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC))
        except OSError:
            pass


def scratch_parent(given: Optional[str], out_name: str, positioned: bool) -> str:
    """The folder the run's scratch folder goes in: --scratch, else
    OutFile's folder when OutFile is a file there and the folder can be
    written, else the working directory."""
    if given is not None:
        return os.path.abspath(given)
    folder = os.path.dirname(os.path.abspath(out_name))
    if positioned and os.access(folder, os.W_OK | os.X_OK):
        return folder
    return os.getcwd()
