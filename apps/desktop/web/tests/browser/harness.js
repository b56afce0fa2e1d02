// Drives Debian's chromium with playwright-core against the built page, with a
// fake of the desktop program's message handler in front of a backend.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from './server.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = path.resolve(here, '../../dist');
export const SHOTS = path.resolve(here, '../../test-results/screens');

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Each launch starts with a fresh temporary profile of its own.
export async function launch(extra = []) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [...FLAGS, ...extra],
  });
  return {
    close: () => browser.close(),
    newContext: (opts) => browser.newContext(opts),
  };
}

// Installed before any script of the page, as the desktop program does.
const FREEZE = `Object.freeze(Object.prototype);`;
const WATCH = `
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
`;
// The program's internal entry point and its dialog start-up script, as the
// desktop program injects them; every message goes to the test's program.
const HANDLER = `
  (() => {
    const own = Object.prototype.hasOwnProperty;
    const channels = new Map();
    let next = 1;
    const invoke = (cmd, args) =>
      window.__morvexProgram({ msg: { cmd, args: args === undefined ? {} : args }, at: Date.now() }).then((r) =>
        r && own.call(r, 'error') ? Promise.reject(r.error) : r ? r.ok : null,
      );
    const channel = (fn) => {
      const id = next++;
      channels.set(id, fn);
      return Object.freeze({ __channel: id });
    };
    const release = (ch) => ch && channels.delete(ch.__channel);
    const deliver = (id, json) => {
      const fn = channels.get(id);
      if (fn) fn(JSON.parse(json));
    };
    Object.defineProperty(window, '__MORVEX_INTERNALS__', {
      value: Object.freeze({ invoke, channel, release, deliver }),
    });
    window.alert = (message) => {
      invoke('plugin:dialog|message', { message: String(message) }).catch(() => {});
    };
    window.confirm = (message) =>
      invoke('plugin:dialog|message', { message: String(message), buttons: 'OkCancel' }).then(
        (a) => a === 'Ok',
        () => false,
      );
  })();
`;

// Sets the page's clock to `time` and holds it there. The installed clock runs
// in real time until paused, and pausing cannot go back, so the pause lands a
// second ahead of where the page's clock stands by then (however slow the
// machine), not a second ahead of `time`.
export async function pauseClock(page, time) {
  await page.clock.install({ time });
  for (let tries = 0; ; tries++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(new Date(Math.max(now, time.getTime()) + 1000));
      return;
    } catch (e) {
      if (tries === 5 || !String(e.message).includes('to the past')) throw e;
    }
  }
}

export const PAGE_OPTIONS = {
  locale: 'en-US',
  timezoneId: 'UTC',
  colorScheme: 'light',
  reducedMotion: 'reduce',
  viewport: { width: 1180, height: 780 },
};

// One page. `program` answers the page's messages ({cmd, args}, at) with
// {ok} or {error}; null leaves the page outside the desktop program.
export async function openPage(env, { program = null, url, options = {}, clock = null, policy = true, route } = {}) {
  const server = await serve(DIST, { policy });
  const context = await env.newContext({ ...PAGE_OPTIONS, ...options });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`uncaught: ${e.message}${process.env.STACKS ? e.stack : ""}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  if (clock) await pauseClock(page, clock);
  await page.addInitScript(FREEZE);
  await page.addInitScript(WATCH);
  if (program) {
    await page.exposeBinding('__morvexProgram', async (_src, { msg, at }) => program(msg, at, page));
    await page.addInitScript(HANDLER);
  }
  if (route) await route(page);
  await page.goto(`${server.url}/${url || ''}`);
  return {
    page,
    problems,
    async violations() {
      return page.evaluate(() => window.__violations.slice());
    },
    async shot(name) {
      fs.mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
    },
    async close() {
      // Polls still in flight when a test ends must not reach a closed page.
      await page.unrouteAll({ behavior: 'ignoreErrors' });
      await context.close();
      await server.close();
    },
  };
}
