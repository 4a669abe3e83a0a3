// The differential comparison must see a fault: run against readers that are the
// reference itself with one planted fault each, it passes the faithful one and fails
// every faulty one, naming the field; text over 0x7E is left out, not failed.
// Usage: node differential_check.js FILE.ksy FRAMES WORK
'use strict';
const fs = require('fs');
const path = require('path');
const { differential } = require('./differential');

const [file, frames, work] = process.argv.slice(2);
const here = __dirname;

// A stand-in for `decoder --describe`: the reference's lines, with FAULT done to them.
function reader(fault) {
  const script = path.join(work, `reader-${fault}.js`);
  fs.writeFileSync(script, `'use strict';
const { execFileSync } = require('child_process');
const file = process.argv[3];
const input = require('fs').readFileSync(0);
const out = execFileSync(process.execPath, [${JSON.stringify(path.join(here, 'reference.js'))}, file, ${JSON.stringify(work)}], { input, maxBuffer: 1 << 30 });
let lines = out.toString('utf8').split('\\n').filter((l) => l.length > 0);
const fault = ${JSON.stringify(fault)};
let done = false;
lines = lines.map((line) => {
  if (done || !line.startsWith('{"fields"')) return line;
  let parsed;
  try { parsed = JSON.parse(line); } catch (error) { return line; }  // a bare NaN
  const names = Object.keys(parsed.fields);
  const number = names.find((n) => typeof parsed.fields[n] === 'number' && Number.isInteger(parsed.fields[n]));
  if (fault === 'none') return line;
  if (fault === 'number' && number) { parsed.fields[number] += 1; done = true; }
  if (fault === 'dropped' && names.length > 0) { delete parsed.fields[names[names.length - 1]]; done = true; }
  if (fault === 'error') { done = true; return '{"error": "planted"}'; }
  if (fault === 'type' && number) { parsed.fields[number] = String(parsed.fields[number]); done = true; }
  if (fault === 'order' && names.length > 1) {
    const swapped = {}; swapped[names[1]] = parsed.fields[names[1]];
    for (const n of names) if (n !== names[1]) swapped[n] = parsed.fields[n];
    parsed.fields = swapped; done = true;
  }
  if (fault === 'twice' && names.length > 0) {
    done = true;
    return line.replace(/}}$/, ', ' + JSON.stringify(names[0]) + ': ' + JSON.stringify(parsed.fields[names[0]]) + '}}');
  }
  if (fault === 'high') {
    // text that has characters over 0x7E on one side only is not compared
    for (const n of names) if (typeof parsed.fields[n] === 'string' && !/^[0-9a-f]*$/.test(parsed.fields[n])) parsed.fields[n] += '\\u00e9';
  }
  return JSON.stringify(parsed);
});
if (fault === 'short') lines.pop();
process.stdout.write(lines.join('\\n') + '\\n');
`);
  const wrapper = path.join(work, `reader-${fault}`);
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${JSON.stringify(process.execPath)} ${JSON.stringify(script)} "$@"\n`, { mode: 0o755 });
  return wrapper;
}

(async () => {
  let failed = false;
  const table = [
    // fault, status expected, a text the report must hold
    ['none', 0, 'read alike'],
    ['number', 1, 'the reference'],
    ['dropped', 1, 'the reference has it, the decoder not'],
    ['error', 1, 'the decoder says "planted"'],
    ['type', 1, '(string)'],
    ['order', 1, 'another order'],
    ['short', 1, 'lines out of the decoder'],
    ['twice', 1, 'more than once'],
    ['high', 0, 'characters over 0x7E left out'],
  ];
  fs.mkdirSync(work, { recursive: true });
  for (const [fault, status, said] of table) {
    const result = await differential(reader(fault), file, frames, work);
    const text = [result.summary, ...result.differences].join('\n');
    if (result.status !== status || !text.includes(said)) {
      console.error(`a reader with the fault "${fault}": status ${result.status}, not ${status}, or no "${said}" in:\n${text.slice(0, 2000)}`);
      failed = true;
    }
  }
  if (failed) process.exit(1);
  console.log(`the comparison passes the faithful reader and fails ${table.filter(([, s]) => s === 1).length} planted faults`);
})();
