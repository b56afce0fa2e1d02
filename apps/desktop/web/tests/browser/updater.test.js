import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, clean, open, signedIn } from './setup.js';
import { err, ok } from './program.js';
import { SHOTS, openPage } from './harness.js';
import fs from 'node:fs';
import { SERVER_ORIGIN } from './server.js';

const versionFile = (build, seen) => (page) =>
  page.route(`${SERVER_ORIGIN}/version.json`, (r) => {
    seen.push(r.request().url());
    return r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ build }) });
  });

const sub = (page) => page.locator('.update-overlay .sub').innerText();

describe('in-page updater', () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  const env = browserSuite({ before, after });

  it('shows 33, 67 and 100 percent for 333, 333 and 334 of 1,000 bytes, capped at 100, then restarts', async () => {
    const seen = [];
    const texts = [];
    let p;
    const events = [
      { event: 'Started', data: { contentLength: 1000 } },
      { event: 'Progress', data: { chunkLength: 333 } },
      { event: 'Progress', data: { chunkLength: 333 } },
      { event: 'Progress', data: { chunkLength: 334 } },
      { event: 'Progress', data: { chunkLength: 400 } },
      { event: 'Finished', data: {} },
    ];
    p = await open(env, signedIn(), {
      route: versionFile('2026.03.1', seen),
      updater: {
        check: () => ok({ rid: 7, version: '0.1.5', currentVersion: '0.1.4' }),
        events,
        between: async (_e, page) => {
          await page.waitForTimeout(30);
          texts.push(await sub(page));
          if (texts.length === 3) await page.screenshot({ path: `${SHOTS}/updater-overlay-light.png` });
        },
        restart: () => err('the program could not be restarted'),
      },
    });
    await p.page.locator('.update-bar').waitFor();
    const installs = p.prog.log.filter((m) => m.cmd === 'plugin:updater|download_and_install');
    assert.equal(installs[0].args.rid, 7);
    const pct = (n) => `Installing the latest version${n ? ` (${n}%)` : ''}. The app will restart automatically.`;
    assert.deepEqual(texts, [pct(0), pct(33), pct(67), pct(100), pct(100), pct(100)]);
    assert.equal(p.prog.log.filter((m) => m.cmd === 'plugin:process|restart').length, 1);
    // The restart failed: the overlay is gone and the version check ran.
    assert.equal(await p.page.locator('.update-overlay').count(), 0);
    assert.equal(seen.length, 1);
    await clean(p);
    await p.close();
  });

  it('shows no percentage without an announced length until Finished', async () => {
    const texts = [];
    let p;
    p = await open(env, signedIn(), {
      updater: {
        check: () => ok({ rid: 1 }),
        events: [{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 500 } }, { event: 'Finished', data: {} }],
        between: async (_e, page) => {
          await page.waitForTimeout(30);
          texts.push(await sub(page));
        },
        restart: () => ok(null),
      },
    });
    for (let i = 0; i < 100 && !p.prog.log.some((m) => m.cmd === 'plugin:process|restart'); i++) await p.page.waitForTimeout(50);
    assert.deepEqual(texts.map((t) => /\((\d+)%\)/.exec(t)?.[1] ?? null), [null, null, '100']);
    await clean(p);
    await p.close();
  });

  const BAR = 'A newer version of Morvex is available. Update from morvex.example/download so your calls and messages stay compatible across your devices.';

  for (const [name, check, build, bar] of [
    ['a failed check and a newer build', () => err('network: unreachable'), '2026.03.1', true],
    ['a failed check and build "dev"', () => err('network: unreachable'), 'dev', false],
    ['a failed check and an empty build', () => err('network: unreachable'), '', false],
    ['no update offered', () => ok(null), '2026.03.1', false],
  ]) {
    it(`manual fallback: ${name}`, async () => {
      const seen = [];
      const p = await open(env, signedIn(), { route: versionFile(build, seen), updater: { check } });
      await p.page.getByRole('heading', { name: /^Good / }).waitFor();
      await p.page.waitForTimeout(300);
      assert.equal(await p.page.locator('.update-bar').count(), bar ? 1 : 0);
      assert.equal(seen.length, name === 'no update offered' ? 0 : 1);
      if (bar) {
        assert.equal(await p.page.locator('.update-bar span').innerText(), BAR);
        await p.shot('updater-bar-light');
        await p.page.getByRole('button', { name: 'Dismiss' }).click();
        assert.equal(await p.page.locator('.update-bar').count(), 0);
      }
      await clean(p);
      await p.close();
    });
  }

  it('outside the program checks the version file at start-up', async () => {
    const seen = [];
    const p = await openPage(env, { policy: false, route: versionFile('2026.03.1', seen) });
    await p.page.locator('.update-bar').waitFor();
    assert.equal(seen.length, 1);
    await p.shot('untrusted-update-bar-light');
    await p.close();
  });
});
