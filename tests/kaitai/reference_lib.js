// What the Kaitai Struct compiler and its JavaScript runtime read from a description:
// the reference the decoder's own description reader is measured against.
// Shared by reference.js (the line format), grow.js (frames that reach deep) and the
// benchmark. Needs kaitai-struct-compiler, kaitai-struct and js-yaml on NODE_PATH.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const yaml = require('js-yaml');
const compiler = require('kaitai-struct-compiler');
const KaitaiStream = require('kaitai-struct/KaitaiStream');

// An included terminator that is also consumed (`include: true`, consume being the
// default) is stepped over twice by the 0.11 runtime, once as part of the bytes and
// once more as consumed, which loses the next byte; the other runtimes step over it
// once, and so does the reference.
const readBytesTerm = KaitaiStream.prototype.readBytesTerm;
KaitaiStream.prototype.readBytesTerm = function readBytesTermOnce(terminator, include, consume, eosError) {
  return readBytesTerm.call(this, terminator, include, consume && !include, eosError);
};

// The JavaScript target names fields in lowerCamelCase: status_bit_24 -> statusBit24.
// Kaitai's own names (_io, _parent, _root) keep their underscore.
// As the compiler makes them, empty words dropped: z_plus__current -> zPlusCurrent.
function camel(name) {
  if (name.startsWith('_')) return name;
  const [first, ...rest] = name.split('_');
  return first + rest.map((word) => word.charAt(0).toUpperCase() + word.slice(1)).join('');
}

// The :field NAME: PATH lines of the top doc, in order; a path is a list of
// {name, index} steps (index undefined where the step has none).
function fieldList(description) {
  const fields = [];
  for (const line of String(description.doc || '').split('\n')) {
    const found = /^:field\s+([A-Za-z0-9_]+):\s*(\S+)\s*$/.exec(line.trim());
    if (!found) continue;
    const steps = [];
    let readable = true;
    for (const part of found[2].split('.')) {
      const step = /^([A-Za-z0-9_]+)((?:\[\d+\])*)$/.exec(part);
      if (!step) {
        readable = false;
        break;
      }
      const indices = [...step[2].matchAll(/\[(\d+)\]/g)].map((m) => Number(m[1]));
      steps.push({ name: camel(step[1]), indices });
    }
    fields.push({ name: found[1], path: found[2], steps: readable ? steps : null });
  }
  return fields;
}

// The value at a path, or undefined where any step cannot be read: an instance that
// throws while it is got, an `if` that was false, an index past the end.
function walk(parsed, steps) {
  if (!steps) return undefined;
  let at = parsed;
  try {
    for (const { name, indices } of steps) {
      if (at === undefined || at === null || typeof at !== 'object') return undefined;
      at = at[name];
      for (const index of indices) {
        if (!Array.isArray(at) || index >= at.length) return undefined;
        at = at[index];
      }
    }
  } catch (error) {
    return undefined;
  }
  return at === null ? undefined : at;
}

const hex = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('hex');

// One value as JSON text: numbers as numbers (NaN and the infinities bare, as JSON
// cannot say them), bytes as lower-case hex, arrays element by element. A parsed
// object (a path that stops at a user type) has no line form: undefined, so absent.
function valueText(value) {
  if (typeof value === 'number') {
    if (Number.isNaN(value)) return 'NaN';
    if (!Number.isFinite(value)) return value > 0 ? 'Infinity' : '-Infinity';
    return JSON.stringify(value);
  }
  if (typeof value === 'bigint') return value.toString();
  if (typeof value === 'boolean' || typeof value === 'string') return JSON.stringify(value);
  if (value instanceof Uint8Array) return JSON.stringify(hex(value));
  if (Array.isArray(value)) {
    const parts = value.map(valueText);
    return parts.includes(undefined) ? undefined : `[${parts.join(', ')}]`;
  }
  return undefined;
}

function readYaml(file) {
  const text = fs.readFileSync(file, 'utf8');
  return yaml.load(text);
}

// Every type constructor of a compiled module: the top one and the nested ones, which
// the JavaScript target hangs on their parents.
function typesOf(top) {
  const found = [];
  const seen = new Set();
  const visit = (type, name) => {
    if (typeof type !== 'function' || seen.has(type) || !type.prototype || !type.prototype._read) return;
    seen.add(type);
    found.push({ type, name });
    for (const key of Object.keys(type)) visit(type[key], `${name}.${key}`);
  };
  visit(top, top.name || 'top');
  return found;
}

// Where reads start in the frame, while a frame's reach is asked: the grower sets
// compared values there. Reads from a processed copy (ror, xor) are in other buffers.
const tracking = { buffer: null, starts: [] };
let tracked = false;
function trackReads() {
  if (tracked) return;
  tracked = true;
  for (const name of Object.getOwnPropertyNames(KaitaiStream.prototype)) {
    if (!/^read[A-Z]/.test(name) || typeof KaitaiStream.prototype[name] !== 'function') continue;
    const read = KaitaiStream.prototype[name];
    KaitaiStream.prototype[name] = function readTracked(...args) {
      if (tracking.buffer !== null && this._buffer === tracking.buffer) {
        tracking.starts.push(this._byteOffset + this.pos);
        if (tracking.starts.length > 16) tracking.starts.shift();
      }
      return read.apply(this, args);
    };
  }
}

// A description compiled and loaded: reads frames, says their lines, and (for the
// frame grower) which type's fields a frame reached.
class Reference {
  constructor(Type, description, fields) {
    this.Type = Type;
    this.description = description;
    this.fields = fields;
    this.reached = null;
    for (const { type, name } of typesOf(Type)) {
      const read = type.prototype._read;
      const reference = this;
      type.prototype._read = function readNoted() {
        try {
          return read.call(this);
        } finally {
          if (reference.reached) {
            reference.reached.add(name);
            for (const key of Object.keys(this)) {
              if (!key.startsWith('_')) reference.reached.add(`${name}.${key}=${noteOf(this[key])}`);
            }
          }
        }
      };
    }
  }

  // {parsed} or {error}.
  parse(bytes) {
    try {
      const whole = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
      const buffer = whole ? bytes.buffer : bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
      return { parsed: new this.Type(new KaitaiStream(buffer)) };
    } catch (error) {
      return { error: String((error && error.message) || error) || 'unreadable', thrown: error };
    }
  }

  // [name, value] for each :field present, in order. A name the list gives more than
  // once (one path a frame kind) is said once, where it is first present, with the
  // value of the last of its paths present: as satnogs-decoders gathers its fields
  // into one dictionary.
  values(parsed) {
    const found = new Map();
    for (const field of this.fields) {
      const value = walk(parsed, field.steps);
      if (value === undefined) continue;
      const text = valueText(value);
      if (text !== undefined) found.set(field.name, text);
    }
    return [...found];
  }

  // The frame's line, as `decoder --describe` writes it.
  line(bytes) {
    const { parsed, error } = this.parse(bytes);
    if (error !== undefined) return JSON.stringify({ error });
    const parts = this.values(parsed).map(([name, text]) => `${JSON.stringify(name)}: ${text}`);
    return `{"fields": {${parts.join(', ')}}}`;
  }

  // What a frame reaches: the types read and each field with a note of its value's
  // kind (a switch's case shows as the type it read), the :fields present, the error
  // if the seq could not be read, and where the last reads started.
  reach(bytes) {
    trackReads();
    this.reached = new Set();
    const copy = Uint8Array.from(bytes);
    tracking.buffer = copy.buffer;
    tracking.starts = [];
    const { parsed, error, thrown } = this.parse(copy);
    tracking.buffer = null;
    const starts = tracking.starts;
    let present = 0;
    if (parsed) {
      for (const field of this.fields) {
        const value = walk(parsed, field.steps);
        if (value !== undefined) {
          present += 1;
          this.reached.add(`:${field.name}`);
        }
      }
    }
    const reached = this.reached;
    this.reached = null;
    // a failed `contents` or `valid` says what it wanted
    const wanted = thrown && thrown.expected !== undefined ? thrown.expected : undefined;
    return { reached, present, error, wanted, starts: [...new Set(starts)] };
  }
}

function noteOf(value) {
  if (value === null || value === undefined) return 'none';
  if (typeof value === 'boolean') return String(value);
  if (typeof value !== 'object') return typeof value;
  if (Array.isArray(value)) return `array${value.length > 0 ? `:${noteOf(value[0])}` : ''}`;
  if (value instanceof Uint8Array) return 'bytes';
  return (value.constructor && value.constructor.name) || 'object';
}

// The names of value instances whose expression has a bitwise operator.
function bitwiseInstances(descriptions) {
  const found = new Set();
  const visit = (node) => {
    if (!node || typeof node !== 'object') return;
    if (node.instances && typeof node.instances === 'object') {
      for (const [name, instance] of Object.entries(node.instances)) {
        if (instance && typeof instance.value === 'string' && /<<|>>|[&|^~]/.test(instance.value)) found.add(name);
      }
    }
    for (const value of Object.values(node)) visit(value);
  };
  descriptions.forEach(visit);
  return found;
}

// Compiles FILE (imports read from its folder) into WORK and loads it.
async function load(file, work) {
  const folder = path.dirname(path.resolve(file));
  const description = readYaml(file);
  const imported = [];
  const importer = {
    importYaml(name) {
      const yaml = readYaml(path.join(folder, `${name}.ksy`));
      imported.push(yaml);
      return Promise.resolve(yaml);
    },
  };
  const sources = await compiler.compile('javascript', description, importer, false);
  const bitwise = bitwiseInstances([description, ...imported]);
  const out = fs.mkdtempSync(path.join(work || os.tmpdir(), 'ksy-'));
  for (const [name, source] of Object.entries(sources)) {
    fs.writeFileSync(path.join(out, name), source.replace(/\bNumber\.parseInt\(/g, `require(${JSON.stringify(__filename)}).wholeInteger(`));
  }
  const id = description && description.meta && description.meta.id;
  const main = Object.keys(sources).find((name) => name.toLowerCase() === `${String(id).replace(/_/g, '')}.js`) ||
    Object.keys(sources)[0];
  const module = require(path.join(out, main));
  const exported = Object.values(module).find((value) => typeof value === 'function');
  if (!exported) throw new Error(`${main} exports no type`);
  const fields = fieldList(description);
  for (const field of fields) {
    const last = field.path.split('.').pop().replace(/\[.*$/, '');
    field.bitwise = bitwise.has(last);
  }
  return new Reference(exported, description, fields);
}

// `.to_i` and `.to_i(RADIX)`: the runtime's parseInt reads a number from the start of
// any text ("12ab" is 12, "ab" NaN); Kaitai's other runtimes refuse text that is not
// a whole number, which the reference follows: such a value cannot be read.
function wholeInteger(text, radix) {
  const digits = '0123456789abcdefghijklmnopqrstuvwxyz'.slice(0, radix);
  const body = String(text).toLowerCase().replace(/^[+-]/, '');
  if (body.length === 0 || [...body].some((c) => !digits.includes(c))) {
    throw new Error(`"${text}" is not a number in base ${radix}`);
  }
  return Number.parseInt(text, radix);
}

const bytesOfHex = (text) => {
  const clean = text.trim();
  if (clean.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(clean)) return null;
  return Uint8Array.from(Buffer.from(clean, 'hex'));
};

module.exports = { wholeInteger, load, fieldList, walk, valueText, bytesOfHex, camel, readYaml, hex };
