// Loads the station's page from file:// in headless Chromium and checks each described
// satellite's part as a person reads it: its name, and each newest value beside its
// name (the satellites file's, else the description's) equal to what --describe read
// in that satellite's newest readable frame, to the digits shown; no console error.
// Usage: node check_satellite_page.mjs CHROMIUM PAGE NEWEST_JSON
import { chromium } from 'playwright-core';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [executablePath, pageFile, newestFile] = process.argv.slice(2);
const newest = JSON.parse(readFileSync(newestFile, 'utf8'));
const failures = [];

const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage();
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(pathToFileURL(path.resolve(pageFile)).href, { waitUntil: 'load' });
  // Each satellite's part: the smallest element holding a heading with its name, and
  // the rows of label and value in it, as seen.
  const parts = await page.evaluate((names) => {
    const out = {};
    for (const name of names) {
      const heading = [...document.querySelectorAll('h1, h2, h3, h4, summary, caption')]
        .find((h) => h.innerText.trim().split(/\s+/).includes(name));
      if (!heading) continue;
      let part = heading.parentElement;
      while (part && !part.querySelector('tr, dt, li')) part = part.parentElement;
      if (!part) continue;
      out[name] = [...part.querySelectorAll('tr, li, dt')].map((row) => {
        const cells = row.tagName === 'DT' ? [row, row.nextElementSibling] : [...row.children];
        return cells.filter(Boolean).map((cell) => cell.innerText.trim());
      });
    }
    return out;
  }, Object.keys(newest));

  for (const [name, want] of Object.entries(newest)) {
    const rows = parts[name];
    if (!rows) {
      failures.push(`${name}: no part of its own on the page`);
      continue;
    }
    for (const [key, value] of Object.entries(want.values)) {
      const label = want.names[key] ?? key;
      const row = rows.find((cells) => cells.length > 1 && (cells[0] === label || cells[0] === key ||
        cells[0].startsWith(`${label} `) || cells[0].startsWith(`${key} `)));
      if (!row) {
        failures.push(`${name}: no row for ${label}`);
        continue;
      }
      const shown = row.slice(1).join(' ');
      if (typeof value === 'boolean') {
        const words = value ? ['true', 'on', 'yes', '1'] : ['false', 'off', 'no', '0'];
        if (!words.some((word) => shown.toLowerCase().split(/\s+/).includes(word))) {
          failures.push(`${name} ${label}: shows ${JSON.stringify(shown)}, described ${value}`);
        }
      } else if (typeof value === 'number') {
        const match = shown.match(/[-−]?\d+(?:\.(\d+))?(?:e[-+]?\d+)?/i);
        const digits = match && match[1] ? match[1].length : 0;
        const number = match ? Number(match[0].replace('−', '-')) : NaN;
        // As many digits as shown: the value rounded to them.
        if (!(Math.abs(number - value) <= 0.5 * 10 ** -digits + 1e-9 * Math.abs(value))) {
          failures.push(`${name} ${label}: shows ${JSON.stringify(shown)}, described ${value}`);
        }
        if (want.units[key] && !shown.includes(want.units[key]) && !row[0].includes(want.units[key])) {
          failures.push(`${name} ${label}: shows ${JSON.stringify(shown)} without its unit ${want.units[key]}`);
        }
      } else if (!shown.includes(String(value).trim())) {
        failures.push(`${name} ${label}: shows ${JSON.stringify(shown)}, described ${JSON.stringify(value)}`);
      }
    }
  }
  for (const error of errors) failures.push(`console: ${error}`);
} finally {
  await browser.close();
}
for (const failure of failures) console.log(`FAULT ${failure}`);
process.exit(failures.length ? 1 : 0);
