// Frames a second that the Kaitai Struct compiler's JavaScript reads, under node on one
// core, for a description and a file of frames (one hex line each): every frame parsed
// and every :field got, as a program reading the values would. The figure to set
// beside the description reader's own benchmark on the same frames. Only the frames
// the description reads are timed.
// Needs the pinned compiler and runtime on NODE_PATH (tests/kaitai/npm_setup.sh).
// Usage: node bench/kaitai_reference.js FILE.ksy FRAMES [COUNT]
'use strict';
const fs = require('fs');
const path = require('path');
const os = require('os');
const { load, walk, bytesOfHex } = require('../tests/kaitai/reference_lib');

(async () => {
  const [file, framesFile, countText] = process.argv.slice(2);
  if (!file || !framesFile) {
    console.error('usage: node bench/kaitai_reference.js FILE.ksy FRAMES [COUNT]');
    process.exit(2);
  }
  const count = Number(countText || 300000);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kaitai-bench-'));
  const reference = await load(file, work);
  const frames = fs
    .readFileSync(framesFile, 'utf8')
    .split('\n')
    .filter((line) => line.trim().length > 0 && !line.startsWith('#'))
    .map(bytesOfHex)
    .filter((bytes) => bytes !== null)
    .map((bytes) => bytes.buffer);
  const { Type } = reference;
  const KaitaiStream = require('kaitai-struct/KaitaiStream');
  // Frames the description reads: a refused frame costs an exception, which is not
  // what a station's reading costs. The refused ones are counted.
  const all = frames.length;
  frames.splice(0, frames.length, ...frames.filter((buffer) => {
    try {
      new Type(new KaitaiStream(buffer)); // eslint-disable-line no-new
      return true;
    } catch (error) {
      return false;
    }
  }));
  if (frames.length === 0) throw new Error(`no frame of ${framesFile} reads`);
  const fields = reference.fields.filter((field) => field.steps);
  let present = 0;
  let refused = 0;
  const run = (n) => {
    for (let i = 0; i < n; i += 1) {
      let parsed;
      try {
        parsed = new Type(new KaitaiStream(frames[i % frames.length]));
      } catch (error) {
        refused += 1;
        continue;
      }
      for (const field of fields) if (walk(parsed, field.steps) !== undefined) present += 1;
    }
  };
  run(Math.min(count, 20000)); // warm the JIT
  present = 0;
  refused = 0;
  const start = process.hrtime.bigint();
  run(count);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  fs.rmSync(work, { recursive: true, force: true });
  console.log(`${path.basename(file)}: ${count} frames (${frames.length} distinct of ${all}, the others refused) in ` +
    `${seconds.toFixed(2)} s, ${Math.round(count / seconds)} frames/s, ${present} values got (node ${process.version})`);
})().catch((error) => {
  console.error(String((error && error.message) || error));
  process.exit(2);
});
