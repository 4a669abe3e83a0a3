// Loads a page with described satellites from file:// in headless Chromium at desktop
// and phone width and checks each satellite's part against what `decoder --describe`
// read of the same frames: every value of its newest frame read as the reader's own
// (numbers equal as numbers, in the unit the satellites file gives), the levels the
// file's limits give, the error of a newest frame its description could not read,
// its counts, and a point per frame in each plot, inside the plot. No console error,
// no request beyond the page, nothing wider than a phone.
// Usage: node check_satellites.mjs CHROMIUM PAGE EXPECTED_JSON SHOTS_FOLDER
import { chromium } from 'playwright-core';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [executablePath, pageFile, expectedFile, shotsFolder] = process.argv.slice(2);
const expected = JSON.parse(readFileSync(expectedFile, 'utf8'));
mkdirSync(shotsFolder, { recursive: true });

const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};

const views = [
  { name: 'desktop', viewport: { width: 1280, height: 900 } },
  { name: 'phone', viewport: { width: 375, height: 812 }, isMobile: true, hasTouch: true },
];

const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});

// The page as given: a copy without its refresh, which would reload it under the reading.
const url = pathToFileURL(path.resolve(pageFile)).href;

try {
  for (const view of views) {
    const context = await browser.newContext({
      viewport: view.viewport, isMobile: view.isMobile ?? false, hasTouch: view.hasTouch ?? false,
    });
    const page = await context.newPage();
    const errors = [];
    const requests = [];
    page.on('console', (message) => {
      if (message.type() === 'error') errors.push(message.text());
    });
    page.on('pageerror', (error) => errors.push(String(error)));
    page.on('request', (request) => {
      if (request.url() !== url) requests.push(request.url());
    });
    await page.goto(url, { waitUntil: 'load' });
    const seen = await page.evaluate(() => {
      const parts = {};
      for (const section of document.querySelectorAll('section.satellite')) {
        const values = {};
        const levels = {};
        for (const cell of section.querySelectorAll('td[data-key]')) {
          values[cell.dataset.key] = cell.textContent;
          const level = ['normal', 'warning', 'alarm'].find((name) => cell.classList.contains(name));
          if (level) {
            levels[cell.dataset.key] = {
              level, word: cell.closest('tr').querySelector('.level')?.textContent ?? '',
              color: getComputedStyle(cell).color,
            };
          }
        }
        const plots = [...section.querySelectorAll('figure.series')].map((figure) => {
          const svg = figure.querySelector('svg.day');
          const box = svg.viewBox.baseVal;
          const axis = svg.querySelector('g.axis line');
          const left = Number(axis.getAttribute('x1'));
          const right = Number(axis.getAttribute('x2'));
          const bottom = Number(axis.getAttribute('y1'));
          const steps = svg.querySelector('path.line').getAttribute('d').match(/[Ml]\s*-?\d+\s+-?\d+/g) || [];
          let x = 0;
          let y = 0;
          const outside = [];
          for (const step of steps) {
            const [dx, dy] = step.slice(1).trim().split(/\s+/).map(Number);
            x = step[0] === 'M' ? dx : x + dx;
            y = step[0] === 'M' ? dy : y + dy;
            if (x < left || x > right || y < box.y || y > bottom) outside.push(`${x},${y}`);
          }
          return {
            key: figure.dataset.key, points: Number(figure.dataset.points), vertices: steps.length, outside,
            newest: figure.querySelector('[data-stat="newest"]').textContent,
            height: svg.getBoundingClientRect().height,
          };
        });
        parts[section.dataset.satellite] = {
          norad: section.dataset.norad,
          heading: section.querySelector('h2').textContent,
          newest: section.querySelector('p.newest').textContent,
          error: section.querySelector('[data-error]')?.textContent ?? null,
          values, levels, plots,
          width: section.getBoundingClientRect().width,
        };
      }
      return {
        parts, scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth,
        ages: [...document.querySelectorAll('section.satellite time + span.age')].map((span) => span.textContent),
      };
    });

    const where = `${path.basename(pageFile)} at ${view.name} width`;
    check(Object.keys(seen.parts).join() === Object.keys(expected).join(),
      `${where}: satellites ${Object.keys(seen.parts).join()}, not ${Object.keys(expected).join()}`);
    for (const [name, want] of Object.entries(expected)) {
      const part = seen.parts[name];
      if (!part) continue;
      const here = `${where}, ${name}`;
      check(part.norad === String(want.norad) && part.heading === `${name}NORAD ${want.norad}`,
        `${here}: heading "${part.heading}", NORAD ${part.norad}`);
      check(part.newest.includes(want.counts), `${here}: reads "${part.newest}", not "${want.counts}"`);
      check(want.error === null ? part.error === null
        : part.error === `Its description cannot read the newest frame: ${want.error}`,
      `${here}: error "${part.error}", not "${want.error}"`);
      // Every value the description read, and nothing else.
      check(Object.keys(part.values).join() === Object.keys(want.fields).join(),
        `${here}: values ${Object.keys(part.values).join()}, not ${Object.keys(want.fields).join()}`);
      for (const [key, value] of Object.entries(want.fields)) {
        const shown = part.values[key];
        const unit = want.units[key];
        let same;
        if (typeof value === 'number') {
          const [number, ...rest] = (shown ?? '').split(' ');
          same = Number(number) === value && rest.join(' ') === (unit ?? '');
        } else {
          same = shown === String(value);
        }
        check(same, `${here}: ${key} reads ${JSON.stringify(shown)}, --describe read ${JSON.stringify(value)}` +
          (unit ? ` ${unit}` : ''));
      }
      for (const [key, level] of Object.entries(want.levels)) {
        const shown = part.levels[key];
        check(shown && shown.level === level && (level === 'normal' || shown.word.includes(level)),
          `${here}: ${key} is marked ${JSON.stringify(shown)}, not ${level}`);
      }
      check(Object.keys(part.levels).join() === Object.keys(want.levels).join(),
        `${here}: judged ${Object.keys(part.levels).join()}, not ${Object.keys(want.levels).join()}`);
      check(part.plots.map((plot) => plot.key).join() === want.plotted.join(),
        `${here}: plots ${part.plots.map((plot) => plot.key).join()}, not ${want.plotted.join()}`);
      for (const plot of part.plots) {
        check(plot.points === want.read && plot.vertices === want.read,
          `${here}: plot of ${plot.key} has ${plot.points} points, ${plot.vertices} drawn, not ${want.read}`);
        check(plot.outside.length === 0, `${here}: plot of ${plot.key} draws outside: ${plot.outside.slice(0, 5)}`);
        check(plot.height > 50, `${here}: plot of ${plot.key} is ${plot.height} px high`);
        const value = want.fields[plot.key];
        check(Number(plot.newest.split(' ')[0]) === value, `${here}: plot of ${plot.key} says now ${plot.newest}`);
      }
    }
    check(seen.ages.length > 0 && seen.ages.every((age) => /^ \(.* ago\)$/.test(age)),
      `${where}: the satellites' ages read ${JSON.stringify(seen.ages)}`);
    check(seen.scrollWidth <= seen.innerWidth, `${where}: ${seen.scrollWidth} px wide in a ${seen.innerWidth} px window`);
    check(errors.length === 0, `${where}: console: ${errors.join(' | ')}`);
    check(requests.length === 0, `${where}: requested ${requests.join(' ')}`);
    await page.screenshot({ path: path.join(shotsFolder, `satellites-${view.name}.png`), fullPage: true });
    console.log(`${where}: ${Object.keys(seen.parts).length} satellites, ${seen.scrollWidth} px wide`);
    await context.close();
  }
} finally {
  await browser.close();
}

if (failures.length > 0) {
  for (const failure of failures) console.error(`FAIL ${failure}`);
  process.exit(1);
}
console.log('Every satellite as --describe read it');
