"""python3 -m quillfinch_dask, with the folder holding the package on the
path: the runner's command line. Imported again as __mp_main__ by a worker
process that is spawned rather than forked, which then only keeps the
unused packages out."""

import os
import sys

from quillfinch_dask import slim  # noqa: F401  (before anything imports Dask)

if __name__ == "__main__":
    from quillfinch_dask import leave, main
    leave(main(sys.argv[1:], os.path.dirname(os.path.abspath(__file__))))
