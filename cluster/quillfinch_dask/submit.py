"""A run of the cluster runner from its command line to its exit code:
the command line read, the run prepared on the submitting side (the tool,
the list, OutFile, the scratch folder), Dask imported, and the Run of run.py
carried out; then the process ends without the interpreter's slow
teardown of what Dask left loaded.

In the order a run takes them, after the command line:
    1. the tool, the result options, Dask imported, the list read, OutFile
       opened and locked but left as it is;
    2. the files of the run recorded (identity.py), and the scratch folder
       found or made under the name the run's identity gives (scratch.py),
       locked, with the tasks' list in it;
    3. the cluster checked (preflight.py, by the Run's session): the
       scheduler reached, a worker joined, the probe on every worker;
    4. begin: OutFile emptied, or taken up with the log from what an
       earlier run of the same identity left (resume.py); the result files
       of an earlier run removed; the scratch folders other runs left
       beside it named on standard error, and removed with --clean; the
       lease started;
    5. the tasks, and the report.
A run that ends before 4 (a failed check, an interrupt) leaves OutFile,
the log, the result files and a scratch folder an earlier run left as
they were. A list that cannot be opened ends the run at 1, with OutFile
emptied as the tool empties it.

Exit codes: 0 when every pass is done; the tool's own exit code when a pass
fails (OutFile then holds the passes before it); 1 when OutFile, the
scratch folder or a result file cannot be created or written, when the
list or a file it names changed during the run (OutFile then holds the
whole parts before), and for what the tool itself refuses of its files
options (with the tool's message); 2 for a usage error (a malformed
--scheduler address among them) or a list the workers cannot be given; 3
when the cluster cannot run a task (the scheduler cannot be reached or was
lost, no worker joined, no worker passed the probe, a task's worker was
lost too often, the tool cannot be started or an input not seen on any
worker that passed) or a task's result files cannot be read; 128 + the
signal number when interrupted.
"""

import importlib
import os
import re
import sys
import time
from types import ModuleType
from typing import Dict, List, Optional, Sequence

from . import slim   # before Dask is imported
from .assembly import LEFT_PART_DIGITS, LEFT_PART_PREFIX, Assembly
from .command_line import USAGE, Options, UsageError, parse_command_line
from .common import (EXIT_USAGE, EXIT_WRITE, LOG_NAME, Refusal, ToolRefusal, complain,
                     pass_groups, refuse_run)
from .identity import InputRecord, identity_of, record_inputs
from .preflight import quiet_dask, quiet_environment
from .prepare import (check_result_options, cut_outfile, list_names, open_outfile,
                      resolve_tool, scratch_parent, worker_list)
from .results import ResultMerge, clashing_file, clashing_tool_file, remove_result_file
from .resume import TakenUp, take_up
from .mapreduce import MapReduceRun
from .run import Run
from .scratch import (PASSES, REDUCE, Lease, ScratchFolder, open_scratch, remove_stale,
                      run_identity, stale_folders)

LIST_NAME = "list"              # the tasks' list in the scratch folder
EXIT_NO_LIST = 1                # the tool's exit code when the list cannot be opened
PACKAGE = __name__.rpartition(".")[0]
LEFT_PART = re.compile(r"%s[0-9]{%d}(\.tmp)?" % (LEFT_PART_PREFIX, LEFT_PART_DIGITS))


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
        # Emptied, or taken up, once the cluster has passed its checks.
        out_fd, positioned = open_outfile(out_name, empty=False)
    except Refusal as refusal:
        return refuse_run(refusal)
    folder: Optional[ScratchFolder] = None
    earlier = False   # whether an earlier run of the same identity left the folder
    leases: List[Lease] = []
    begun: List[bool] = []
    try:
        list_is_out = in_stat is not None and os.path.samestat(in_stat, os.fstat(out_fd))
        if list_is_out:
            task_list, shown = b"", {}  # the tool, too, finds the list emptied
        resumable = positioned and list_error is None and not list_is_out
        if list_error is not None:
            # The tool, too, empties OutFile before it opens the list; no
            # task would run, and the cluster is not asked for.
            try:
                cut_outfile(out_fd, out_name, 0)
                for name in request.files().values():
                    remove_result_file(name)
            except OSError as error:
                complain("%s: %s" % (error.filename or out_name, error.strerror))
                return EXIT_WRITE
            sys.stdout.write("Quillfinch: Can't open file %s \n" % in_name)
            complain("%s: %s" % (in_name, list_error.strerror))
            return EXIT_NO_LIST
        assert list_data is not None
        groups = pass_groups(options.tasks)
        record = record_inputs(in_name, in_name, list_names(task_list), shown) \
            if not list_is_out else InputRecord()
        digest = run_identity([list_data, task_list, tool, identity_of(tool), arguments,
                               request.tool_flags() + options.task_flags(),
                               request.task_files(), [len(group) for group in groups],
                               os.path.abspath(out_name), record.fingerprint()]
                              + mode_identity(options))
        parent = scratch_parent(options.scratch, out_name, positioned)
        log_path = os.path.join(os.getcwd(), LOG_NAME)
        try:
            folder, earlier = open_scratch(parent, digest)
            list_path = os.path.join(folder.path, LIST_NAME)
            with open(list_path, "wb") as list_file:
                list_file.write(task_list)   # the same bytes where an earlier run left it
        except OSError as error:
            complain("%s: %s" % (error.filename or parent, error.strerror))
            complain("%s is left as it was" % out_name)
            return EXIT_WRITE
        scratch = folder.path
        shown[os.fsencode(list_path)] = os.fsencode(in_name)
        merge = ResultMerge(request) if request.files() else None
        parts_folder = os.path.abspath(options.output_parts) if options.output_parts else None
        assembly = Assembly(out_fd, positioned, log_path, scratch, groups, merge, parts_folder)

        def begin(count: int) -> TakenUp:
            """Once the cluster has passed its checks: OutFile emptied, or
            taken up with the log as far as an earlier run of the run's
            identity put them together, the parts of count tasks (those of
            the reduces in map-reduce, 0 when none may be taken); the
            result files of an earlier run removed; the scratch folders of
            other runs named (removed with --clean); the lease started.
            Returns what was taken up; raises Refusal when OutFile, the log
            or a result file cannot be."""
            begun.append(True)
            try:
                if not resumable:
                    cut_outfile(out_fd, out_name, 0)
                for name in request.files().values():
                    remove_result_file(name)   # of an earlier run, as OutFile is emptied
                if parts_folder is not None:
                    clear_parts_folder(parts_folder)
                taken = take_up(scratch, count, record, out_fd, out_name, positioned,
                                log_path, earlier and resumable,
                                REDUCE if options.map_reduce else PASSES,
                                whole=not options.map_reduce)
            except OSError as error:
                if resumable:
                    try:
                        cut_outfile(out_fd, out_name, 0)
                    except OSError:
                        pass
                raise Refusal("%s: %s" % (error.filename or out_name, error.strerror),
                              EXIT_WRITE) from None
            assert folder is not None
            for stale in stale_folders(parent, scratch):
                if options.clean:
                    removed = remove_stale(stale)
                    complain("%s: scratch folder of another run %s"
                             % (stale, "removed" if removed else "in use now; left"))
                else:
                    complain("%s: scratch folder of another run; left (--clean removes it)"
                             % stale)
            if taken.count() and not options.map_reduce:   # map-reduce's says more
                complain("reused %d of %d parts from an earlier run"
                         % (taken.count(), len(groups)))
            lease = Lease(scratch)
            leases.append(lease)
            lease.start()
            assembly.take_up(taken.prefix, taken.out_bytes)
            if positioned:
                assembly.keep_journal(taken.journal, taken.log_bytes)
            return taken

        if options.map_reduce:
            sizes = [entry_size(record, name) for name in list_names(task_list)]
            return MapReduceRun(distributed, options, tool, list_path, arguments, scratch,
                                shown, assembly, groups, started, record, begin=begin,
                                sizes=sizes, resume=earlier and resumable).run()
        run = Run(distributed, options, tool, list_path, arguments, scratch, shown,
                  assembly, groups, started, record, begin=begin)
        return run.run()
    finally:
        for lease in leases:
            lease.end()
        if folder is not None:
            # A folder an earlier run left is kept for a rerun when this
            # run ended before it began (a failed check, an interrupt).
            folder.release(remove=bool(begun) or not earlier)
        os.close(out_fd)


def mode_identity(options: Options) -> List[object]:
    """What the mode adds to the run's identity: nothing for pass-split, the
    mode, the task counts as given and the parts' folder for map-reduce."""
    if not options.map_reduce:
        return []
    return [["map-reduce", options.map_tasks, options.reduce_tasks,
             os.path.abspath(options.output_parts) if options.output_parts else None]]


def entry_size(record: InputRecord, name: bytes) -> int:
    """The size a list entry (as the tasks' list holds it) was recorded
    with; 0 for one that cannot be stated, which its map then reports as
    the tool does."""
    identity = record.identities.get(os.fsdecode(name.split(b"\0", 1)[0]))
    return identity[2] if identity is not None else 0


def clear_parts_folder(folder: str) -> None:
    """Makes the folder of --output-parts, or removes the parts an earlier
    run left in it (its numbered names only). Raises OSError."""
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if LEFT_PART.fullmatch(name):
            os.unlink(os.path.join(folder, name))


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
