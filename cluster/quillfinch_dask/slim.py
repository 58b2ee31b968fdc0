"""Keeps pandas out of the runner's processes.

Dask reports the versions of a few packages when a worker or a client
joins the scheduler, importing each for that; pandas takes longer to
import than a worker takes to start, and nothing the runner does uses it
(numpy, the other one of them, Dask imports for itself). Marking it absent
in sys.modules, as Python's import system provides, makes that import fail
at once, and Dask reports it as not installed (it compares its versions
between the machines of a cluster by the report alone). Importing this
module does it: the submitting process imports it first, and a local
worker process has it from the server it is forked from or imports it as
it starts, by way of the runner's main module.
"""

import sys

UNUSED_PACKAGES = ("pandas",)


def keep_out_unused() -> None:
    """Marks the unused packages absent, unless one is loaded already."""
    for name in UNUSED_PACKAGES:
        sys.modules.setdefault(name, None)  # type: ignore[arg-type]


keep_out_unused()
