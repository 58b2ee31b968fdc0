#!/usr/bin/env node
// chdb_peer: count every distinct 48-byte window of a group of files with
// ClickHouse's engine in process (the chdb package; its libchdb comes in
// the package of the platform, @chdb/lib-linux-x64-gnu on x86-64 Linux).
//
// Usage: node chdb_peer.mjs [--threads N] [--timing] InFile OutFile
//
// InFile names the input files (LF-ended names, CR dropped, empty lines
// skipped, a final name without LF ignored).  OutFile gets one line per
// distinct window, in no particular order: the count as "d,ddd,ddd" (capped
// at 9,999,999), TAB, the window as 96 upper-case hex characters, CR LF.
// --threads sets ClickHouse's max_threads (0, the default: one per core).
//
// The script only cuts the files into pieces of 1,024 overlapping windows
// (see windows.mjs) and writes them to a RowBinary staging file (p String,
// n UInt16) in a temporary folder under TMPDIR; ClickHouse reads it in
// blocks of 64 pieces, cuts every piece into its windows with ARRAY JOIN and
// substring (a String is bytes to ClickHouse), groups them and writes
// OutFile itself.  The staging file, the session folder and anything the
// engine spills are removed at the end.

import fs from 'node:fs';
import path from 'node:path';
import { Session } from 'chdb';
import { CAP, forEachPiece, fail, parseArgs, readList, scratchDir, sqlString } from './windows.mjs';

const NAME = 'chdb_peer';
const FLUSH_BYTES = 1 << 22;
const PIECE_WINDOWS = 1024;

// Writes the pieces as RowBinary rows: LEB128 length, the bytes, then n as
// a little-endian UInt16.
function stagePieces(names, stagePath) {
  const fd = fs.openSync(stagePath, 'w');
  const buf = Buffer.allocUnsafe(FLUSH_BYTES + 2048);
  let used = 0;
  const flush = () => {
    let done = 0;
    while (done < used) done += fs.writeSync(fd, buf, done, used - done);
    used = 0;
  };
  try {
    forEachPiece(names, PIECE_WINDOWS, (bytes, n) => {
      if (used + bytes.length + 8 > buf.length) flush();
      let len = bytes.length;
      while (len >= 0x80) {
        buf[used++] = (len & 0x7f) | 0x80;
        len >>>= 7;
      }
      buf[used++] = len;
      used += bytes.copy(buf, used);
      buf.writeUInt16LE(n, used);
      used += 2;
    });
    flush();
  } finally {
    fs.closeSync(fd);
  }
}

function main() {
  const { threads, timing, inFile, outFile } = parseArgs(NAME, process.argv.slice(2));
  const names = readList(inFile);
  const scratch = scratchDir('chdb_peer_');
  let session = null;
  try {
    const stage = path.join(scratch.dir, 'pieces.bin');
    stagePieces(names, stage);
    timing('pieces staged');
    session = new Session(path.join(scratch.dir, 'session'));
    const s = (t) => sqlString(t, true);
    session.query(`
      SELECT concat(substring(d, 1, 1), ',', substring(d, 2, 3), ',', substring(d, 5, 3)), hex(w)
      FROM (SELECT leftPad(toString(least(count(), ${CAP})), 7, '0') AS d, w
            FROM (SELECT substring(p, i + 1, 48) AS w
                  FROM file(${s(stage)}, 'RowBinary', 'p String, n UInt16')
                  ARRAY JOIN range(n) AS i)
            GROUP BY w)
      INTO OUTFILE ${s(path.resolve(outFile))} TRUNCATE COMPRESSION 'none'
      FORMAT TabSeparatedRaw
      SETTINGS max_threads = ${threads}, max_block_size = 64,
               output_format_tsv_crlf_end_of_line = 1`, 'TabSeparated');
    timing('grouped and written');
  } finally {
    if (session) session.close();
    scratch.remove();
  }
}

try {
  main();
} catch (e) {
  fail(NAME, e.message);
}
