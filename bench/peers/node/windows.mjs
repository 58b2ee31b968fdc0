// Shared by the node peers: the command line, the list file and the cutting
// of the input into pieces of overlapping windows.
//
// A piece is a run of bytes of one file holding `windows` consecutive
// 48-byte windows: bytes [s, s + windows + 47) of the file.  Consecutive
// pieces of a file overlap by 47 bytes, so every window of the file lies in
// exactly one piece and no piece spans two files.  A file shorter than 48
// bytes gives no piece.  The engines then cut every piece into its windows,
// which keeps the whole count inside the engine.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const WINDOW = 48;
export const CAP = 9999999;
const READ_BYTES = 1 << 20;

export function usage(name) {
  return `usage: ${name} [--threads N] [--timing] InFile OutFile\n` +
    '  --threads N   engine threads; 0 = one per core (default 0)\n' +
    '  --timing      print the seconds of each step on standard error';
}

// Returns { threads, timing, inFile, outFile }; exits with code 2 on a bad
// line.  timing(step) prints the seconds since the last call with --timing,
// nothing without.
export function parseArgs(name, argv) {
  let threads = 0;
  let timed = false;
  const rest = [];
  for (let k = 0; k < argv.length; k++) {
    const a = argv[k];
    let value = null;
    if (a === '--timing') {
      timed = true;
      continue;
    } else if (a === '--threads') {
      value = argv[++k];
    } else if (a.startsWith('--threads=')) {
      value = a.slice('--threads='.length);
    } else if (a === '-h' || a === '--help') {
      console.log(usage(name));
      process.exit(0);
    } else if (a.startsWith('--')) {
      fail(name, `unknown option ${a}\n${usage(name)}`, 2);
    } else {
      rest.push(a);
      continue;
    }
    if (value === undefined || !/^[0-9]+$/.test(value)) {
      fail(name, `--threads needs a whole number\n${usage(name)}`, 2);
    }
    threads = Number(value);
  }
  if (rest.length !== 2) fail(name, usage(name), 2);
  if (threads === 0) threads = os.availableParallelism();
  let last = process.hrtime.bigint();
  const timing = (step) => {
    if (!timed) return;
    const now = process.hrtime.bigint();
    process.stderr.write(`${name}: ${step}: ${(Number(now - last) / 1e9).toFixed(3)} s\n`);
    last = now;
  };
  return { threads, timing, inFile: rest[0], outFile: rest[1] };
}

export function fail(name, message, code = 1) {
  process.stderr.write(`${name}: ${message}\n`);
  process.exit(code);
}

// Names in a list file, as Buffers (file names are bytes): LF-ended lines,
// CR bytes dropped, empty lines skipped, a final name without LF ignored.
export function readList(listPath) {
  const data = fs.readFileSync(listPath);
  const names = [];
  let start = 0;
  for (let lf = data.indexOf(0x0a); lf !== -1; lf = data.indexOf(0x0a, start)) {
    const name = Buffer.from(data.subarray(start, lf).filter((b) => b !== 0x0d));
    if (name.length) names.push(name);
    start = lf + 1;
  }
  return names;
}

// Calls onPiece(bytes, windows) for every piece of at most pieceWindows
// windows of every listed file, in list order; a piece at the end of a file
// or of a read block may hold fewer.  `bytes` is only valid during the
// call.  Files are read in blocks, so a file of any size works; a name
// listed twice is read twice.
export function forEachPiece(names, pieceWindows, onPiece) {
  const span = pieceWindows + WINDOW - 1;
  const buf = Buffer.allocUnsafe(READ_BYTES + WINDOW - 1);
  for (const name of names) {
    const fd = fs.openSync(name, 'r');
    try {
      let have = 0;  // bytes in buf not yet cut; fewer than 48 of them at a block's end
      for (;;) {
        const got = fs.readSync(fd, buf, have, READ_BYTES, null);
        if (got === 0) break;
        have += got;
        let s = 0;
        for (; s + WINDOW <= have; s += pieceWindows) {
          const end = Math.min(have, s + span);
          onPiece(buf.subarray(s, end), end - s - WINDOW + 1);
        }
        // Keep the last 47 bytes (or all, when fewer): the next window
        // starts at the first of them.
        const keepFrom = Math.max(0, have - (WINDOW - 1));
        buf.copy(buf, 0, keepFrom, have);
        have -= keepFrom;
      }
    } finally {
      fs.closeSync(fd);
    }
  }
}

// A string as an SQL literal, for paths put into a query.  DuckDB takes a
// backslash as it is, ClickHouse as the start of an escape.
export function sqlString(text, backslashEscapes) {
  const t = backslashEscapes ? text.replace(/\\/g, '\\\\') : text;
  return "'" + t.replace(/'/g, "''") + "'";
}

// A fresh folder under the system temporary folder (TMPDIR), removed by
// the returned function.
export function scratchDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  return { dir, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}
