"""The engine peers that run on node (DuckDB and ClickHouse's chDB), as the
benchmark scripts start them.

`sh bench/setup.sh` installs their packages into bench/peers/node.  Each
peer is run as  node PEER.mjs --threads N InFile OutFile  (N = 0: one
thread per core) and writes the counted line format of quillfinch Y.
"""

import os
import shutil
import subprocess

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
NODE_DIR = os.path.join(BENCH_DIR, "peers", "node")

# engine -> (script, package it loads, title)
ENGINES = {
    "duckdb": ("duckdb_peer.mjs", "@duckdb/node-api", "DuckDB GROUP BY"),
    "chdb": ("chdb_peer.mjs", "chdb", "ClickHouse (chDB) GROUP BY"),
}


def why_unavailable(engine):
    """None when the engine's peer can run here, else the reason."""
    node = shutil.which("node")
    if not node:
        return "node is not installed"
    _, package, _ = ENGINES[engine]
    if not os.path.isdir(os.path.join(NODE_DIR, "node_modules", *package.split("/"))):
        return "package %s not installed (run sh bench/setup.sh)" % package
    probe = subprocess.run([node, "--input-type=module", "-e", "await import(%r)" % package],
                           cwd=NODE_DIR, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        lines = probe.stderr.decode("utf-8", "replace").strip().splitlines()
        return "package %s does not load: %s" % (package, lines[-1] if lines else "exit %d" % probe.returncode)
    return None


def argv(engine, threads, list_path, out_path):
    script, _, _ = ENGINES[engine]
    return [shutil.which("node") or "node", os.path.join(NODE_DIR, script),
            "--threads", str(threads), list_path, out_path]


def threads_name(threads):
    """'1', '4', ... or 'all' for 0."""
    return "all" if threads == 0 else str(threads)


def parse_thread_list(text):
    """'1,4,0' -> [1, 4, 0]; raises ValueError on anything else."""
    values = []
    for part in text.split(","):
        part = part.strip()
        if not part.isdigit():
            raise ValueError("bad thread count %r (whole numbers, 0 = all cores)" % part)
        if int(part) not in values:
            values.append(int(part))
    if not values:
        raise ValueError("empty thread list")
    return values
