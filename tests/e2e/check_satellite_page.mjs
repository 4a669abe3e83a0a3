// Loads the station's page from file:// in headless Chromium and checks each described
// satellite's part as a person reads it: its name; each newest value beside its name
// (the satellites file's, else the description's) equal to what --describe read in
// that satellite's newest readable frame, to the digits shown, with its unit; the
// newest frame's error where it could not be read; a point a readable frame in each
// plot, of numbers alone; no console error.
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
  // Each satellite's part as seen: each value's label and text, the error said, and
  // the points of each plot.
  const parts = await page.evaluate((names) => {
    const out = {};
    for (const name of names) {
      const part = [...document.querySelectorAll('section[data-satellite]')]
        .find((section) => section.dataset.satellite === name);
      if (!part) continue;
      out[name] = {
        heading: part.querySelector('h2')?.innerText ?? '',
        values: Object.fromEntries([...part.querySelectorAll('td[data-key]')].map((cell) => [cell.dataset.key,
          { label: cell.closest('tr')?.querySelector('th')?.innerText ?? '', shown: cell.innerText.trim() }])),
        error: part.querySelector('[data-error]')?.innerText ?? null,
        plots: [...part.querySelectorAll('figure[data-key]')].map((figure) => ({
          key: figure.dataset.key, points: Number(figure.dataset.points) })),
      };
    }
    return out;
  }, Object.keys(newest));

  for (const [name, want] of Object.entries(newest)) {
    const part = parts[name];
    if (!part) {
      failures.push(`${name}: no part of its own on the page`);
      continue;
    }
    if (!part.heading.includes(name)) failures.push(`${name}: its part is headed ${JSON.stringify(part.heading)}`);
    for (const [key, value] of Object.entries(want.values)) {
      const label = want.names[key] ?? key;
      const seen = part.values[key];
      if (!seen) {
        failures.push(`${name}: no value ${key}`);
        continue;
      }
      if (!seen.label.includes(label)) failures.push(`${name} ${key}: labelled ${JSON.stringify(seen.label)}, not ${label}`);
      const shown = seen.shown;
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
        if (want.units[key] && !shown.includes(want.units[key])) {
          failures.push(`${name} ${label}: shows ${JSON.stringify(shown)} without its unit ${want.units[key]}`);
        }
      } else if (shown !== String(value).trim()) {
        failures.push(`${name} ${label}: shows ${JSON.stringify(shown)}, described ${JSON.stringify(value)}`);
      }
    }
    // The newest frame's error when it could not be read, and none when it could.
    if (want.newest_error ? !(part.error ?? '').includes(want.newest_error) : part.error !== null) {
      failures.push(`${name}: says ${JSON.stringify(part.error)}, the newest frame's error is ${want.newest_error}`);
    }
    if (part.plots.length === 0) failures.push(`${name}: no plot`);
    for (const plot of part.plots) {
      if (typeof want.values[plot.key] !== 'number') failures.push(`${name}: a plot of ${plot.key}, no number`);
      if (plot.points !== want.readable) {
        failures.push(`${name}: ${plot.points} points in the plot of ${plot.key}, ${want.readable} frames read`);
      }
    }
  }
  for (const error of errors) failures.push(`console: ${error}`);
} finally {
  await browser.close();
}
for (const failure of failures) console.log(`FAULT ${failure}`);
process.exit(failures.length ? 1 : 0);
