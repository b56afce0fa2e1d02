// Shared set-up for the browser tests: one browser per file, one fresh
// context per test, and the checks every flow ends with.
import assert from 'node:assert/strict';
import { launch, openPage } from './harness.js';
import { Recorded, fixture, ok, program } from './program.js';

export const ACCOUNT = fixture('account');
export const status = (over = {}) => ({ account: ACCOUNT, profile_exists: true, unlocked: true, ...over });

// Answers of a signed-in core with nothing new.
export function signedIn(over = {}) {
  return {
    status: ok(status()),
    sync: ok({ new: 0 }),
    storage_usage: ok(fixture('storage_usage')),
    devices: ok(fixture('devices')),
    security_events: ok([]),
    crypto_details: ok(fixture('crypto_details')),
    conversations: ok(fixture('conversations')),
    contacts: ok(fixture('contacts')),
    messages: ok(fixture('messages-bob')),
    ...over,
  };
}

export function browserSuite(t, args = []) {
  const env = {};
  t.before(async () => Object.assign(env, await launch(args)));
  t.after(async () => env.close && env.close());
  return env;
}

// Opens the page inside the (fake) desktop program over recorded answers.
export async function open(env, answers, opts = {}) {
  const backend = opts.backend || new Recorded(answers);
  const prog = program(backend, opts);
  const p = await openPage(env, { ...opts, program: prog.fn });
  return { ...p, backend, prog };
}

// No policy violation and no uncaught error or console error.
export async function clean(p) {
  assert.deepEqual(await p.violations(), [], 'security policy violations');
  assert.deepEqual(p.problems, [], 'page errors');
}

export async function text(page, selector) {
  return (await page.locator(selector).first().innerText()).trim();
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Lets the page's clock run in small steps until `cond` holds; answers of the
// fake program arrive in real time in between.
export async function until(page, cond, step = 10) {
  for (let i = 0; i < 400; i++) {
    if (await cond()) return;
    await page.clock.runFor(step);
    await pause(5);
  }
  throw new Error('the page never reached the awaited state');
}

// Runs the page's clock for `ms`, letting the program's answers land.
export async function runFor(page, ms, step = 500) {
  for (let done = 0; done < ms; done += step) {
    await page.clock.runFor(Math.min(step, ms - done));
    await pause(15);
  }
}

export const T0 = new Date('2026-03-10T09:30:00Z');
