#!/usr/bin/python3
"""The cluster runner's command: runs the 32 passes of one quillfinch run as
tasks on a Dask cluster (the package quillfinch_dask beside this file does
the work; see its __init__.py and the README).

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

The package is found beside this file, wherever it is run from and by
whatever link; a worker process that is spawned rather than forked imports
this file again as __mp_main__, which then only keeps the unused packages
out.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from quillfinch_dask import slim  # noqa: E402,F401  (before anything imports Dask)

if __name__ == "__main__":
    from quillfinch_dask import leave, main
    leave(main(sys.argv[1:], __file__))
