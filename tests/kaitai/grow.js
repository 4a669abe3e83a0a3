// Grows frames toward a description's depth. Random frames stop at the first check
// (an AX.25 callsign, a switch on a type byte); this mutates frames and keeps each one
// that makes the reference read somewhere new: a type or field not reached before, a
// switch case not taken before, a :field present for the first time. The values the
// description compares against (strings, numbers, contents, enum values, read back
// through its ror/rol/xor processes) are what it sets bytes to, besides bit flips,
// random bytes, length changes and splices.
//
// Deterministic for a seed (no clock is read) and bounded: ROUNDS mutations, frames of
// at most MAX bytes. Writes the kept frames, then as many mutants of them that the
// reference reads or refuses (errors are compared too), one hex line each.
//
// Usage: node grow.js FILE.ksy OUT [--seed N] [--rounds N] [--max N] [--extra N]
//                     [--from FRAMES] [--work DIR]
'use strict';
const fs = require('fs');
const path = require('path');
const { load, bytesOfHex, readYaml, hex } = require('./reference_lib');

function options(argv) {
  const found = { seed: 1, rounds: 20000, max: 512, extra: 150, from: null, work: null };
  const [file, out, ...rest] = argv;
  for (let i = 0; i < rest.length; i += 2) {
    const key = rest[i].replace(/^--/, '');
    if (!(key in found) || rest[i + 1] === undefined) throw new Error(`unknown option ${rest[i]}`);
    found[key] = ['from', 'work'].includes(key) ? rest[i + 1] : Number(rest[i + 1]);
  }
  if (!file || !out) throw new Error('usage: node grow.js FILE.ksy OUT [--seed N] [--rounds N] [--max N]');
  return { file, out, ...found };
}

// mulberry32: small, seedable, the same on every node.
function generator(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { below: (n) => Math.floor(next() * n), chance: (p) => next() < p };
}

// The description and the ones it imports, from its folder.
function descriptions(file) {
  const found = [];
  const seen = new Set();
  const visit = (at) => {
    if (seen.has(at) || !fs.existsSync(at)) return;
    seen.add(at);
    const yaml = readYaml(at);
    found.push(yaml);
    const imports = (yaml && yaml.meta && yaml.meta.imports) || [];
    for (const name of imports) visit(path.join(path.dirname(at), `${name}.ksy`));
  };
  visit(path.resolve(file));
  return found;
}

function integerBytes(value) {
  const found = [];
  const n = BigInt(value);
  if (n < 0n) {
    if (n >= -128n) found.push([Number(n & 0xffn)]);
    if (n >= -32768n) {
      const u = Number(n & 0xffffn);
      found.push([u & 0xff, u >> 8], [u >> 8, u & 0xff]);
    }
    return found;
  }
  for (const size of [1, 2, 4, 8]) {
    if (n >= 1n << BigInt(8 * size)) continue;
    const le = [];
    for (let i = 0; i < size; i += 1) le.push(Number((n >> BigInt(8 * i)) & 0xffn));
    found.push(le);
    if (size > 1) found.push([...le].reverse());
  }
  return found;
}

function literalIntegers(text) {
  const found = [];
  for (const m of String(text).matchAll(/(?<![A-Za-z_0-9.])-?(0x[0-9a-fA-F_]+|0b[01_]+|0o[0-7_]+|[0-9][0-9_]*)(?![A-Za-z_0-9.])/g)) {
    const digits = m[1].replace(/_/g, '');
    try {
      const value = BigInt(digits.startsWith('0o') ? `0o${digits.slice(2)}` : digits);
      found.push(m[0].startsWith('-') ? -value : value);
    } catch (error) {
      // not a number after all
    }
  }
  return found;
}

const literalStrings = (text) =>
  [...String(text).matchAll(/"((?:[^"\\]|\\.)*)"|'([^']*)'/g)].map((m) => (m[1] !== undefined ? m[1] : m[2]));

// Byte strings the description compares against, as the frame must hold them.
function dictionary(file, max) {
  const raw = [];
  const rotations = new Set();
  const strings = [];
  const integers = [];
  const visit = (node, key) => {
    if (Array.isArray(node)) {
      if (key === 'contents') raw.push(node.flatMap((part) => (typeof part === 'string' ? [...Buffer.from(part)] : [part])));
      else node.forEach((item) => visit(item, key));
      return;
    }
    if (node && typeof node === 'object') {
      for (const [name, value] of Object.entries(node)) {
        if (key === 'cases') {
          strings.push(...literalStrings(name));
          integers.push(...literalIntegers(name));
        }
        if (key === 'enums' && value && typeof value === 'object') {
          for (const number of Object.keys(value)) integers.push(...literalIntegers(number));
          continue;
        }
        visit(value, name);
      }
      return;
    }
    if (typeof node === 'number' && Number.isInteger(node)) integers.push(BigInt(node));
    if (typeof node !== 'string') return;
    if (key === 'contents') raw.push([...Buffer.from(node)]);
    if (key === 'process') {
      const m = /^(ror|rol|xor)\((.+)\)$/.exec(node.trim());
      if (m) rotations.add(`${m[1]}:${m[2]}`);
      return;
    }
    if (['id', 'doc', 'encoding', 'type', 'doc-ref', 'title', 'license'].includes(key)) return;
    strings.push(...literalStrings(node));
    integers.push(...literalIntegers(node));
  };
  for (const yaml of descriptions(file)) visit(yaml, '');
  const entries = [...raw];
  for (const text of strings) {
    const bytes = [...Buffer.from(text, 'latin1')];
    if (bytes.length === 0 || bytes.length > 64) continue;
    entries.push(bytes);
    for (const rotation of rotations) {
      const [kind, argument] = rotation.split(':');
      const n = Number(argument);
      if (kind === 'ror' && Number.isInteger(n)) entries.push(bytes.map((b) => ((b << (n % 8)) | (b >> (8 - (n % 8)))) & 0xff));
      else if (kind === 'rol' && Number.isInteger(n)) entries.push(bytes.map((b) => ((b >> (n % 8)) | (b << (8 - (n % 8)))) & 0xff));
      else if (kind === 'xor' && Number.isInteger(n)) entries.push(bytes.map((b) => b ^ n));
    }
  }
  for (const value of integers) entries.push(...integerBytes(value));
  const unique = new Map();
  for (const entry of entries) if (entry.length > 0) unique.set(entry.join(','), Uint8Array.from(entry));
  const lengths = [...new Set(integers.filter((n) => n > 0n && n <= BigInt(max)).map(Number))].sort((a, b) => a - b);
  return { words: [...unique.values()], lengths };
}

function mutate(entry, corpus, words, lengths, rng, max) {
  let bytes = Array.from(entry.bytes);
  const starts = entry.starts;
  if (entry.wanted && rng.chance(0.5)) {
    // what the check that stopped this frame compared against, where it read
    const [at, word] = entry.wanted[rng.below(entry.wanted.length)];
    while (bytes.length < at + word.length) bytes.push(0);
    for (let i = 0; i < word.length; i += 1) bytes[at + i] = word[i];
    return Uint8Array.from(bytes.slice(0, max));
  }
  const steps = 1 + rng.below(4);
  for (let s = 0; s < steps; s += 1) {
    const at = bytes.length > 0 ? rng.below(bytes.length) : 0;
    switch (rng.below(12)) {
      case 0:
        if (bytes.length > 0) bytes[at] ^= 1 << rng.below(8);
        break;
      case 1:
        if (bytes.length > 0) bytes[at] = rng.below(256);
        break;
      case 2:
        if (bytes.length > 0) bytes[at] = [0, 1, 0x7f, 0x80, 0xff, 0x40, 0x20][rng.below(7)];
        break;
      case 3:
      case 4: {
        // a compared value set over the bytes: at the start, at an AX.25 address, anywhere
        const word = words.length > 0 ? words[rng.below(words.length)] : Uint8Array.of(rng.below(256));
        const last = starts.length > 0 ? starts[starts.length - 1 - rng.below(rng.chance(0.5) ? Math.min(4, starts.length) : starts.length)] : at;
        const where = [0, 7, 14, 16, at, last, last, last][rng.below(8)];
        while (bytes.length < where + word.length) bytes.push(0);
        for (let i = 0; i < word.length; i += 1) bytes[where + i] = word[i];
        break;
      }
      case 5: {
        const word = words.length > 0 ? words[rng.below(words.length)] : Uint8Array.of(rng.below(256));
        bytes.splice(at, 0, ...word);
        break;
      }
      case 6: {
        const count = 1 + rng.below(16);
        bytes.splice(at, 0, ...Array.from({ length: count }, () => rng.below(256)));
        break;
      }
      case 7:
        bytes.splice(at, 1 + rng.below(8));
        break;
      case 8:
        bytes = bytes.slice(0, rng.below(bytes.length + 1));
        break;
      case 9: {
        const count = 1 + rng.below(64);
        const fill = rng.chance(0.5);
        for (let i = 0; i < count; i += 1) bytes.push(fill ? 0 : rng.below(256));
        break;
      }
      case 10: {
        // a length the description compares against (_io.size, a size field's value)
        if (lengths.length === 0) break;
        const length = lengths[rng.below(lengths.length)];
        while (bytes.length < length) bytes.push(rng.below(256));
        bytes.length = length;
        break;
      }
      default: {
        const other = corpus[rng.below(corpus.length)].bytes;
        bytes = bytes.slice(0, at).concat(Array.from(other.subarray(rng.below(other.length + 1))));
      }
    }
  }
  if (bytes.length > max) bytes.length = max;
  if (bytes.length === 0) bytes.push(rng.below(256));
  return Uint8Array.from(bytes);
}

// [position, bytes] to try for a check's expected value: at the last reads' starts.
function wantedBytes(wanted, starts) {
  if (wanted === undefined || starts.length === 0) return null;
  let words = [];
  if (wanted instanceof Uint8Array || Array.isArray(wanted)) words = [Array.from(wanted)];
  else if (typeof wanted === 'number' && Number.isInteger(wanted)) words = integerBytes(wanted);
  else if (typeof wanted === 'boolean') words = [[wanted ? 1 : 0]];
  else if (typeof wanted === 'string') words = [[...Buffer.from(wanted, 'latin1')]];
  const found = [];
  for (const at of starts.slice(-3)) for (const word of words) found.push([at, word]);
  return found.length > 0 ? found : null;
}

async function main() {
  const o = options(process.argv.slice(2));
  const reference = await load(o.file, o.work);
  const rng = generator(o.seed);
  const { words, lengths } = dictionary(o.file, o.max);

  const firsts = [];
  if (o.from) {
    for (const line of fs.readFileSync(o.from, 'utf8').split('\n')) {
      const bytes = line.startsWith('#') ? null : bytesOfHex(line);
      if (bytes && bytes.length > 0) firsts.push(bytes.subarray(0, o.max));
    }
  }
  for (const size of [16, 64, 256]) firsts.push(new Uint8Array(Math.min(size, o.max)));
  for (const size of [32, 128, 255]) firsts.push(Uint8Array.from({ length: Math.min(size, o.max) }, () => rng.below(256)));

  const covered = new Set();
  const corpus = [];
  let deepest = -1;
  const seen = new Set();
  const consider = (bytes) => {
    const key = hex(bytes);
    if (seen.has(key)) return false;
    seen.add(key);
    const { reached, error, starts, wanted } = reference.reach(bytes);
    let fresh = false;
    // an error further in than any so far: the frame got past one more check
    const failedAt = error !== undefined && starts.length > 0 ? starts[starts.length - 1] : -1;
    if (failedAt > deepest) {
      deepest = failedAt;
      fresh = true;
    }
    for (const note of reached) {
      if (!covered.has(note)) {
        covered.add(note);
        fresh = true;
      }
    }
    if (fresh) corpus.push({ bytes, starts, wanted: wantedBytes(wanted, starts), readable: error === undefined });
    return fresh;
  };
  firsts.forEach(consider);
  if (corpus.length === 0) corpus.push({ bytes: firsts[0], starts: [] });
  for (let round = 0; round < o.rounds; round += 1) {
    consider(mutate(corpus[rng.below(corpus.length)], corpus, words, lengths, rng, o.max));
  }

  // Near misses of the kept frames: a byte changed, or a mutant.
  const lines = corpus.map((entry) => hex(entry.bytes));
  const written = new Set(lines);
  const readable = corpus.filter((entry) => entry.readable && entry.bytes.length > 0);
  for (let i = 0; lines.length < corpus.length + o.extra && i < o.extra * 4; i += 1) {
    const frame = corpus[rng.below(corpus.length)];
    // half of them one byte off a frame that reads, which mostly still reads: values compared
    let mutant;
    if (readable.length > 0 && rng.chance(0.5)) {
      mutant = Uint8Array.from(readable[rng.below(readable.length)].bytes);
      mutant[rng.below(mutant.length)] = rng.below(256);
    } else {
      mutant = mutate(frame, corpus, words, lengths, rng, o.max);
    }
    const line = hex(mutant);
    if (!written.has(line)) {
      written.add(line);
      lines.push(line);
    }
  }
  fs.writeFileSync(o.out, `${lines.join('\n')}\n`);
  const fields = [...covered].filter((note) => note.startsWith(':')).length;
  console.log(`${path.basename(o.file)}: ${corpus.length} frames kept of ${o.rounds} rounds, ` +
    `${covered.size} places reached, ${fields} of ${reference.fields.length} :fields present in some frame; ` +
    `${lines.length} frames written`);
}

main().catch((error) => {
  console.error(String((error && error.message) || error));
  process.exit(2);
});
