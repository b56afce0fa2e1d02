import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, clean, open, signedIn, status } from './setup.js';
import { Recorded, ok } from './program.js';
import { openPage } from './harness.js';
import { record } from './declared.js';

// The development bridge's HTTP form, answered from recorded replies:
// {status, body} per call.
function devServer(replies) {
  const seen = [];
  const route = (page) =>
    page.route('http://127.0.0.1:1430/rpc/**', async (r) => {
      const req = r.request();
      const cmd = new URL(req.url()).pathname.slice('/rpc/'.length);
      seen.push({ cmd, auth: req.headers()['authorization'], type: req.headers()['content-type'], body: req.postDataJSON() });
      record(cmd, req.postDataJSON());
      const n = seen.filter((s) => s.cmd === cmd).length - 1;
      const list = replies[cmd] || [{ status: 404, body: { error: `unknown command ${cmd}` } }];
      const { status: code, body, raw } = list[Math.min(n, list.length - 1)];
      await r.fulfill({
        status: code,
        contentType: 'application/json',
        headers: { 'access-control-allow-origin': '*', 'access-control-allow-headers': 'authorization, content-type' },
        body: raw ?? JSON.stringify(body),
      });
    });
  const routes = async (page) => {
    await route(page);
    await page.route('https://morvex.example/version.json', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"build":"dev"}' }));
  };
  return { seen, route: routes };
}

describe('development bridge', () => {
  const env = browserSuite({ before, after });

  it('posts each command with the token and reads failures from the reply', async () => {
    const dev = devServer({
      status: [{ status: 200, body: { account: null, profile_exists: true, unlocked: false } }, { status: 200, body: status() }],
      unlock: [{ status: 500, body: {} }, { status: 401, body: { error: 'Locked' } }, { status: 200, body: { account: {} } }],
      sync: [{ status: 401, body: { error: 'Locked' } }],
      storage_usage: [{ status: 200, raw: 'not json' }],
      devices: [{ status: 200, body: [] }],
      security_events: [{ status: 200, body: [] }],
    });
    const p = await openPage(env, { url: '#devbridge=Ab_c-9&other=1', policy: false, route: dev.route });
    const { page } = p;
    await page.getByRole('heading', { name: 'Unlock this device' }).waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('ovra-devbridge')), 'Ab_c-9');
    assert.deepEqual(dev.seen[0], { cmd: 'status', auth: 'Bearer Ab_c-9', type: 'application/json', body: {} });
    await page.getByLabel('Device passphrase').fill('secret passphrase');
    const toastText = async () => (await page.getByRole('status').waitFor(), page.getByRole('status').innerText());
    await page.getByRole('button', { name: 'Unlock' }).click();
    assert.equal(await toastText(), 'Request failed');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByRole('status', { hasText: 'Locked' }).waitFor();
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByRole('heading', { name: /^Good / }).waitFor();
    assert.equal(await page.getByText('Development bridge').count(), 1);
    assert.deepEqual(dev.seen.find((s) => s.cmd === 'unlock').body, { passphrase: 'secret passphrase' });
    await p.shot('devbridge-home-light');
    // A reload of the same window keeps the token.
    await page.evaluate(() => history.replaceState(null, '', '/'));
    await page.reload();
    await page.getByRole('heading', { name: /^Good / }).waitFor();
    assert.equal(dev.seen.at(-1).auth, 'Bearer Ab_c-9');
    // The failing replies are logged by the browser itself; nothing else is.
    assert.deepEqual(p.problems.filter((x) => !/status of (401|500)/.test(x)), []);
    await p.close();
  });

  it('inside the program ignores a token and shows no development pill', async () => {
    const p = await open(env, signedIn(), { url: '#devbridge=tok' });
    await p.page.getByRole('heading', { name: /^Good / }).waitFor();
    assert.equal(await p.page.getByText('Development bridge').count(), 0);
    assert.equal(await p.page.evaluate(() => sessionStorage.getItem('ovra-devbridge')), null);
    await clean(p);
    await p.close();
  });
});
