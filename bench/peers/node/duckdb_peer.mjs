#!/usr/bin/env node
// duckdb_peer: count every distinct 48-byte window of a group of files with
// DuckDB (the @duckdb/node-api package), in memory.
//
// Usage: node duckdb_peer.mjs [--threads N] [--timing] InFile OutFile
//
// InFile names the input files (LF-ended names, CR dropped, empty lines
// skipped, a final name without LF ignored).  OutFile gets one line per
// distinct window, in no particular order: the count as "d,ddd,ddd" (capped
// at 9,999,999), TAB, the window as 96 upper-case hex characters, CR LF.
// --threads sets DuckDB's `threads` (0, the default: one per core).
//
// The script only cuts the files into pieces of 256 overlapping windows
// (see windows.mjs) and appends them to tables pieces0 .. pieces{T-1}
// (p BLOB, n = windows in the piece), T = the thread count, one piece to
// each in turn; one statement does the rest:
//
//   COPY (SELECT count, hex(w)
//         FROM (SELECT p[i+1 : i+48] AS w
//               FROM (pieces0 UNION ALL pieces1 ...), range(256) WHERE i < n)
//         GROUP BY w) TO OutFile
//
// The windows are grouped as 48-byte BLOBs and turned into hex text only
// once each, on the way out.  DuckDB spreads the scan of one table over its
// threads by row groups of 122,880 rows, and the pieces of 8 MB are a
// fraction of one row group: from one table, one or two threads would cut
// all the windows and feed them to the grouping.  The branches of a UNION ALL run on threads of
// their own, so T tables keep all T threads busy on any input size (on 8 MB
// of text with 15 threads, about half the wall time of one table).  Spilled
// data goes to a temporary folder under TMPDIR, removed at the end.

import path from 'node:path';
import { DuckDBInstance } from '@duckdb/node-api';
import {
  CAP, WINDOW, fail, forEachPiece, parseArgs, readList, scratchDir, sqlString,
} from './windows.mjs';

const NAME = 'duckdb_peer';
const PIECE_WINDOWS = 256;

async function main() {
  const { threads, timing, inFile, outFile } = parseArgs(NAME, process.argv.slice(2));
  const names = readList(inFile);
  const scratch = scratchDir('duckdb_peer_');
  try {
    const instance = await DuckDBInstance.create(':memory:', {
      threads: String(threads),
      preserve_insertion_order: 'false',
      temp_directory: path.join(scratch.dir, 'spill'),
    });
    const con = await instance.connect();
    const appenders = [];
    for (let k = 0; k < threads; k++) {
      await con.run(`CREATE TABLE pieces${k} (p BLOB, n SMALLINT)`);
      appenders.push(await con.createAppender(`pieces${k}`));
    }
    let next = 0;
    forEachPiece(names, PIECE_WINDOWS, (bytes, n) => {
      const appender = appenders[next];
      next = next + 1 === threads ? 0 : next + 1;
      appender.appendBlob(bytes);
      appender.appendSmallInt(n);
      appender.endRow();
    });
    for (const appender of appenders) appender.closeSync();
    timing('pieces appended');

    const pieces = appenders.map((_, k) => `SELECT p, n FROM pieces${k}`).join(' UNION ALL ');
    await con.run(`COPY (
        SELECT substr(d, 1, 1) || ',' || substr(d, 2, 3) || ',' || substr(d, 5, 3) AS count, hex(w) AS h
        FROM (SELECT printf('%07d', least(count(*), ${CAP})) AS d, w
              FROM (SELECT p[o.i + 1 : o.i + ${WINDOW}] AS w
                    FROM (${pieces}) AS pieces, range(${PIECE_WINDOWS}) AS o(i)
                    WHERE o.i < pieces.n)
              GROUP BY w)
      ) TO ${sqlString(path.resolve(outFile), false)}
      (FORMAT csv, HEADER false, DELIMITER '\t', QUOTE '', ESCAPE '', NEW_LINE '\r\n',
       COMPRESSION 'none')`);
    timing('grouped and written');
    con.closeSync();
    instance.closeSync();
  } finally {
    scratch.remove();
  }
}

main().catch((e) => fail(NAME, e.message));
