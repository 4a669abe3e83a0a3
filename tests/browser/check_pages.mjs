// Loads each status page from file:// in headless Chromium at desktop and phone width
// and checks what a person would see: the report's values, a point per frame in each
// plot and every point inside its plot, no console error, no request beyond the page
// itself, nothing wider than a phone, the age shown, the page reloading itself and its
// switch to the last pass. Where a channels file was given: the operator's names, the
// values in warning and alarm marked by word and colour (a status bit's dot too), the
// limit bands and a line at each limit; the value labels in a margin of their own,
// apart; and the
// station's state with its ages. A page waiting for its first frame says so.
// Screenshots stay in the shots folder. Usage: node check_pages.mjs CHROMIUM PAGES_FOLDER SHOTS_FOLDER
import { chromium } from 'playwright-core';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [executablePath, pagesFolder, shotsFolder] = process.argv.slice(2);
const expected = JSON.parse(readFileSync(path.join(pagesFolder, 'expected.json'), 'utf8'));
mkdirSync(shotsFolder, { recursive: true });

const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};

const views = [
  { name: 'desktop', viewport: { width: 1280, height: 900 } },
  { name: 'phone', viewport: { width: 375, height: 812 }, isMobile: true, hasTouch: true },
];

// Runs `read` again, once the page has loaded anew, when its own reload cut it short
// or came in between (a busy machine can take seconds over the full page).
async function again(page, read) {
  for (let tries = 1; ; ++tries) {
    try {
      return await read();
    } catch (error) {
      if (tries === 5 || !/context was destroyed|navigat|still loading/i.test(String(error))) throw error;
      await page.waitForLoadState('load');
    }
  }
}

const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});

try {
  for (const want of expected) {
    const url = pathToFileURL(path.resolve(pagesFolder, want.file)).href;
    for (const view of views) {
      const where = `${want.file} at ${view.name} width`;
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
      const loaded = Date.now();

      // Everything read at once from a whole page.
      const seen = await again(page, () => page.evaluate(() => {
        // The points of a plot's line that are not drawn inside its area: above the
        // time axis, between its ends, within the view box.
        const outsideArea = (figure) => {
          const box = figure.querySelector('svg').viewBox.baseVal;
          const axis = figure.querySelector('g.axis line');
          const left = Math.max(box.x, Number(axis.getAttribute('x1')));
          const right = Math.min(box.x + box.width, Number(axis.getAttribute('x2')));
          const bottom = Math.min(box.y + box.height, Number(axis.getAttribute('y1')));
          const steps = figure.querySelector('path.line').getAttribute('d').match(/[Ml]\s*-?\d+\s+-?\d+/g) || [];
          const outside = [];
          let x = 0;
          let y = 0;
          for (const step of steps) {
            const [dx, dy] = step.slice(1).trim().split(/\s+/).map(Number);
            x = step[0] === 'M' ? dx : x + dx;
            y = step[0] === 'M' ? dy : y + dy;
            if (x < left || x > right || y < box.y || y > bottom) outside.push(`${x},${y}`);
          }
          return outside;
        };
        if (document.readyState !== 'complete') throw new Error('still loading');
        const station = document.querySelector('dl.station');
        const ages = [...document.querySelectorAll('dl.station time + span')].map((span) => span.textContent);
        const stationText = station ? station.textContent : null;
        const waiting = document.querySelector('p.newest')?.textContent ?? '';
        // Each value marked with a level: its class, the word beside it, its colour.
        const levels = {};
        for (const element of document.querySelectorAll('[data-line]:not(figure)')) {
          const level = ['normal', 'warning', 'alarm'].find((name) => element.classList.contains(name));
          if (!level) continue;
          const row = element.closest('tr, li');
          levels[element.dataset.line] = {
            level, word: row.querySelector('.level')?.textContent ?? '', color: getComputedStyle(element).color,
          };
        }
        // The operator's names: the row's heading, and the generic name small in it.
        const names = {};
        for (const element of document.querySelectorAll('[data-line]:not(figure)')) {
          const row = element.closest('tr, li');
          const small = row.querySelector('small');
          if (small) names[element.dataset.line] = { text: row.textContent, generic: small.textContent };
        }
        // The limit bands drawn in each plot, filled with some colour.
        const bands = [...document.querySelectorAll('figure.plot')].map((figure) => ({
          line: Number(figure.dataset.line),
          rects: [...figure.querySelectorAll('svg.day rect')].map((rect) => ({
            level: rect.getAttribute('class'), fill: getComputedStyle(rect).fill,
            height: rect.getBoundingClientRect().height,
          })),
        }));
        const values = {};
        for (const element of document.querySelectorAll('[data-line]:not(figure)')) {
          values[element.dataset.line] = element.textContent;
        }
        const bits = [...document.querySelectorAll('ul.bits li')].map((li) => ({
          mark: li.className, text: li.querySelector('b').textContent,
          dot: getComputedStyle(li.querySelector('.mark')).color,
          word: getComputedStyle(li.querySelector('b')).color,
        }));
        // The value labels of each view of each plot: boxes that meet one another, or
        // the plot's area, or leave the view box. The area: right of the time axis'
        // start, above it.
        const crowded = [];
        for (const svg of document.querySelectorAll('figure.plot svg')) {
          const box = svg.viewBox.baseVal;
          const axis = svg.querySelector('g.axis line');
          const left = Number(axis.getAttribute('x1'));
          const bottom = Number(axis.getAttribute('y1'));
          const style = getComputedStyle(svg);
          if (style.display === 'none') svg.style.display = 'block';
          const boxes = [...svg.querySelectorAll('text.tick')].map((text) => {
            const b = text.getBBox();
            return { text: text.textContent, x: b.x, y: b.y, right: b.x + b.width, bottom: b.y + b.height };
          });
          svg.style.display = '';
          const line = svg.closest('figure').dataset.line;
          for (const [i, b] of boxes.entries()) {
            if (b.right > left || b.y < box.y || b.x < box.x || b.bottom > box.y + box.height || b.y > bottom)
              crowded.push(`line ${line}: "${b.text}" outside its margin`);
            for (const other of boxes.slice(i + 1)) {
              if (b.x < other.right && other.x < b.right && b.y < other.bottom && other.y < b.bottom)
                crowded.push(`line ${line}: "${b.text}" on "${other.text}"`);
            }
          }
        }
        // The limits drawn as lines in each plot.
        const limitLines = [...document.querySelectorAll('figure.plot')].map((figure) => ({
          line: Number(figure.dataset.line),
          lines: [...figure.querySelectorAll('svg.day line.limit')].map((limit) => ({
            level: limit.classList.contains('alarm') ? 'alarm' : 'warning', stroke: getComputedStyle(limit).stroke,
          })),
        }));
        const plots = [...document.querySelectorAll('figure.plot')].map((figure) => ({
          line: Number(figure.dataset.line),
          points: Number(figure.dataset.points),
          vertices: (figure.querySelector('path.line').getAttribute('d').match(/[Ml]/g) || []).length,
          newest: figure.querySelector('[data-stat="newest"]').textContent,
          height: figure.querySelector('svg').getBoundingClientRect().height,
          outside: outsideArea(figure),
        }));
        return {
          title: document.title,
          heading: document.querySelector('h1')?.textContent,
          values, bits, plots, levels, names, bands, stationText, ages, waiting, crowded, limitLines,
          age: document.getElementById('age')?.textContent ?? null,
          scrollWidth: document.documentElement.scrollWidth,
          innerWidth: window.innerWidth,
        };
      }));

      const title = want.title ?? 'QX7T telemetry';
      check(seen.title === title && seen.heading === title, `${where}: the title reads "${seen.title}"`);
      if (want.station) {
        check(seen.stationText !== null && seen.stationText.includes(want.station),
          `${where}: the station reads "${seen.stationText}"`);
        check(seen.ages.length > 0 && seen.ages.every((age) => /^ \(.* ago\)$/.test(age)),
          `${where}: the station's ages read ${JSON.stringify(seen.ages)}`);
      }
      if (want.waiting) {
        check(seen.waiting.startsWith('Waiting for the first frame.'), `${where}: it reads "${seen.waiting}"`);
        check(seen.plots.length === 0 && Object.keys(seen.values).length === 0, `${where}: values before any frame`);
        check(seen.scrollWidth <= seen.innerWidth,
          `${where}: ${seen.scrollWidth} px wide in a ${seen.innerWidth} px window`);
        const reloaded = await page.waitForEvent('load', { timeout: 30000 }).then(() => true, () => false);
        check(reloaded, `${where}: did not reload itself`);
        check(errors.length === 0, `${where}: console: ${errors.join(' | ')}`);
        check(requests.length === 0, `${where}: requested ${requests.join(' ')}`);
        await page.screenshot({ path: path.join(shotsFolder, `${path.parse(want.file).name}-${view.name}.png`) });
        console.log(`${where}: waiting, ${seen.scrollWidth} px wide`);
        await context.close();
        continue;
      }
      for (const [line, name, generic] of want.names ?? []) {
        const shown = seen.names[line];
        check(shown && shown.text.includes(name) && shown.generic === generic,
          `${where}: line ${line} is named ${JSON.stringify(shown)}, not "${name}" with "${generic}"`);
      }
      if (want.levels) {
        const colors = {};
        for (const [line, level] of Object.entries(want.levels)) {
          const shown = seen.levels[line];
          check(shown && shown.level === level && shown.word.includes(level),
            `${where}: line ${line} is marked ${JSON.stringify(shown)}, not ${level}`);
          if (shown) colors[level] = shown.color;
        }
        const normal = Object.values(seen.levels).find((shown) => shown.level === 'normal');
        check(normal && colors.warning && colors.alarm && new Set([normal.color, colors.warning, colors.alarm]).size === 3,
          `${where}: normal, warning and alarm values in colours ${normal?.color}, ${colors.warning}, ${colors.alarm}`);
        const judged = Object.keys(seen.levels).length;
        check(Object.values(seen.levels).filter((shown) => shown.level !== 'normal').length ===
          Object.keys(want.levels).length, `${where}: ${judged} values judged, other levels than expected`);
        for (const [line, level] of Object.entries(want.levels)) {
          if (Number(line) > 26) continue;
          const plot = seen.bands.find((bands) => bands.line === Number(line));
          const band = plot?.rects.find((rect) => rect.level === level);
          check(band && band.height > 0 && band.fill !== 'none' && band.fill !== 'rgb(0, 0, 0)',
            `${where}: the plot of line ${line} in ${level} has bands ${JSON.stringify(plot?.rects)}`);
          // Where the shading starts is drawn: the limit's line, in a colour of its own.
          const limits = seen.limitLines.find((plot) => plot.line === Number(line));
          check(limits && limits.lines.some((limit) => limit.level === level && limit.stroke !== 'none'),
            `${where}: the plot of line ${line} in ${level} draws no line at its limit: ${JSON.stringify(limits)}`);
        }
      } else {
        check(seen.bands.every((plot) => plot.rects.length === 0), `${where}: bands without limits`);
      }
      want.lines.forEach((line, i) => {
        check(seen.values[i + 1] === line, `${where}: line ${i + 1} reads "${seen.values[i + 1]}", not "${line}"`);
      });
      check(Object.keys(seen.values).length === want.lines.length, `${where}: ${Object.keys(seen.values).length} values`);
      check(seen.bits.length === 17, `${where}: ${seen.bits.length} status bits`);
      for (const bit of seen.bits) {
        const set = ['YES', 'ON', '1'].includes(bit.text);
        const [state, level] = bit.mark.split(' ');
        check(state === (set ? 'on' : 'off'), `${where}: a bit reading ${bit.text} marked ${bit.mark}`);
        // A bit in warning or alarm: its dot in the colour of its word, never the green of "on".
        if (level) check(bit.dot === bit.word, `${where}: a bit in ${level} has a dot of ${bit.dot}, its word ${bit.word}`);
      }
      check(seen.crowded.length === 0, `${where}: value labels crowded: ${seen.crowded.slice(0, 5).join('; ')}`);
      check(seen.plots.length === 24, `${where}: ${seen.plots.length} plots`);
      for (const plot of seen.plots) {
        check(plot.points === want.points && plot.vertices === want.points,
          `${where}: plot of line ${plot.line} has ${plot.points} points, ${plot.vertices} drawn, not ${want.points}`);
        check(plot.newest === want.lines[plot.line - 1], `${where}: plot of line ${plot.line} says now ${plot.newest}`);
        check(plot.height > 50, `${where}: plot of line ${plot.line} is ${plot.height} px high`);
        check(plot.outside.length === 0,
          `${where}: plot of line ${plot.line} draws points outside its area: ${plot.outside.slice(0, 5).join(' ')}`);
      }
      check(seen.scrollWidth <= seen.innerWidth,
        `${where}: ${seen.scrollWidth} px wide in a ${seen.innerWidth} px window`);

      // The age comes from the one inline script: it runs only if the policy lets it.
      check(want.ahead ? seen.age === ' (in the future by this clock)' : /^ \(.* ago\)$/.test(seen.age),
        `${where}: the age reads "${seen.age}"`);
      const tookMs = Date.now() - loaded;

      // The page reloads itself every few seconds while open.
      // (Waits generously: a busy machine may take seconds over a big page.)
      const reloaded = await page.waitForEvent('load', { timeout: 30000 }).then(() => true, () => false);
      check(reloaded, `${where}: did not reload itself`);
      const reloadMs = Date.now() - loaded;
      await page.waitForTimeout(300);

      // Screenshots from a copy that stays still: a reload in the middle spoils one.
      const still = path.join(pagesFolder, `still-${want.file}`);
      writeFileSync(still, readFileSync(path.join(pagesFolder, want.file), 'utf8')
        .replace(/<meta http-equiv="refresh"[^>]*>/, ''));
      const stillUrl = pathToFileURL(path.resolve(still)).href;
      const stillPage = await context.newPage();
      stillPage.on('console', (message) => {
        if (message.type() === 'error') errors.push(message.text());
      });
      stillPage.on('request', (request) => {
        if (request.url() !== stillUrl) requests.push(request.url());
      });
      await stillPage.goto(stillUrl, { waitUntil: 'load' });
      await stillPage.waitForFunction(() => document.getElementById('age').textContent !== '', null,
        { timeout: 3000 }).catch(() => {});
      const shot = path.join(shotsFolder, `${path.parse(want.file).name}-${view.name}`);
      await stillPage.screenshot({ path: `${shot}.png`, fullPage: true });
      await stillPage.screenshot({ path: `${shot}-first-screen.png` });
      // The pass view: switched on the page, kept when the page reloads itself.
      const shown = () => stillPage.evaluate(() => {
        const figure = document.querySelector('figure.plot');
        const visible = (selector) => getComputedStyle(figure.querySelector(selector)).display !== 'none';
        return {
          day: visible('svg.day'), pass: visible('svg.pass'),
          pressed: document.querySelector('button[data-view="pass"]').getAttribute('aria-pressed'),
          height: figure.querySelector('svg.pass').getBoundingClientRect().height,
          scrollWidth: document.documentElement.scrollWidth,
        };
      });
      const before = await shown();
      check(before.day && !before.pass && before.pressed === 'false', `${where}: the 24-hour view is not the first`);
      await stillPage.click('button[data-view="pass"]');
      const after = await shown();
      check(!after.day && after.pass && after.pressed === 'true' && after.height > 50,
        `${where}: the pass view does not show: ${JSON.stringify(after)}`);
      check(after.scrollWidth <= seen.innerWidth, `${where}: the pass view is ${after.scrollWidth} px wide`);
      await stillPage.screenshot({ path: `${shot}-pass.png` });
      await stillPage.reload({ waitUntil: 'load' });
      // The page's own refresh may start one more load right after ours: wait for a
      // document whose script has run, and only then read the view it chose.
      await stillPage.waitForFunction(() => document.readyState === 'complete' &&
        document.querySelector('button[data-view="pass"]').getAttribute('aria-pressed') === 'true', null,
      { timeout: 3000 }).catch(() => {});
      const reloaded2 = await shown();
      check(reloaded2.pass && !reloaded2.day, `${where}: the pass view is lost on reload`);
      check(errors.length === 0, `${where}: console: ${errors.join(' | ')}`);
      check(requests.length === 0, `${where}: requested ${requests.join(' ')}`);

      console.log(`${where}: ${seen.plots.length} plots of ${want.points} points, ` +
        `${seen.scrollWidth} px wide, checked in ${tookMs} ms, reloaded after ${reloadMs} ms`);
      await context.close();
    }
  }
} finally {
  await browser.close();
}

if (failures.length > 0) {
  for (const failure of failures) console.error(`FAIL ${failure}`);
  process.exit(1);
}
console.log('All pages as expected');
