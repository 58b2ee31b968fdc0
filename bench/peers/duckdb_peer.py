#!/usr/bin/env python3
"""Count every distinct 48-byte window of a group of files with DuckDB.

Usage: duckdb_peer.py InFile OutFile

Optional peer: it needs the duckdb Python module or a duckdb command on
PATH, and exits with code 3 when neither is there (the runner checks first
and skips it).  Python writes every window as one line of 96 upper-case hex
characters to a temporary file; DuckDB reads that file and does the
GROUP BY; Python writes the result in the counted line format: the count as
"d,ddd,ddd" (capped at 9,999,999), a TAB, the hex, CR LF.

InFile is read as the other peers read it: LF-ended names, CR dropped,
empty lines skipped, a final name without LF ignored.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

WINDOW = 48
CAP = 9999999


def read_list(path):
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")[:-1]
    return [l.replace(b"\r", b"") for l in lines if l.replace(b"\r", b"")]


def emit_windows(names, path):
    with open(path, "wb") as out:
        for name in names:
            with open(name, "rb") as f:
                h = f.read().hex().upper().encode()
            count = len(h) // 2 - WINDOW + 1
            step = 1 << 16
            for start in range(0, max(count, 0), step):
                stop = min(start + step, count)
                out.write(b"\n".join(h[2 * i:2 * i + 2 * WINDOW] for i in range(start, stop)) + b"\n")


def query(hex_path):
    path = hex_path.replace("'", "''")
    return ("SELECT count(*) AS c, w FROM read_csv('%s', columns={'w': 'VARCHAR'}, "
            "header=false, delim='\t', quote='', escape='', auto_detect=false) GROUP BY w"
            % path)


def format_line(count, hexw):
    d = "%07d" % min(int(count), CAP)
    return "%s,%s,%s\t%s\r\n" % (d[0], d[1:4], d[4:7], hexw)


def run_module(hex_path, out):
    import duckdb

    con = duckdb.connect()
    cur = con.execute(query(hex_path))
    while True:
        rows = cur.fetchmany(65536)
        if not rows:
            break
        out.write("".join(format_line(c, w) for c, w in rows))


def run_cli(exe, hex_path, out):
    proc = subprocess.Popen([exe, "-list", "-noheader", "-separator", "|", "-c", query(hex_path)],
                            stdout=subprocess.PIPE, text=True)
    for line in proc.stdout:
        c, w = line.rstrip("\n").split("|")
        out.write(format_line(c, w))
    if proc.wait() != 0:
        sys.exit("duckdb_peer: duckdb exited with %d" % proc.returncode)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("infile", help="list file naming the input files")
    ap.add_argument("outfile", help="output file to write")
    args = ap.parse_args()

    try:
        import duckdb  # noqa: F401  (optional dependency)
        have_module = True
    except ImportError:
        have_module = False
    exe = shutil.which("duckdb")
    if not have_module and not exe:
        print("duckdb_peer: duckdb is not installed", file=sys.stderr)
        sys.exit(3)

    tmp = tempfile.mkdtemp(prefix="duckdb_peer_")
    try:
        hex_path = os.path.join(tmp, "windows.txt")
        emit_windows(read_list(args.infile), hex_path)
        with open(args.outfile, "w", encoding="ascii", newline="") as out:
            if have_module:
                run_module(hex_path, out)
            else:
                run_cli(exe, hex_path, out)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
