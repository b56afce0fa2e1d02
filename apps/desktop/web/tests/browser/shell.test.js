import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ACCOUNT, T0, browserSuite, clean, open, runFor, signedIn, status, until } from './setup.js';
import { err, ok, seq } from './program.js';
import { openPage } from './harness.js';

const heading = (page, name) => page.getByRole('heading', { name }).waitFor();
const GREETING = /^Good (morning|afternoon|evening)$/;
// With the page's clock paused, the clock must run for the page to move on.
const shows = (page, name) => until(page, async () => (await page.getByRole('heading', { name }).count()) > 0);
const glowing = (page) => page.locator('svg.mark[aria-label="Morvex, new activity"]').count();

// The core's "sync" over messages arriving at given times (ms after the
// first sync, count): the first sync at or after an arrival stores it and
// counts it, once, whichever poll asked.
function inbox(backend, arrivals) {
  const waiting = arrivals.map(([at, n]) => ({ at, n }));
  const stored = [];
  let start = null;
  return {
    sync() {
      const calls = backend().calls;
      const at = calls[calls.length - 1].at;
      if (start === null) start = at;
      let n = 0;
      while (waiting.length > 0 && waiting[0].at <= at - start) n += waiting.shift().n;
      if (n > 0) stored.push([at - start, n]);
      return ok({ new: n });
    },
    start: () => start,
    stored: () => stored,
    left: () => waiting.length,
  };
}

describe('root gate and main shell', () => {
  const env = browserSuite({ before, after });

  const GATE = [
    ['no profile', ok({ account: null, profile_exists: false, unlocked: false }), 'Welcome'],
    ['pending enrollment', ok(status({ account: { ...ACCOUNT, pending_enrollment: true } })), 'Approve on another device'],
    ['locked', ok({ account: null, profile_exists: true, unlocked: false }), 'Unlock this device'],
    ['unlocked without account', ok({ account: null, profile_exists: true, unlocked: true }), 'Unlock this device'],
    ['signed in', ok(status()), 'Good morning'],
    ['status fails', err('i/o: Permission denied'), "Can't reach the secure core"],
  ];
  for (const [name, answer, title] of GATE) {
    it(`shows the right screen: ${name}`, async () => {
      const p = await open(env, { ...signedIn(), status: answer }, { clock: T0 });
      await until(p.page, async () => (await p.page.getByRole('heading', { name: title }).count()) > 0);
      if (name === 'status fails') {
        assert.equal(await p.page.locator('.sub').innerText(), 'i/o: Permission denied');
        await runFor(p.page, 10000);
        assert.equal(await p.page.getByRole('heading', { name: title }).count(), 1);
        await p.shot('gate-error-light');
      }
      if (name === 'pending enrollment') assert.equal(await p.page.locator('.code').innerText(), 'Waiting for your other device…');
      await clean(p);
      await p.close();
    });
  }

  it('outside the program without a token shows the untrusted-host screen and calls nothing', async () => {
    const posted = [];
    const p = await openPage(env, {
      policy: false,
      route: (page) => page.route('http://127.0.0.1:1430/**', (r) => (posted.push(r.request().url()), r.abort())),
    });
    await heading(p.page, 'Open Morvex on a trusted device');
    await p.page.waitForTimeout(300);
    assert.deepEqual(posted, []);
    await p.shot('untrusted-light');
    await p.close();
  });

  it('unlocks with the passphrase as typed and shows the core sentence on failure', async () => {
    let unlocked = false;
    const p = await open(env, {
      ...signedIn(),
      status: () => ok(unlocked ? status() : { account: null, profile_exists: true, unlocked: false }),
      unlock: seq(err("That passphrase didn't unlock this device."), () => ((unlocked = true), ok({ account: ACCOUNT }))),
    });
    const { page } = p;
    await heading(page, 'Unlock this device');
    const input = page.getByLabel('Device passphrase');
    const button = page.getByRole('button', { name: 'Unlock' });
    assert.equal(await input.evaluate((e) => e === document.activeElement), true);
    assert.equal(await button.isEnabled(), false);
    await input.press('Enter');
    assert.equal(p.backend.of('unlock').length, 0);
    await input.fill('  wrong one ');
    await input.press('Enter');
    await page.getByRole('status').waitFor();
    assert.equal(await page.getByRole('status').innerText(), "That passphrase didn't unlock this device.");
    assert.equal(await input.inputValue(), '  wrong one ');
    await p.shot('unlock-error-light');
    await button.click();
    await heading(page, GREETING);
    assert.deepEqual(p.backend.of('unlock').map((c) => c.args), [{ passphrase: '  wrong one ' }, { passphrase: '  wrong one ' }]);
    await clean(p);
    await p.close();
  });

  it('syncs at 0, 8 and 16 s and counts unread messages only away from Messages', async () => {
    // The call provider also syncs, every 1.5 s; the shell's loop is told
    // apart by its times: 0, 8 and 16 s after the start. Messages arrive at
    // those times, so that at 8 and 16 s the shell's loop stores them.
    let p;
    const box = inbox(() => p.backend, [[0, 2], [8000, 1], [16000, 5]]);
    p = await open(env, signedIn({ sync: box.sync }), { clock: T0 });
    const { page } = p;
    const syncs = () => p.backend.of('sync').filter((c) => (c.at - box.start()) % 8000 === 0);
    await until(page, () => syncs().length >= 1);
    const first = box.start();
    const badge = page.locator('.nav .badge');
    await until(page, async () => (await badge.count()) === 1);
    assert.equal(await badge.innerText(), '2');
    await runFor(page, 8000);
    assert.equal(await badge.innerText(), '3');
    assert.equal(await glowing(page), 1);
    await p.shot('home-unread-light');
    await page.getByRole('button', { name: 'Messages' }).click();
    await until(page, async () => (await badge.count()) === 0);
    assert.equal(await glowing(page), 0);
    await runFor(page, 8000);
    assert.equal(await badge.count(), 0, '"new" on Messages adds nothing');
    assert.deepEqual([...new Set(syncs().map((c) => c.at - first))], [0, 8000, 16000]);
    await clean(p);
    await p.close();
  });

  it('counts new messages that either poll stores, unless Messages is shown', async () => {
    // Messages arriving between the shell's 8 s syncs are stored by the call
    // provider's poll, every 1.5 s.
    let p;
    const box = inbox(() => p.backend, [[1000, 1], [2000, 1], [3100, 2], [4000, 1], [9000, 1], [17500, 3], [26000, 1]]);
    p = await open(env, signedIn({ sync: box.sync }), { clock: T0 });
    const { page } = p;
    const badge = page.locator('.nav .badge');
    await until(page, () => p.backend.of('sync').length >= 1);
    await runFor(page, 7000);
    assert.equal(await badge.innerText(), '5');
    assert.ok(box.stored().every(([at]) => at % 8000 !== 0), `stored between the shell's syncs: ${box.stored()}`);
    await p.shot('home-unread-between-light');
    await page.locator('button.nav', { hasText: 'Vault' }).click();
    await runFor(page, 4000);
    assert.equal(await badge.innerText(), '6', 'counted on Vault too');
    await page.locator('button.nav', { hasText: 'Messages' }).click();
    await until(page, async () => (await badge.count()) === 0);
    await runFor(page, 8000);
    assert.equal(await badge.count(), 0, 'stored while Messages is shown: not counted');
    await page.locator('button.nav', { hasText: 'Home' }).click();
    await runFor(page, 9000);
    assert.equal(await badge.innerText(), '1');
    assert.equal(box.left(), 0);
    await clean(p);
    await p.close();
  });

  it('refreshes Messages every 4 s and stops when the screen is left', async () => {
    const p = await open(env, signedIn(), { clock: T0 });
    const { page } = p;
    await shows(page, 'Good morning');
    await page.getByRole('button', { name: 'Messages' }).click();
    const convs = () => p.backend.of('conversations');
    await until(page, () => convs().length === 1);
    const first = convs()[0].at;
    await runFor(page, 8000);
    assert.deepEqual(convs().map((c) => c.at - first), [0, 4000, 8000]);
    await page.getByRole('button', { name: 'Home' }).click();
    await runFor(page, 20000);
    assert.equal(convs().length, 3, 'no refresh after leaving');
    await clean(p);
    await p.close();
  });

  it('asks for the enrollment code first at 2.5 s, then completes, then stops', async () => {
    let done = false;
    const pending = { ...ACCOUNT, pending_enrollment: true };
    const p = await open(
      env,
      signedIn({
        status: () => ok(status({ account: done ? ACCOUNT : pending })),
        enrollment_code: seq(ok({ code: null }), ok({ code: '' }), ok({ code: '482 915' }), ok({ code: '000 000' })),
        complete_enrollment: seq(ok({ done: false, account: pending }), err('network: timed out'), () => ((done = true), ok({ done: true, account: ACCOUNT }))),
      }),
      { clock: T0 },
    );
    const { page } = p;
    await until(page, async () => (await page.getByText('Waiting for your other device…').count()) > 0);
    const shown = p.backend.of('status')[0].at;
    await until(page, () => p.backend.of('enrollment_code').length === 1);
    const firstAt = p.backend.of('enrollment_code')[0].at - shown;
    assert.ok(firstAt >= 2500 && firstAt < 2600, `first call at ${firstAt} ms`);
    await runFor(page, 5000);
    await until(page, async () => (await page.locator('.code').innerText()) === '482 915');
    await p.shot('enroll-code-light');
    const codes = p.backend.of('enrollment_code').map((c) => c.at);
    assert.deepEqual(codes.map((t) => t - codes[0]), [0, 2500, 5000]);
    await runFor(page, 7500);
    await shows(page, 'Good morning');
    const completes = p.backend.of('complete_enrollment').map((c) => c.at);
    const restart = completes[0] - codes[2];
    assert.ok(restart >= 2500 && restart < 2600, `timer started afresh: ${restart} ms`);
    assert.deepEqual(completes.map((t) => t - completes[0]), [0, 2500, 5000]);
    await runFor(page, 10000);
    assert.equal(p.backend.of('enrollment_code').length, 3);
    assert.equal(p.backend.of('complete_enrollment').length, 3);
    await clean(p);
    await p.close();
  });

  for (const [width, narrow] of [[860, true], [861, false]]) {
    it(`lays out the sidebar for a ${width} px window`, async () => {
      const p = await open(env, signedIn(), { options: { viewport: { width, height: 700 } } });
      await heading(p.page, GREETING);
      const w = await p.page.locator('.sidebar').evaluate((e) => e.getBoundingClientRect().width);
      assert.equal(w, narrow ? 64 : 232);
      assert.equal(await p.page.getByText('Home', { exact: true }).isVisible(), !narrow);
      await p.shot(`home-${width}-light`);
      await clean(p);
      await p.close();
    });
  }

  // A stored theme draws exactly what the system's scheme of the same name
  // draws: one palette serves both.
  it('draws a stored theme in the colours of the same system scheme', async () => {
    const look = (page) =>
      page.evaluate(() => {
        const of = (sel, props) => props.map((k) => getComputedStyle(document.querySelector(sel))[k]);
        return JSON.stringify([
          getComputedStyle(document.documentElement).colorScheme,
          of('body', ['backgroundColor', 'color']),
          of('.card', ['backgroundColor', 'borderTopColor', 'boxShadow']),
          of('.nav.active', ['backgroundColor', 'color', 'boxShadow']),
          of('.nav:not(.active)', ['color']),
        ]);
      });
    const seen = {};
    for (const [name, scheme, stored] of [
      ['system dark', 'dark', null],
      ['stored dark', 'light', 'dark'],
      ['system light', 'light', null],
      ['stored light', 'dark', 'light'],
    ]) {
      const p = await open(env, signedIn(), { options: { colorScheme: scheme } });
      if (stored) {
        await p.page.evaluate((t) => localStorage.setItem('ovra-theme', t), stored);
        await p.page.reload();
      }
      await heading(p.page, GREETING);
      seen[name] = await look(p.page);
      await clean(p);
      await p.close();
    }
    assert.equal(seen['stored dark'], seen['system dark']);
    assert.equal(seen['stored light'], seen['system light']);
    assert.notEqual(seen['system dark'], seen['system light']);
  });

  it('follows the stored theme over the system preference', async () => {
    const p = await open(env, signedIn(), { options: { colorScheme: 'light' } });
    await p.page.evaluate(() => localStorage.setItem('ovra-theme', 'dark'));
    await p.page.reload();
    await heading(p.page, GREETING);
    assert.equal(await p.page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(15, 16, 19)');
    await p.page.evaluate(() => localStorage.setItem('ovra-theme', 'blue'));
    await p.page.reload();
    await heading(p.page, GREETING);
    assert.equal(await p.page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
    await clean(p);
    await p.close();
  });
});

describe('screens in the dark', () => {
  const env = browserSuite({ before, after });
  const dark = { options: { colorScheme: 'dark' } };
  for (const [name, answers, title] of [
    ['welcome', { status: ok({ account: null, profile_exists: false, unlocked: false }) }, 'Welcome'],
    ['unlock', { status: ok({ account: null, profile_exists: true, unlocked: false }) }, 'Unlock this device'],
    ['error', { status: err('network: connection refused') }, "Can't reach the secure core"],
  ]) {
    it(`draws ${name} in the dark under a frozen prototype`, async () => {
      const p = await open(env, answers, dark);
      await heading(p.page, title);
      assert.equal(await p.page.evaluate(() => Object.isFrozen(Object.prototype)), true);
      assert.equal(await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(15, 16, 19)');
      await p.shot(`${name}-dark`);
      await clean(p);
      await p.close();
    });
  }
  it('draws the untrusted-host screen in the dark', async () => {
    const p = await openPage(env, { policy: false, options: dark.options });
    await heading(p.page, 'Open Morvex on a trusted device');
    await p.shot('untrusted-dark');
    await p.close();
  });
});

describe('toast and modal', () => {
  const env = browserSuite({ before, after });

  it('keeps a later toast for its full time', async () => {
    const p = await open(
      env,
      { status: ok({ account: null, profile_exists: true, unlocked: false }), unlock: seq(err('first'), err('second')) },
      { clock: T0 },
    );
    const { page } = p;
    await shows(page, 'Unlock this device');
    await page.getByLabel('Device passphrase').fill('x');
    const toast = page.getByRole('status');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await until(page, async () => (await toast.count()) === 1);
    await runFor(page, 3000);
    await page.getByRole('button', { name: 'Unlock' }).click();
    await until(page, async () => (await toast.count()) === 1 && (await toast.innerText()) === 'second');
    await runFor(page, 3500);
    assert.equal(await toast.innerText(), 'second', 'not cut short by the first toast');
    await runFor(page, 3000);
    assert.equal(await toast.count(), 0, 'gone after 6 s');
    await clean(p);
    await p.close();
  });

  it('closes a modal only from its dimmed layer', async () => {
    const p = await open(env, signedIn());
    const { page } = p;
    await heading(page, GREETING);
    await page.getByRole('button', { name: /Message Someone/ }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    const box = await dialog.boundingBox();
    await page.mouse.click(box.x + 5, box.y + 5);
    assert.equal(await dialog.count(), 1, 'a press on the card keeps it');
    await page.mouse.click(5, 400);
    assert.equal(await dialog.count(), 0, 'a press on the dimmed layer closes it');
    await clean(p);
    await p.close();
  });
});
