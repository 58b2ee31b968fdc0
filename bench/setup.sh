#!/bin/sh
# Installs the node peers of the benchmark (DuckDB, and ClickHouse's chDB
# when its package installs on this machine) into bench/peers/node/node_modules
# and checks that each engine starts.  Needs node and npm (Debian: apt-get
# install nodejs npm).  Run again at any time; it installs only what is
# missing or changed.
#
# Usage: sh bench/setup.sh
set -eu

here=$(cd "$(dirname "$0")" && pwd)
peers="$here/peers/node"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    echo "setup.sh: node and npm are needed (apt-get install nodejs npm)" >&2
    exit 1
fi

# No lock file: package.json pins both engines to exact versions (chdb in
# turn pins the package of its library).
npm install --prefix "$peers" --no-package-lock --no-audit --no-fund --loglevel=error

cd "$peers"
node --input-type=module -e "
import { DuckDBInstance } from '@duckdb/node-api';
const db = await DuckDBInstance.create(':memory:');
const r = await (await db.connect()).runAndReadAll('SELECT version()');
console.log('duckdb peer ready: DuckDB ' + r.getRows()[0][0]);
"
# chdb is optional: when its package did not install or its library does
# not load, say why and go on; run_bench.py then skips that peer.
if why=$(node --input-type=module -e "
import { query } from 'chdb';
console.log('chdb peer ready: ClickHouse ' + query('SELECT version()', 'TabSeparated').trim());
" 2>&1); then
    echo "$why"
else
    echo "chdb peer not available here; run_bench.py skips it. node said:"
    printf '%s\n' "$why" | tail -n 3 | sed 's/^/    /'
fi
