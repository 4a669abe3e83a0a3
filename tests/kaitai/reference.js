// The reference reading: a description compiled by the Kaitai Struct compiler and read
// by its JavaScript runtime, in `decoder --describe`'s line format. Reads hex frames
// from standard input, one a line, and writes one JSON line a frame:
// {"fields": {NAME: VALUE, ...}} in the :field order, or {"error": "why"}.
// Status 2 when the description cannot be compiled.
// Usage: node reference.js FILE.ksy [WORK]
'use strict';
const fs = require('fs');
const readline = require('readline');
const { load, bytesOfHex } = require('./reference_lib');

(async () => {
  const [file, work] = process.argv.slice(2);
  if (!file) {
    console.error('usage: node reference.js FILE.ksy [WORK]');
    process.exit(2);
  }
  let reference;
  try {
    reference = await load(file, work);
  } catch (error) {
    console.error(`${file}: ${(error && error.message) || error}`);
    process.exit(2);
  }
  const out = [];
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of lines) {
    const bytes = bytesOfHex(line);
    out.push(bytes === null ? JSON.stringify({ error: 'not a hex line' }) : reference.line(bytes));
    if (out.length >= 1024) fs.writeSync(1, `${out.splice(0).join('\n')}\n`);
  }
  if (out.length > 0) fs.writeSync(1, `${out.join('\n')}\n`);
})();
