"""Finding and describing libquillfinch: the C interface's functions with
their argument and result types, and the values of its enumerations (those
of quillfinch/quillfinch.h)."""

from __future__ import annotations

import ctypes
import ctypes.util
import importlib
import os
from typing import List, Optional

# qf_param
QF_TREE_METHOD = 0
QF_BUFFER_SIZE_KB = 1
QF_THREADS = 2
QF_PASSES = 3
QF_MIN_COUNT = 4
QF_MAX_COUNT = 5
QF_TOP = 6
QF_FILES_PER_BLOCK = 7
QF_MIN_FILES = 8
QF_TOP_BY = 9
# the values of QF_TOP_BY
QF_TOP_BY_COUNT = 0
QF_TOP_BY_FILES = 1
# qf_figure
QF_FILES = 0
QF_BYTES = 1
QF_WINDOWS = 2
QF_DISTINCT = 3
QF_SINGLETONS = 4
QF_SATURATED = 5
QF_LINES_WRITTEN = 6
QF_LINES_FILTERED = 7

LIBRARY_NAME = "libquillfinch.so.2"


def _candidates() -> List[str]:
    names: List[str] = []
    chosen = os.environ.get("QUILLFINCH_LIBRARY")
    if chosen:
        names.append(chosen)
    try:
        location = importlib.import_module("quillfinch._location")  # written by the install
        relative = str(getattr(location, "LIBRARY"))
        names.append(os.path.normpath(os.path.join(os.path.dirname(__file__), relative)))
    except ImportError:
        pass
    found: Optional[str] = ctypes.util.find_library("quillfinch")
    names.append(found if found else LIBRARY_NAME)
    return names


def load() -> ctypes.CDLL:
    """The library, with every function's types declared."""
    errors: List[str] = []
    for name in _candidates():
        try:
            lib = ctypes.CDLL(name)
            break
        except OSError as error:
            errors.append(str(error))
    else:
        raise ImportError("quillfinch: libquillfinch cannot be loaded: " + "; ".join(errors))
    p, c_int, u32, u64, i64, size = (ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32,
                                     ctypes.c_uint64, ctypes.c_int64, ctypes.c_size_t)
    p_u32, p_u64 = ctypes.POINTER(u32), ctypes.POINTER(u64)
    block = ctypes.POINTER(ctypes.c_uint8)
    declarations = {
        "qf_version": ([], ctypes.c_char_p),
        "qf_code_name": ([c_int], ctypes.c_char_p),
        "qf_status_code": ([p], c_int),
        "qf_status_file": ([p], ctypes.c_char_p),
        "qf_status_errno": ([p], c_int),
        "qf_status_message": ([p], ctypes.c_char_p),
        "qf_status_free": ([p], None),
        "qf_count_create": ([ctypes.c_char_p, ctypes.c_char_p], p),
        "qf_count_free": ([p], None),
        "qf_count_set": ([p, c_int, i64], p),
        "qf_count_set_swap_folder": ([p, ctypes.c_char_p], p),
        "qf_count_run": ([p], p),
        "qf_count_figure": ([p, c_int], u64),
        "qf_count_histogram_rows": ([p], size),
        "qf_count_histogram_row": ([p, size, p_u32, p_u64], None),
        "qf_count_top_blocks": ([p], size),
        "qf_count_top_block": ([p, size, p_u32, block], None),
        "qf_count_top_block_files": ([p, size], u32),
        "qf_count_files_histogram_rows": ([p], size),
        "qf_count_files_histogram_row": ([p, size, p_u32, p_u64], None),
        "qf_reader_open": ([ctypes.c_char_p, ctypes.POINTER(p)], p),
        "qf_reader_next": ([p, p_u32, block, ctypes.POINTER(p)], c_int),
        "qf_reader_next_files": ([p, p_u32, p_u32, block, ctypes.POINTER(p)], c_int),
        "qf_reader_counts_files": ([p], c_int),
        "qf_reader_free": ([p], None),
    }
    for function, (arguments, result) in declarations.items():
        entry = getattr(lib, function)
        entry.argtypes = arguments
        entry.restype = result
    return lib
