"""The cluster runner: the 32 passes of one quillfinch run as tasks on a
Dask cluster, by passes (the default, pass-split) or as a map-reduce that
reads the input once (--map-reduce; mapreduce.py).

    quillfinch_dask.py [--scheduler ADDRESS | --local-workers N]
                       [--tasks K | --map-reduce [--map-tasks=N] [--reduce-tasks=N]
                                    [--output-parts=DIR]]
                       [--tool PATH] [--scratch DIR] [--clean] [--buffer-size=KB|auto]
                       [--connect-timeout=SECONDS] [--wait-workers=SECONDS] [--debug]
                       [--summary=FILE] [--histogram=FILE] [--top=N --top-file=FILE]
                       [--min-count=N] [--max-count=N]
                       [--files-per-block [--min-files=N] [--files-histogram=FILE]
                        [--top-by=count|files]]
                       InFile OutFile [BufferSize] [SortMethod] [TreeMethod]

The passes are split into K groups of consecutive passes; each group is one
task that runs the tool with --passes on a worker, in a working folder of
its own (its own Quillfinch.LOG and swap file), and writes its part of
OutFile into a scratch folder under a temporary name, renamed once complete,
so that a task run twice (after its worker died) only writes the same bytes
again. As the tasks end, their parts are appended to OutFile and their log
reports to Quillfinch.LOG of the submitting directory, in pass order, so
that both hold what one run of the tool over all passes leaves.

The result options go to every task: --summary, --histogram,
--files-histogram and --top with --top-file with file names in the task's
working folder, --min-count, --max-count, --min-files, --top-by and
--files-per-block as they are, so that each part of OutFile is filtered
(and, with --files-per-block, holds the files of each block) as one run's
OutFile is. What the tool refuses of its files options the runner refuses
before anything is touched, with the tool's message and exit code. A task that ends well hands back the bytes of its result
files with its log, and the submitter merges them as the tasks come in, in
pass order. Each merged file is written in the tool's layout only once the
whole run has succeeded, under a temporary name in its folder renamed into
place; result files of an earlier run under the same names are removed
when OutFile is emptied, so a run that fails or is interrupted leaves none.

The list and every file it names are recorded before the first task, and
every task states them before and after its tool runs; a file found
changed ends the run as the tool ends it ("File NAME changed during the
run", exit code 1), OutFile holding the whole parts before. The scratch
folder is named after the run's identity and removed when the run ends by
itself; after a runner killed outright, the same run started again takes
up what it left and runs only the missing tasks. Scratch folders of other
runs beside it are named on standard error, and removed with --clean. A
task stops when its run's lease in the scratch folder ends.

Before OutFile is emptied or taken up, and before the scratch folder's
lease starts, the cluster is checked (preflight): the scheduler reached
within --connect-timeout, a worker joined within --wait-workers, and a
probe on each worker; the tasks run on the workers that passed it only. A
check that fails leaves OutFile, the log and a scratch folder an earlier
run left as they were.

Every machine must see the same file system (the tool, the inputs, the
scratch folder): the runner hands the workers absolute paths, relative
names of the list made absolute against the submitting directory.

The modules, in the order a run uses them:
    command_line  the runner's options (argparse) and the tool's arguments
    prepare       the tool, the list for the workers, OutFile, the scratch folder
    preflight     the scheduler address, the connection, the first worker, the
                  probe on every worker, a task's fault told from its data's, and
                  Dask's console kept quiet
    submit        main: a command line to its exit code
    run           the cluster session, the tasks submitted and waited for, the report
    mapreduce     --map-reduce: the maps, then the reduces, a failing pass run alone
    shards        the shards of the list and the units of the reduce tasks
    identity      the record of the run's files and the check of the tasks' reports
    scratch       the scratch folder: its name, lock, lease, records and journal
    resume        what a rerun takes up from an earlier run's scratch folder
    task          Job, run_task on a worker, TaskOutcome
    assembly      OutFile and the log put together from the parts, in pass order
    results       the result options and the merge of the tasks' result files
    formats       the layouts of the result files
    common        constants, pass names, exit codes, the console lines
    slim          pandas kept out of the runner's processes

Run it as cluster/quillfinch_dask.py (which imports this package from
beside itself) or as python3 -m quillfinch_dask with cluster/ on the path.
"""

from .submit import leave, main

__all__ = ["leave", "main"]
