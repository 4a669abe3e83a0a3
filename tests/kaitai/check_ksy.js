// Compiles the Kaitai Struct description with the Kaitai Struct compiler, reads every
// test frame with it and checks every :field against the values the decoder gives
// programs for the same frame (program_values' JSON).
// Usage: node check_ksy.js KSY VALUES_JSON WORK
'use strict';
const fs = require('fs');
const path = require('path');
const yaml = require('js-yaml');
const compiler = require('kaitai-struct-compiler');
const KaitaiStream = require('kaitai-struct/KaitaiStream');

const [ksyFile, valuesFile, work] = process.argv.slice(2);
const described = yaml.load(fs.readFileSync(ksyFile, 'utf8'));
const frames = JSON.parse(fs.readFileSync(valuesFile, 'utf8'));

// The JavaScript target names fields in lowerCamelCase: status_bit_24 -> statusBit24.
const camel = (name) => name.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());

function fieldList(description) {
  const fields = new Map();
  for (const line of String(description.doc).split('\n')) {
    const found = /^:field ([a-z0-9_]+): ([a-z0-9_.]+)$/.exec(line.trim());
    if (found) fields.set(found[1], found[2]);
  }
  return fields;
}

function resolve(parsed, dotted) {
  let at = parsed;
  for (const part of dotted.split('.')) {
    if (at === undefined || at === null) return undefined;
    at = at[camel(part)];
  }
  return at;
}

// "2038-01-19T03:14:08Z" for POSIX seconds, as the decoder writes times for programs.
const iso = (seconds) => new Date(seconds * 1000).toISOString().replace('.000Z', 'Z');

function callsign(bytes, at) {
  return String.fromCharCode(...bytes.subarray(at, at + 6).map((b) => b >> 1));
}

// The differences between what the description reads and what the decoder says.
async function differences(description, tag) {
  const sources = await compiler.compile('javascript', description, null, false);
  const names = Object.keys(sources);
  if (names.length !== 1) return [`${tag}: the compiler gave ${names.length} files`];
  const file = path.join(work, `${tag}-${names[0]}`);
  fs.writeFileSync(file, sources[names[0]]);
  delete require.cache[require.resolve(file)];
  const loaded = require(file);
  const Type = loaded.Qx7t || loaded;
  const fields = fieldList(description);
  const found = [];

  const blockFields = [...fields].filter(([, dotted]) => dotted.includes('.ax25_info.'));
  const decoderNames = Object.keys(frames[0].values);
  const listed = blockFields.map(([name]) => name);
  if (JSON.stringify(listed) !== JSON.stringify(decoderNames)) {
    found.push(`${tag}: the :field list names ${listed.join(' ')}; the decoder ${decoderNames.join(' ')}`);
  }
  for (const [name, dotted] of blockFields) {
    if (dotted !== `ax25_frame.payload.ax25_info.${name}`) found.push(`${tag}: ${name} is read from ${dotted}`);
  }

  for (const { frame, values } of frames) {
    const bytes = Uint8Array.from(Buffer.from(frame, 'hex'));
    let parsed;
    try {
      parsed = new Type(new KaitaiStream(bytes.buffer));
    } catch (error) {
      found.push(`${tag}: ${frame}: ${error}`);
      continue;
    }
    const header = {
      dest_callsign: callsign(bytes, 0),
      dest_ssid: (bytes[6] & 0x1f) >> 1,
      src_callsign: callsign(bytes, 7),
      src_ssid: (bytes[13] & 0x1f) >> 1,
      ctl: bytes[14],
      pid: bytes[15],
    };
    for (const [name, expected] of Object.entries(header)) {
      const got = resolve(parsed, fields.get(name) || '');
      if (got !== expected) found.push(`${tag}: ${frame}: ${name} is ${got}, not ${expected}`);
    }
    for (const [name, expected] of Object.entries(values)) {
      const dotted = fields.get(name);
      if (!dotted) continue;  // said above
      let got = resolve(parsed, dotted);
      if (typeof expected === 'string') got = typeof got === 'number' ? iso(got) : got;
      // Exact: millivolts / 1000 and the decoder's shortest decimal are the same double.
      if (got !== expected) found.push(`${tag}: ${frame.slice(48, 60)}...: ${name} is ${got}, the decoder says ${expected}`);
    }
  }
  return found;
}

// The check itself must see a fault: the one signed current read as unsigned.
function withUnsignedCurrent(description) {
  const copy = structuredClone(description);
  const field = copy.types.telemetry_block.seq.find((entry) => entry.id === 'current_4');
  field.type = 'u2';
  return copy;
}

(async () => {
  const found = await differences(described, 'ksy');
  for (const line of found) console.error(line);
  const planted = await differences(withUnsignedCurrent(described), 'planted');
  if (!planted.some((line) => line.includes('current_4'))) {
    console.error('a description reading current_4 unsigned passed the check');
    found.push('planted');
  }
  if (found.length > 0) process.exit(1);
  console.log(`${frames.length} frames, ${Object.keys(frames[0].values).length} values each: as the decoder reads them`);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
