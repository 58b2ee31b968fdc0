"""Quillfinch from Python: every distinct 48-byte block of a group of files,
and how often each occurs.

    >>> import quillfinch
    >>> summary = quillfinch.count("files.lst", "blocks.txt", threads=0)
    >>> summary.histogram          # {occurrences: distinct blocks}
    >>> summary.top[:3]            # [(occurrences, the 48 bytes), ...]

    >>> summary = quillfinch.count("files.lst", "blocks.txt", files_per_block=True)
    >>> summary.files_histogram    # {input files: distinct blocks they hold}
    >>> summary.top[0]             # FilesBlock(occurrences=..., files=..., block=b"...")

`count` runs the tool's count through its library (libquillfinch) in the
working directory of the call: OutFile gets the tool's bytes, and a swap-mode
count (tree_method "Z" or "z") makes its swap file there, as the tool does.
Nothing is printed and no log is written. A failure raises `Error`, which
carries the library's status name (such as "arena-full") and its message.

With files_per_block=True the count also counts, for every distinct block,
the input files that hold it (`quillfinch --files-per-block`): OutFile's
lines then have the files form (count TAB files TAB hex CR LF),
Summary.files_histogram gives the files spectrum, and each entry of
Summary.top is a FilesBlock (occurrences, files, block) instead of a pair
(occurrences, block); top_by="files" ranks the top blocks by files.

`read_outfile` walks a counted OutFile line by line, checking each line as
quillfinch-report does: it yields (occurrences, block) pairs for the
counted form, FilesBlock triples for the files form.

The library is found through the QUILLFINCH_LIBRARY environment variable,
then where the install put it beside this package, then on the system's
library path.
"""

from __future__ import annotations

import builtins
import ctypes
import os
from dataclasses import dataclass, field
from typing import Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from quillfinch import _library

__all__ = ["Error", "FilesBlock", "Summary", "TopEntry", "count", "read_outfile", "__version__"]

BLOCK_LENGTH = 48
PASS_COUNT = 32

_lib = _library.load()
__version__: str = _lib.qf_version().decode()


class Error(Exception):
    """A count or a reading that failed: `status` is the library's status
    name, `message` its one line, `file` the file it names (or None) and
    `errno` the system's error number (or 0)."""

    def __init__(self, status: str, message: str, file: Optional[str], errno: int) -> None:
        super().__init__(message)
        self.status = status
        self.message = message
        self.file = file
        self.errno = errno


def _raise_status(status: Optional[int]) -> None:
    """Raises the Error of a non-null qf_status, which it frees."""
    if not status:
        return
    handle = ctypes.c_void_p(status)
    try:
        code = _lib.qf_status_code(handle)
        name = _lib.qf_code_name(code).decode()
        message = _lib.qf_status_message(handle).decode(errors="replace")
        raw_file = _lib.qf_status_file(handle)
        file = raw_file.decode(errors="replace") if raw_file is not None else None
        errno = _lib.qf_status_errno(handle)
    finally:
        _lib.qf_status_free(handle)
    raise Error(name, message, file, errno)


class FilesBlock(NamedTuple):
    """A block of a count with files per block: how often it occurs
    (occurrences), how many input files hold it (files, 1 up to
    occurrences) and its 48 bytes (block). A tuple, so it unpacks as
    occurrences, files, block. (Not "count": a tuple has a method of that
    name.)"""

    occurrences: int
    files: int
    block: builtins.bytes


# An entry of Summary.top or a line of read_outfile: (occurrences, block)
# for the counted form, a FilesBlock for the files form.
TopEntry = Union[Tuple[int, builtins.bytes], FilesBlock]


@dataclass
class Summary:
    """The answers of a count that ran to its end. files_histogram maps a
    number of input files to the distinct blocks held by that many; it is
    empty for a count without files_per_block. Each entry of top is
    (occurrences, block), or a FilesBlock with files_per_block."""

    files: int
    bytes: int
    windows: int
    distinct: int
    singletons: int
    saturated: int
    lines_written: int
    lines_filtered: int
    passes: List[int]
    histogram: Dict[int, int] = field(default_factory=dict)
    top: List[TopEntry] = field(default_factory=list)
    files_histogram: Dict[int, int] = field(default_factory=dict)


_TREE_METHODS = ("Y", "y", "Z", "z")
_TOP_ORDERS = {"count": _library.QF_TOP_BY_COUNT, "files": _library.QF_TOP_BY_FILES}


def _pass_bits(passes: Optional[Union[str, Sequence[int]]]) -> int:
    """The pass bits of a pass list ("1-8,17,30-32") or of pass numbers."""
    if passes is None:
        return (1 << PASS_COUNT) - 1
    numbers: List[int] = []
    if isinstance(passes, str):
        for part in passes.split(","):
            first, _, last = part.partition("-")
            if not first.strip().isdigit() or (last and not last.strip().isdigit()):
                raise ValueError(f"passes: {passes!r} is not a list such as 1-8,17,30-32")
            low = int(first)
            high = int(last) if last else low
            numbers.extend(range(low, high + 1))
    else:
        numbers = list(passes)
    if not numbers or any(not 1 <= number <= PASS_COUNT for number in numbers):
        raise ValueError(f"passes: each pass is 1 to {PASS_COUNT}, and at least one is named")
    bits = 0
    for number in numbers:
        bits |= 1 << (number - 1)
    return bits


def count(
    in_file: Union[str, "os.PathLike[str]"],
    out_file: Union[str, "os.PathLike[str]"],
    tree_method: str = "Y",
    buffer_size: Union[str, int] = "auto",
    threads: int = 1,
    passes: Optional[Union[str, Sequence[int]]] = None,
    min_count: Optional[int] = None,
    max_count: Optional[int] = None,
    top: int = 10,
    swap_folder: Optional[Union[str, "os.PathLike[str]"]] = None,
    files_per_block: bool = False,
    min_files: Optional[int] = None,
    top_by: str = "count",
) -> Summary:
    """Counts every distinct 48-byte block of the files that in_file lists
    (one name a line) into out_file, as `quillfinch [--buffer-size=B]
    [--threads=T] [--passes=P] [--min-count=N] [--max-count=N]
    [--files-per-block] [--min-files=N] [--top-by=count|files] in_file
    out_file TREE_METHOD` does, and returns its Summary.

    tree_method: "Y" in memory with counts, "y" without, "Z"/"z" in a swap
    file. buffer_size: "auto" (the arena grows as needed) or the arena's KB.
    threads: passes at once, 0 for one per core. passes: the passes to run,
    as "1-8,17" or a sequence of numbers. top: how many of the most frequent
    blocks Summary.top keeps. swap_folder: where a swap-mode count makes its
    swap file (an existing folder), instead of the working directory.
    files_per_block: count the input files that hold each block too (needs
    tree_method "Y" or "Z"). min_files: OutFile keeps only the blocks held
    by at least this many files (needs files_per_block). top_by: "count"
    ranks Summary.top by count, "files" by files, then count (needs
    files_per_block). Settings that do not go together raise Error
    ("bad-argument").
    """
    if tree_method not in _TREE_METHODS:
        raise ValueError(f"tree_method: {tree_method!r} is not one of Y, y, Z, z")
    if top_by not in _TOP_ORDERS:
        raise ValueError(f"top_by: {top_by!r} is 'count' or 'files'")
    if buffer_size == "auto":
        buffer_kb = 0
    elif isinstance(buffer_size, int) and not isinstance(buffer_size, bool):
        buffer_kb = buffer_size
    else:
        raise ValueError(f"buffer_size: {buffer_size!r} is 'auto' or a number of KB")
    bits = _pass_bits(passes)
    handle = _lib.qf_count_create(os.fsencode(in_file), os.fsencode(out_file))
    if not handle:
        raise MemoryError("quillfinch: no memory for a count")
    counted = ctypes.c_void_p(handle)
    try:
        settings = [
            (_library.QF_TREE_METHOD, ord(tree_method)),
            (_library.QF_BUFFER_SIZE_KB, buffer_kb),
            (_library.QF_THREADS, threads),
            (_library.QF_PASSES, bits),
            (_library.QF_TOP, top),
            (_library.QF_FILES_PER_BLOCK, 1 if files_per_block else 0),
            (_library.QF_TOP_BY, _TOP_ORDERS[top_by]),
        ]
        if min_count is not None:
            settings.append((_library.QF_MIN_COUNT, min_count))
        if max_count is not None:
            settings.append((_library.QF_MAX_COUNT, max_count))
        if min_files is not None:
            settings.append((_library.QF_MIN_FILES, min_files))
        for param, value in settings:
            _raise_status(_lib.qf_count_set(counted, param, value))
        if swap_folder is not None:
            _raise_status(_lib.qf_count_set_swap_folder(counted, os.fsencode(swap_folder)))
        _raise_status(_lib.qf_count_run(counted))
        return _summary_of(counted, bits, files_per_block)
    finally:
        _lib.qf_count_free(counted)


def _summary_of(counted: ctypes.c_void_p, bits: int, files_per_block: bool) -> Summary:
    def figure(which: int) -> int:
        return int(_lib.qf_count_figure(counted, which))

    histogram: Dict[int, int] = {}
    occurrences = ctypes.c_uint32()
    blocks = ctypes.c_uint64()
    for row in range(_lib.qf_count_histogram_rows(counted)):
        _lib.qf_count_histogram_row(counted, row, ctypes.byref(occurrences), ctypes.byref(blocks))
        histogram[occurrences.value] = blocks.value
    files_histogram: Dict[int, int] = {}
    for row in range(_lib.qf_count_files_histogram_rows(counted)):
        _lib.qf_count_files_histogram_row(counted, row, ctypes.byref(occurrences),
                                          ctypes.byref(blocks))
        files_histogram[occurrences.value] = blocks.value
    top: List[TopEntry] = []
    block = (ctypes.c_uint8 * BLOCK_LENGTH)()
    for rank in range(_lib.qf_count_top_blocks(counted)):
        _lib.qf_count_top_block(counted, rank, ctypes.byref(occurrences), block)
        if files_per_block:
            files = int(_lib.qf_count_top_block_files(counted, rank))
            top.append(FilesBlock(occurrences.value, files, bytes(block)))
        else:
            top.append((occurrences.value, bytes(block)))
    return Summary(
        files=figure(_library.QF_FILES),
        bytes=figure(_library.QF_BYTES),
        windows=figure(_library.QF_WINDOWS),
        distinct=figure(_library.QF_DISTINCT),
        singletons=figure(_library.QF_SINGLETONS),
        saturated=figure(_library.QF_SATURATED),
        lines_written=figure(_library.QF_LINES_WRITTEN),
        lines_filtered=figure(_library.QF_LINES_FILTERED),
        passes=[number for number in range(1, PASS_COUNT + 1) if bits >> (number - 1) & 1],
        histogram=histogram,
        top=top,
        files_histogram=files_histogram,
    )


def read_outfile(path: Union[str, "os.PathLike[str]"]) -> Iterator[TopEntry]:
    """Yields, for each line of a counted OutFile (TreeMethod Y or Z), in
    file order, (occurrences, the 48 bytes); for an OutFile of the files
    form (files_per_block, told from its first line) a FilesBlock
    (occurrences, files, block). Raises Error at the first line that is not of
    the file's form, naming its number."""
    reader = ctypes.c_void_p()
    _raise_status(_lib.qf_reader_open(os.fsencode(path), ctypes.byref(reader)))
    try:
        occurrences = ctypes.c_uint32()
        files = ctypes.c_uint32()
        block = (ctypes.c_uint8 * BLOCK_LENGTH)()
        fault = ctypes.c_void_p()
        while True:
            got = _lib.qf_reader_next_files(reader, ctypes.byref(occurrences), ctypes.byref(files),
                                            block, ctypes.byref(fault))
            if got == 0:
                return
            if got < 0:
                _raise_status(fault.value)
            if _lib.qf_reader_counts_files(reader):
                yield FilesBlock(occurrences.value, files.value, bytes(block))
            else:
                yield occurrences.value, bytes(block)
    finally:
        _lib.qf_reader_free(reader)
