// The people, settings and vault screens against the real core: two profiles
// through the bridge host and the local account server.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { browserSuite, clean, open } from './setup.js';
import { Live, liveBuild, liveServer, needs } from './live.js';
import { createAccount } from './flows.js';

const build = liveBuild();
async function addByName(page, name) {
  await page.getByRole('button', { name: 'People', exact: true }).click();
  const field = page.getByLabel('Add someone by email or username');
  await field.fill(name);
  await field.press('Enter');
  await page.locator('.item', { hasText: name }).waitFor({ timeout: 30000 });
}

const toastSaying = (page, text) => page.getByRole('status').filter({ hasText: text }).waitFor({ timeout: 30000 });

describe('live screens', { skip: build ? false : 'the bridge host and the account server are not built' }, () => {
  const env = browserSuite({ before, after });
  const live = liveServer({ before, after });

  // Two signed-in pages over fresh profiles.
  async function pair(names) {
    const backs = names.map(() => new Live(build, live.server.url));
    const pages = [];
    for (const b of backs) pages.push(await open(env, {}, { backend: b }));
    for (let i = 0; i < names.length; i++) await createAccount(pages[i], names[i]);
    return {
      backs,
      pages,
      async close() {
        for (const p of pages) await p.close();
        await Promise.all(backs.map((b) => b.close()));
      },
    };
  }

  it('verifies a contact by the grid and by a typed code, rotates recovery and switches the theme', async () => {
    const s = await pair(['paula', 'quinn']);
    const [a, b] = s.pages;
    try {
      await addByName(a.page, 'quinn');
      await addByName(b.page, 'paula');
      const row = a.page.locator('.item', { hasText: 'quinn' });
      assert.match(await row.innerText(), /Not verified/);
      // Paula compares the grid and confirms.
      await row.getByRole('button', { name: 'Verify' }).click();
      const dialog = a.page.getByRole('dialog');
      const groups = dialog.locator('.safety span');
      await dialog.locator('.safety span:nth-child(12)').filter({ hasText: /^\d{5}$/ }).waitFor({ timeout: 30000 });
      const shown = (await groups.allInnerTexts()).join(' ');
      assert.match(shown, /^(\d{5} ){11}\d{5}$/);
      await a.shot('live-people-verify-light');
      await dialog.getByRole('button', { name: 'They match' }).click();
      await dialog.waitFor({ state: 'detached', timeout: 30000 });
      await row.locator('.pill', { hasText: 'Verified' }).waitFor({ timeout: 30000 });
      // Quinn types the same number, without its spaces.
      await b.page.locator('.item', { hasText: 'paula' }).getByRole('button', { name: 'Verify' }).click();
      const typed = b.page.getByRole('dialog');
      await typed.getByLabel('Or paste their code / scanned QR link').fill(shown.replace(/ /g, ''));
      await typed.getByRole('button', { name: 'Check code' }).click();
      await typed.waitFor({ state: 'detached', timeout: 30000 });
      await b.page.locator('.item', { hasText: 'paula' }).locator('.pill', { hasText: 'Verified' }).waitFor({ timeout: 30000 });

      // Paula makes a new recovery key; only its acknowledgement closes it.
      await a.page.getByRole('button', { name: 'Settings', exact: true }).click();
      await a.page.getByRole('button', { name: 'Create new recovery key' }).click();
      const key = a.page.getByRole('dialog', { name: 'Your new recovery key' });
      await key.waitFor({ timeout: 60000 });
      assert.match(await key.getByLabel('Recovery key').innerText(), /^([0-9A-Z]{4}-){13}[0-9A-Z]{4}$/);
      await a.page.mouse.click(5, 5);
      assert.equal(await key.count(), 1);
      assert.equal((await s.backs[0].call('status')).ok.account.recovery_acknowledged, false);
      await key.getByRole('button', { name: "I've saved it" }).click();
      await key.waitFor({ state: 'detached', timeout: 30000 });
      assert.equal((await s.backs[0].call('status')).ok.account.recovery_acknowledged, true);
      await a.page.getByRole('heading', { name: 'Settings' }).waitFor();
      await a.page.getByRole('button', { name: 'Dark' }).click();
      assert.equal(await a.page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      await a.page.getByText('Verification code for', { exact: false }).count();
      await a.shot('live-settings-dark');
      await clean(a);
      await clean(b);
    } finally {
      await s.close();
    }
  });

  it('keeps a file in both vaults, exports and deletes it, and sends one', async (t) => {
    const s = await pair(['rosa', 'sam']);
    const [a] = s.pages;
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvex-files-'));
    try {
      if (!(await needs(t, s.backs[0], 'vault_list', 'cloud_list', 'send'))) return;
      const src = path.join(dir, 'notes.txt');
      fs.writeFileSync(src, 'meeting at noon\n');
      const out = path.join(dir, 'out.txt');
      a.prog.dialogs = { 'plugin:dialog|open': src, 'plugin:dialog|save': out };
      await addByName(a.page, 'sam');
      await a.page.locator('.sidebar').getByRole('button', { name: 'Send', exact: true }).click();
      await a.page.getByRole('button', { name: 'Choose a file' }).click();
      await a.page.locator('label.item', { hasText: 'sam' }).click();
      await a.page.getByRole('button', { name: 'Encrypt & send' }).click();
      await a.page.locator('.chat-head', { hasText: 'sam' }).waitFor({ timeout: 60000 });
      for (const [tab, done] of [['cloud', 'Encrypted and stored notes.txt'], ['local', 'Added notes.txt to your vault']]) {
        await a.page.locator('.sidebar').getByRole('button', { name: 'Send', exact: true }).click();
        await a.page.getByRole('button', { name: 'Choose a file' }).click();
        await a.page.getByRole('button', { name: tab === 'cloud' ? 'Morvex Cloud Vault' : "This device's vault" }).click();
        await a.page.getByRole('button', { name: 'Encrypt & store' }).click();
        await toastSaying(a.page, done);
      }
      await a.page.getByRole('button', { name: 'Vault', exact: true }).click();
      const item = a.page.locator('.item', { hasText: 'notes.txt' });
      await item.getByRole('button', { name: 'Open' }).click();
      await toastSaying(a.page, 'Decrypted and exported');
      assert.equal(fs.readFileSync(out, 'utf8'), 'meeting at noon\n');
      await item.getByRole('button', { name: 'Delete' }).click();
      await toastSaying(a.page, 'Deleted');
      await a.page.getByText('Your vault is empty').waitFor();
      await a.page.getByRole('button', { name: 'Cloud Vault' }).click();
      await a.page.locator('.item', { hasText: 'notes.txt' }).getByRole('button', { name: 'Delete' }).click();
      await a.page.getByText('Nothing in your Cloud Vault').waitFor({ timeout: 30000 });
      await clean(a);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
      await s.close();
    }
  });

  it('approves a second device by its code and then removes it', async (t) => {
    const s = await pair(['vera']);
    const [a] = s.pages;
    const phone = new Live(build, live.server.url);
    try {
      if (!(await needs(t, s.backs[0], 'devices', 'pending_enrollments'))) return;
      const begun = await phone.call('begin_enrollment', {
        passphrase: 'phone passphrase', server: 'https://morvex.example', username: 'vera', password: 'correct horse battery', device_name: 'Vera phone',
      });
      assert.ok(begun.ok, JSON.stringify(begun));
      await a.page.getByRole('button', { name: 'Devices', exact: true }).click();
      await a.page.getByText('Pending requests').waitFor({ timeout: 30000 });
      await a.page.getByRole('button', { name: 'Review' }).click();
      const dialog = a.page.getByRole('dialog');
      let code = null;
      for (let i = 0; i < 60 && !code; i++) {
        const r = await phone.call('enrollment_code', {});
        code = r.ok && r.ok.code;
        if (!code) await a.page.waitForTimeout(500);
      }
      await dialog.locator('.code', { hasText: code }).waitFor({ timeout: 30000 });
      await a.shot('live-devices-review-light');
      await dialog.getByRole('button', { name: 'Codes match — add device' }).click();
      await dialog.waitFor({ state: 'detached', timeout: 60000 });
      let done = false;
      for (let i = 0; i < 60 && !done; i++) {
        const r = await phone.call('complete_enrollment', {});
        done = !!(r.ok && r.ok.done);
        if (!done) await a.page.waitForTimeout(500);
      }
      assert.ok(done, 'the new device completed its enrollment');
      const row = a.page.locator('.item', { hasText: 'Vera phone' });
      await row.getByRole('button', { name: 'Remove' }).click({ timeout: 30000 });
      await a.page.getByRole('dialog').getByRole('button', { name: 'Remove device' }).click();
      await row.locator('.pill.bad', { hasText: 'Removed' }).waitFor({ timeout: 30000 });
      await clean(a);
    } finally {
      await phone.close();
      await s.close();
    }
  });

  it('encrypts a file for a contact, who opens it and sees who signed it', async (t) => {
    const s = await pair(['tara', 'uma']);
    const [a, b] = s.pages;
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvex-files-'));
    try {
      if (!(await needs(t, s.backs[0], 'encrypt_file'))) return;
      const src = path.join(dir, 'plan.txt');
      fs.writeFileSync(src, 'the plan\n');
      const pkg = path.join(dir, 'plan.txt.morvex');
      await addByName(a.page, 'uma');
      await addByName(b.page, 'tara');
      a.prog.dialogs = { 'plugin:dialog|open': src, 'plugin:dialog|save': pkg };
      await a.page.getByRole('button', { name: 'Vault', exact: true }).click();
      await a.page.getByRole('button', { name: 'Encrypt a file' }).click();
      await a.page.getByLabel('Also for uma').check();
      await a.page.getByRole('button', { name: 'Choose file to encrypt' }).click();
      await toastSaying(a.page, 'Encrypted package saved');
      const plain = path.join(dir, 'plan-open.txt');
      b.prog.dialogs = { 'plugin:dialog|open': pkg, 'plugin:dialog|save': plain };
      await b.page.getByRole('button', { name: 'Vault', exact: true }).click();
      await b.page.getByRole('button', { name: 'Encrypt a file' }).click();
      await b.page.getByRole('button', { name: 'Choose package to open' }).click();
      for (let i = 0; i < 300 && !b.prog.log.some((m) => m.cmd === 'plugin:dialog|message'); i++) await b.page.waitForTimeout(100);
      assert.equal(b.prog.log.find((m) => m.cmd === 'plugin:dialog|message').args.message, 'Decrypted plan.txt. Signed by tara.');
      assert.equal(fs.readFileSync(plain, 'utf8'), 'the plan\n');
      await clean(a);
      await clean(b);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
      await s.close();
    }
  });
});
