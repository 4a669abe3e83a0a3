// Reads the same frames with `decoder --describe FILE.ksy` and with the reference (the
// Kaitai Struct compiler's JavaScript) and compares them line by line: the same
// fields in the same order, the same values (integers exactly, floats exactly unless
// both are NaN, text and hex bytes exactly), or an error on both sides (the texts may
// differ). Text holding characters over 0x7E is left out of the comparison and
// counted: each runtime decodes such bytes its own way; so are integers past 32 bits
// from instances whose expression has a bitwise operator, which JavaScript's cut.
// Prints a summary; status 1 on any difference, naming the frame and the field;
// status 2 when either reader cannot load the description.
// Usage: node differential.js DECODER FILE.ksy FRAMES [--work DIR] [--quiet]
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { load, bytesOfHex } = require('./reference_lib');

// JSON with the numbers' own text kept (integers past 2^53 stay exact) and the bare
// NaN, Infinity and -Infinity that a reader may write for such floats.
function parseLine(text) {
  let at = 0;
  const fail = (why) => {
    throw new Error(`${why} at ${at} of ${text.slice(0, 80)}`);
  };
  const space = () => {
    while (at < text.length && ' \t\r\n'.includes(text[at])) at += 1;
  };
  const value = () => {
    space();
    const c = text[at];
    if (c === '{') {
      at += 1;
      const entries = [];
      space();
      if (text[at] === '}') {
        at += 1;
        return { kind: 'object', entries };
      }
      for (;;) {
        space();
        const key = value();
        if (key.kind !== 'string') fail('a key that is not text');
        space();
        if (text[at] !== ':') fail('no colon');
        at += 1;
        entries.push([key.value, value()]);
        space();
        if (text[at] === ',') at += 1;
        else if (text[at] === '}') {
          at += 1;
          return { kind: 'object', entries };
        } else fail('no comma');
      }
    }
    if (c === '[') {
      at += 1;
      const items = [];
      space();
      if (text[at] === ']') {
        at += 1;
        return { kind: 'array', items };
      }
      for (;;) {
        items.push(value());
        space();
        if (text[at] === ',') at += 1;
        else if (text[at] === ']') {
          at += 1;
          return { kind: 'array', items };
        } else fail('no comma');
      }
    }
    if (c === '"') {
      const m = /^"(?:[^"\\]|\\.)*"/.exec(text.slice(at));
      if (!m) fail('an unended string');
      at += m[0].length;
      return { kind: 'string', value: JSON.parse(m[0]) };
    }
    for (const [word, made] of [
      ['true', { kind: 'boolean', value: true }],
      ['false', { kind: 'boolean', value: false }],
      ['null', { kind: 'null' }],
      ['NaN', { kind: 'number', raw: 'NaN', value: NaN }],
      ['Infinity', { kind: 'number', raw: 'Infinity', value: Infinity }],
      ['-Infinity', { kind: 'number', raw: '-Infinity', value: -Infinity }],
    ]) {
      if (text.startsWith(word, at)) {
        at += word.length;
        return made;
      }
    }
    const m = /^-?\d+(\.\d+)?([eE][-+]?\d+)?/.exec(text.slice(at));
    if (!m) fail('not JSON');
    at += m[0].length;
    return { kind: 'number', raw: m[0], value: Number(m[0]) };
  };
  const found = value();
  space();
  if (at !== text.length) fail('more after the value');
  return found;
}

const integral = (raw) => /^-?\d+$/.test(raw);
const SAFE = BigInt(Number.MAX_SAFE_INTEGER);

// Why two values differ, or null; `skipped` counts text the comparison leaves out.
function differ(ours, theirs, counts) {
  if (ours.kind === 'string' && theirs.kind === 'string') {
    if (/[^\x00-\x7e]/.test(ours.value) || /[^\x00-\x7e]/.test(theirs.value)) {
      counts.skipped += 1;
      return null;
    }
    return ours.value === theirs.value ? null : `${JSON.stringify(ours.value)}, the reference ${JSON.stringify(theirs.value)}`;
  }
  // JSON has no NaN: a null for a NaN or an infinity is the same value
  const nonFinite = (v) => v.kind === 'number' && !Number.isFinite(v.value);
  if ((ours.kind === 'null' && nonFinite(theirs)) || (theirs.kind === 'null' && nonFinite(ours))) return null;
  if (ours.kind !== theirs.kind) return `${show(ours)} (${ours.kind}), the reference ${show(theirs)} (${theirs.kind})`;
  switch (ours.kind) {
    case 'number': {
      if (integral(ours.raw) && integral(theirs.raw)) {
        const a = BigInt(ours.raw);
        const b = BigInt(theirs.raw);
        if (a === b) return null;
        // the JavaScript runtime reads u8 and s8 as doubles: past 2^53 only as exact as those
        const big = (n) => n > SAFE || n < -SAFE;
        if ((big(a) || big(b)) && Number(ours.raw) === Number(theirs.raw)) {
          counts.wide += 1;
          return null;
        }
        return `${ours.raw}, the reference ${theirs.raw}`;
      }
      if (Number.isNaN(ours.value) && Number.isNaN(theirs.value)) return null;
      return ours.value === theirs.value ? null : `${ours.raw}, the reference ${theirs.raw}`;
    }
    case 'boolean':
      return ours.value === theirs.value ? null : `${ours.value}, the reference ${theirs.value}`;
    case 'null':
      return null;
    case 'array': {
      if (ours.items.length !== theirs.items.length) {
        return `${ours.items.length} elements, the reference ${theirs.items.length}`;
      }
      for (let i = 0; i < ours.items.length; i += 1) {
        const why = differ(ours.items[i], theirs.items[i], counts);
        if (why) return `[${i}]: ${why}`;
      }
      return null;
    }
    default:
      return `${show(ours)}, the reference ${show(theirs)}`;
  }
}

function show(v) {
  if (v.kind === 'number') return v.raw;
  if (v.kind === 'string' || v.kind === 'boolean') return JSON.stringify(v.value);
  return v.kind;
}

// The differences between one frame's two lines.
function compareLines(ours, theirs, counts, wide32 = new Set()) {
  const found = [];
  let a;
  let b;
  try {
    a = parseLine(ours);
  } catch (error) {
    return [`the decoder's line is not JSON: ${error.message}`];
  }
  b = parseLine(theirs);
  const get = (line, key) => (line.kind === 'object' ? (line.entries.find(([k]) => k === key) || [])[1] : undefined);
  const aError = get(a, 'error');
  const bError = get(b, 'error');
  const aFields = get(a, 'fields');
  if (aError && bError) {
    counts.errors += 1;
    return found;
  }
  if (aError) return [`the decoder says ${JSON.stringify(aError.value)}, the reference reads it`];
  if (bError) return [`the decoder reads it, the reference says ${JSON.stringify(bError.value)}`];
  if (!aFields || aFields.kind !== 'object') return ['the decoder\'s line has neither "fields" nor "error"'];
  const bFields = get(b, 'fields');
  const ourNames = aFields.entries.map(([k]) => k);
  const theirNames = bFields.entries.map(([k]) => k);
  for (const name of ourNames) if (!theirNames.includes(name)) found.push(`${name}: the decoder has it, the reference not`);
  for (const name of theirNames) if (!ourNames.includes(name)) found.push(`${name}: the reference has it, the decoder not`);
  const common = ourNames.filter((name) => theirNames.includes(name));
  const theirOrder = theirNames.filter((name) => ourNames.includes(name));
  if (common.join(',') !== theirOrder.join(',')) found.push(`the fields come in another order: ${common.join(' ')}`);
  // A name the :field list gives twice is said once (the reference's lines show how).
  const twice = ourNames.filter((name, i) => ourNames.indexOf(name) !== i);
  for (const name of new Set(twice)) found.push(`${name}: the decoder says it more than once`);
  for (const [name, value] of aFields.entries) {
    const other = get(bFields, name);
    if (!other) continue;
    counts.values += 1;
    // JavaScript's bitwise operators work on 32 bits (and shift by the count modulo
    // 32): a value such an expression makes past 32 bits the reference cannot say.
    if (wide32.has(name) && value.kind === 'number' && integral(value.raw) && other.kind === 'number') {
      const n = BigInt(value.raw);
      if (n < -(1n << 31n) || n >= 1n << 31n) {
        counts.bitwise += 1;
        continue;
      }
    }
    const why = differ(value, other, counts);
    if (why) found.push(`${name}: ${why}`);
  }
  if (found.length === 0) counts.readings += 1;
  return found;
}

function frameLines(file) {
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line.length > 0 && !line.startsWith('#'));
}

// Runs the comparison; returns {status, summary, differences}.
async function differential(decoder, file, framesFile, work) {
  const frames = frameLines(framesFile);
  const name = path.basename(file);
  let reference;
  try {
    reference = await load(file, work);
  } catch (error) {
    return { status: 2, summary: `${name}: the reference cannot compile it: ${(error && error.message) || error}`, differences: [] };
  }
  const run = spawnSync(decoder, ['--describe', file], {
    input: `${frames.join('\n')}\n`,
    maxBuffer: 1 << 30,
    encoding: 'utf8',
    env: { ...process.env, LC_ALL: 'C.UTF-8' },
  });
  if (run.error) return { status: 2, summary: `${name}: ${decoder}: ${run.error.message}`, differences: [] };
  if (run.status !== 0) {
    const why = String(run.stderr).trim().split('\n')[0];
    return { status: 2, summary: `${name}: the decoder does not load it (status ${run.status}): ${why}`, differences: [] };
  }
  const ours = run.stdout.split('\n');
  if (ours[ours.length - 1] === '') ours.pop();
  const counts = { readings: 0, errors: 0, values: 0, skipped: 0, wide: 0, bitwise: 0 };
  const wide32 = new Set(reference.fields.filter((field) => field.bitwise).map((field) => field.name));
  const differences = [];
  if (ours.length !== frames.length) differences.push(`${frames.length} frames in, ${ours.length} lines out of the decoder`);
  frames.forEach((frame, i) => {
    if (i >= ours.length) return;
    const bytes = bytesOfHex(frame);
    const theirs = bytes === null ? JSON.stringify({ error: 'not a hex line' }) : reference.line(bytes);
    for (const why of compareLines(ours[i], theirs, counts, wide32)) {
      differences.push(`frame ${i + 1} (${frame.length > 40 ? `${frame.slice(0, 40)}...` : frame}): ${why}`);
    }
  });
  const summary =
    `${name}: ${frames.length} frames, ${counts.readings} read alike (${counts.values} values), ` +
    `${counts.errors} refused by both, ${differences.length} differences` +
    (counts.skipped > 0 ? `; ${counts.skipped} texts with characters over 0x7E left out` : '') +
    (counts.wide > 0 ? `; ${counts.wide} integers past 2^53 compared as doubles` : '') +
    (counts.bitwise > 0 ? `; ${counts.bitwise} values of bitwise expressions past 32 bits left out` : '');
  return { status: differences.length > 0 ? 1 : 0, summary, differences };
}

module.exports = { differential, parseLine, compareLines };

if (require.main === module) {
  const args = process.argv.slice(2);
  const quiet = args.includes('--quiet');
  const workAt = args.indexOf('--work');
  const work = workAt >= 0 ? args[workAt + 1] : undefined;
  const [decoder, file, frames] = args.filter((arg, i) => !arg.startsWith('--') && (workAt < 0 || i !== workAt + 1));
  if (!decoder || !file || !frames) {
    console.error('usage: node differential.js DECODER FILE.ksy FRAMES [--work DIR] [--quiet]');
    process.exit(2);
  }
  differential(decoder, file, frames, work).then(({ status, summary, differences }) => {
    const shown = quiet ? differences.slice(0, 5) : differences.slice(0, 50);
    for (const line of shown) console.error(line);
    if (differences.length > shown.length) console.error(`... and ${differences.length - shown.length} more`);
    console.log(summary);
    process.exit(status);
  });
}
