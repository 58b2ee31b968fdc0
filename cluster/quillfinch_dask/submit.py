"""A run of the cluster runner from its command line to its exit code:
the command line read, the run prepared on the submitting side (the tool,
the list, OutFile, the scratch folder), Dask imported, and the Run of run.py
carried out; then the process ends without the interpreter's slow
teardown of what Dask left loaded.

Exit codes: 0 when every pass is done; the tool's own exit code when a pass
fails (OutFile then holds the passes before it); 1 when OutFile or a result
file cannot be created or written, and for what the tool itself refuses of
its files options (with the tool's message); 2 for a usage error or a list the
workers cannot be given; 3 when the cluster cannot run a task (the
scheduler cannot be reached or was lost, no worker joined, no worker passed
the probe, a task's worker was lost too often, the tool cannot be started
on any worker that passed) or a task's result files cannot be read;
128 + the signal number when interrupted.

OutFile is opened and locked before the cluster is asked for, but emptied
(and the result files of an earlier run removed) only once the cluster
has passed the checks of preflight.py, by the Run's begin.
"""

import importlib
import os
import shutil
import sys
import tempfile
import time
from types import ModuleType
from typing import Dict, List, Optional, Sequence

from . import slim   # before Dask is imported
from .assembly import Assembly
from .command_line import USAGE, UsageError, parse_command_line
from .common import (EXIT_USAGE, EXIT_WRITE, LOG_NAME, Refusal, ToolRefusal, complain,
                     pass_groups, refuse_run)
from .preflight import quiet_dask, quiet_environment
from .prepare import (check_result_options, empty_outfile, open_outfile, resolve_tool,
                      scratch_parent, worker_list)
from .results import ResultMerge, clashing_file, clashing_tool_file, remove_result_file
from .run import Run

LIST_NAME = "list"              # the tasks' list in the scratch folder
EXIT_NO_LIST = 1                # the tool's exit code when the list cannot be opened
PACKAGE = __name__.rpartition(".")[0]


def start_forkserver() -> bool:
    """Local workers are forked from a server process that has imported
    Dask once, started before this process imports Dask, so that both
    imports run at the same time. False when it cannot start.

    The server imports slim first when it can find the package (its path
    is the interpreter's own, the working directory and PYTHONPATH, as
    for python3 -m quillfinch_dask); a worker forked from it also imports
    the main module again, which for the script imports slim, but not the
    __main__ module of a package."""
    import multiprocessing
    import multiprocessing.forkserver
    try:
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["__main__", slim.__name__, "distributed"])
        multiprocessing.forkserver.ensure_running()
        return True
    except (ValueError, OSError):
        return False


def import_dask(forkserver: bool) -> ModuleType:
    """Dask distributed, imported, its workers forked from the server when
    it runs, the package's modules sent to the workers by value (the
    workers need no copy of them). Raises Refusal when Dask cannot be imported."""
    try:
        # Imported by name: neither has type information for the check.
        cloudpickle = importlib.import_module("cloudpickle")
        import dask
        import distributed
    except ImportError as error:
        raise Refusal("Dask distributed cannot be imported by %s (%s); install Debian's "
                      "python3-distributed" % (sys.executable, error), EXIT_USAGE)
    # Each module by its name, as Dask looks them up.
    for name, module in list(sys.modules.items()):
        if module is not None and (name == PACKAGE or name.startswith(PACKAGE + ".")):
            cloudpickle.register_pickle_by_value(module)
    if forkserver:
        dask.config.set({"distributed.worker.multiprocessing-method": "forkserver"})
    return distributed


def main(argv: Sequence[str], anchor: str) -> int:
    """The run of the command line argv (after the program name); its exit
    code. anchor is the path the runner was started by, two levels below
    the repository whose build/quillfinch is the default tool."""
    try:
        options = parse_command_line(argv)
    except UsageError as error:
        complain(str(error))
        sys.stderr.write(USAGE)
        return EXIT_USAGE
    except Refusal as refusal:
        return refuse_run(refusal)
    started = time.monotonic()
    in_name, out_name = options.positional[0], options.positional[1]
    arguments = options.positional[2:]
    request = options.results
    repo = os.path.dirname(os.path.dirname(os.path.abspath(anchor)))
    try:
        others = [("OutFile", out_name), ("InFile", in_name), ("the log", LOG_NAME)]
        clash = clashing_file(request, others)
        if clash is not None:
            raise Refusal(clash, EXIT_USAGE)
        clash = clashing_tool_file(request, others)
        if clash is not None:
            raise ToolRefusal(clash)
        tool = resolve_tool(options.tool, repo)
        check_result_options(tool, request)
        quiet_environment(options.debug)
        forkserver = options.local_workers is not None and start_forkserver()
        distributed = import_dask(forkserver)
        quiet_dask(options.debug)
        list_data: Optional[bytes] = None
        list_error: Optional[OSError] = None
        in_stat: Optional[os.stat_result] = None
        try:
            with open(in_name, "rb") as f:
                list_data = f.read()
            in_stat = os.stat(in_name)
        except OSError as error:
            list_data, list_error, in_stat = None, error, None
        task_list = b""
        shown: Dict[bytes, bytes] = {}
        if list_data is not None:
            task_list, shown = worker_list(list_data, os.fsencode(os.getcwd()))
        out_fd, positioned = open_outfile(out_name, empty=False)
    except Refusal as refusal:
        return refuse_run(refusal)
    begun: List[bool] = []

    def begin() -> None:
        """Empties OutFile and removes the result files of an earlier run,
        once; raises Refusal when one of them cannot be."""
        if begun:
            return
        begun.append(True)
        if positioned:
            empty_outfile(out_fd, out_name)
        try:
            for name in request.files().values():
                remove_result_file(name)   # of an earlier run, as OutFile is emptied
        except OSError as error:
            raise Refusal("%s: %s" % (error.filename, error.strerror), EXIT_WRITE)
    try:
        if in_stat is not None and os.path.samestat(in_stat, os.fstat(out_fd)):
            task_list, shown = b"", {}  # the tool, too, finds the list emptied
        if list_error is not None:
            try:
                begin()   # the tool, too, empties OutFile before it opens the list
            except Refusal as refusal:
                return refuse_run(refusal)
            sys.stdout.write("Quillfinch: Can't open file %s \n" % in_name)
            complain("%s: %s" % (in_name, list_error.strerror))
            return EXIT_NO_LIST
        scratch = tempfile.mkdtemp(prefix=".quillfinch-dask-",
                                   dir=scratch_parent(options.scratch, out_name, positioned))
        try:
            list_path = os.path.join(scratch, LIST_NAME)
            with open(list_path, "wb") as list_file:
                list_file.write(task_list)
            shown[os.fsencode(list_path)] = os.fsencode(in_name)
            groups = pass_groups(options.tasks)
            merge = ResultMerge(request) if request.files() else None
            assembly = Assembly(out_fd, positioned, os.path.join(os.getcwd(), LOG_NAME),
                                scratch, groups, merge)
            run = Run(distributed, options, tool, list_path, arguments, scratch, shown,
                      assembly, groups, started,
                      begin=begin)
            return run.run()
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    finally:
        os.close(out_fd)


def leave(exit_code: int) -> None:
    """Ends the process without the interpreter's slow teardown of what Dask
    left loaded; everything the run opened is closed by now."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except OSError:
            pass
    multiprocessing = sys.modules.get("multiprocessing")
    if multiprocessing is not None:
        for child in multiprocessing.active_children():
            child.kill()   # a worker process that did not end with its cluster
    os._exit(exit_code)
