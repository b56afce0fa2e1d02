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
export async function launch() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: FLAGS,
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
// The program's message handler: each message goes to the test's program.
const HANDLER = `
  (() => {
    const post = (msg) =>
      window.__morvexProgram({ msg, at: Date.now() }).then((r) => {
        if (r && Object.prototype.hasOwnProperty.call(r, 'error')) throw new Error(r.error);
        return r ? r.ok : null;
      });
    const morvex = Object.freeze({ postMessage: post });
    Object.defineProperty(window, 'webkit', {
      value: Object.freeze({ messageHandlers: Object.freeze({ morvex }) }),
    });
  })();
`;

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
  if (clock) await page.clock.install({ time: clock });
  await page.addInitScript(FREEZE);
  await page.addInitScript(WATCH);
  if (program) {
    await page.exposeBinding('__morvexProgram', async (_src, { msg, at }) => program(msg, at, page));
    await page.addInitScript(HANDLER);
  }
  if (route) await route(page);
  if (clock) await page.clock.pauseAt(clock);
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
      await context.close();
      await server.close();
    },
  };
}
