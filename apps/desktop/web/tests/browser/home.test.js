import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ACCOUNT, browserSuite, clean, open, signedIn, status } from './setup.js';
import { err, fixture, ok } from './program.js';

const current = (page) => page.locator('.nav[aria-current="true"]').innerText();

describe('home screen', () => {
  const env = browserSuite({ before, after });

  it('sums up devices and the cloud vault and shows the newest serious event', async () => {
    const p = await open(env, signedIn({ security_events: ok(fixture('security_events')) }));
    const { page } = p;
    await page.getByText('Security notice').waitFor();
    assert.equal(await page.locator('.banner.bad').innerText(), 'Security notice\nA message failed authentication and was dropped.');
    assert.equal(await page.locator('.banner.warn b').innerText(), 'Save your recovery key');
    assert.match(await page.locator('.card', { hasText: 'Your devices' }).innerText(), /1 active device · this one is My computer \(can manage devices\)/);
    assert.match(await page.locator('.card', { hasText: 'Cloud Vault' }).innerText(), /50 MB of 1\.0 GB used · 1 item/);
    await p.shot('home-notice-light');
    await clean(p);
    await p.close();
  });

  it('counts nothing and shows Offline when the loads fail', async () => {
    const account = { ...ACCOUNT, recovery_acknowledged: true, manager: false };
    const p = await open(env, signedIn({ status: ok(status({ account })), devices: err('network: down'), storage_usage: err('network: down') }));
    const { page } = p;
    await page.getByRole('heading', { name: /^Good / }).waitFor();
    await page.waitForTimeout(200);
    assert.match(await page.locator('.card', { hasText: 'Your devices' }).innerText(), /0 active devices · this one is My computer\n/);
    assert.match(await page.locator('.card', { hasText: 'Cloud Vault' }).innerText(), /Offline/);
    assert.equal(await page.locator('.banner').count(), 0);
    await clean(p);
    await p.close();
  });

  it('opens Send with all dropped paths, and ignores drops once left', async () => {
    const p = await open(env, signedIn());
    const { page } = p;
    await page.getByRole('heading', { name: /^Good / }).waitFor();
    for (let i = 0; i < 50 && p.prog.listeners.size < 4; i++) await page.waitForTimeout(20);
    assert.deepEqual([...p.prog.listeners.values()].map((l) => l.event), ['drag-enter', 'drag-over', 'drag-drop', 'drag-leave']);
    await p.prog.drop(page, []);
    assert.equal(await current(page), 'Home', 'a drop without paths changes nothing');
    const homeIds = [...p.prog.listeners.keys()];
    await p.prog.drop(page, ['/home/alice/a.pdf', '/home/alice/b c.txt', '/tmp/x']);
    await page.locator('.nav[aria-current="true"]', { hasText: 'Send' }).waitFor();
    const rows = page.locator('.card', { hasText: '1 · Choose files' }).locator('.stack .row .grow');
    assert.deepEqual(await rows.allInnerTexts(), ['a.pdf', 'b c.txt', 'x'], 'the three dropped files are listed');
    const stillHome = () => homeIds.filter((id) => p.prog.listeners.has(id)).length;
    for (let i = 0; i < 50 && stillHome() > 0; i++) await page.waitForTimeout(20);
    assert.equal(stillHome(), 0, 'the subscription ended with the screen');
    await page.getByRole('button', { name: 'Messages' }).click();
    for (let i = 0; i < 50 && p.prog.listeners.size > 0; i++) await page.waitForTimeout(20);
    assert.equal(p.prog.listeners.size, 0, 'no screen listens on Messages');
    await p.prog.drop(page, ['/tmp/y']);
    assert.equal(await current(page), 'Messages');
    await clean(p);
    await p.close();
  });

  it('opens the shortcuts with their payloads', async () => {
    const p = await open(env, signedIn());
    const { page } = p;
    await page.getByRole('heading', { name: /^Good / }).waitFor();
    await page.getByRole('button', { name: /Message Someone/ }).click();
    await page.getByRole('heading', { name: 'New conversation' }).waitFor();
    await clean(p);
    await p.close();
  });
});
