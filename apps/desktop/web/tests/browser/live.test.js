// Whole flows against the real core: two profiles through the bridge host and
// the local account server. Skipped when those programs are not built.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, clean, open } from './setup.js';
import { Live, accountServer, liveBuild } from './live.js';

const build = liveBuild();

async function createAccount(p, username) {
  const { page } = p;
  await page.getByRole('button', { name: 'Create a new account' }).click();
  await page.getByLabel('Email or username').fill(username);
  await page.getByLabel('Password').fill('correct horse battery');
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByRole('button', { name: 'Create my identity' }).click();
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByLabel('Device passphrase').fill('device passphrase');
  await page.getByLabel('Confirm passphrase').fill('device passphrase');
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.getByRole('heading', { name: 'Your recovery key' }).waitFor({ timeout: 60000 });
  const code = await page.getByLabel('Recovery key').innerText();
  await page.getByRole('button', { name: "I've saved it" }).click();
  await page.getByLabel("I understand, and I've stored my recovery key somewhere safe.").check();
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByRole('button', { name: 'Open Morvex' }).click();
  await page.getByRole('heading', { name: /^Good / }).waitFor();
  return code;
}

describe('live flows', { skip: build ? false : 'the bridge host and the account server are not built' }, () => {
  const env = browserSuite({ before, after });
  let server;
  before(async () => {
    server = await accountServer(build);
  });
  after(() => server && server.close());

  it('creates two accounts, adds and verifies a contact, and finds the name taken', async () => {
    const alice = new Live(build, server.url);
    const bob = new Live(build, server.url);
    const a = await open(env, {}, { backend: alice });
    const b = await open(env, {}, { backend: bob });
    try {
      await a.page.getByRole('heading', { name: 'Welcome' }).waitFor();
      const code = await createAccount(a, 'alice');
      assert.match(code, /^([0-9A-Z]{4}-){13}[0-9A-Z]{4}$/);
      await b.page.getByRole('heading', { name: 'Welcome' }).waitFor();
      await createAccount(b, 'bob');
      await a.shot('live-home-light');
      assert.equal(await a.page.locator('.banner.warn').count(), 0, 'recovery acknowledged');
      const added = await alice.call('add_contact', { username: 'bob' });
      assert.ok(added.ok, JSON.stringify(added));
      const contacts = await alice.call('contacts', {});
      const bobId = contacts.ok[0].account_id;
      const sn = await bob.call('safety_number', { account_id: (await bob.call('add_contact', { username: 'alice' })).ok ? (await bob.call('contacts', {})).ok[0].account_id : '' });
      assert.ok(sn.ok, JSON.stringify(sn));
      const verified = await alice.call('verify_contact', { account_id: bobId, code: sn.ok.safety_number });
      assert.deepEqual(verified, { ok: { verified: true } });
      // A third profile meets the taken name with its exact sentence.
      const carol = new Live(build, server.url);
      const c = await open(env, {}, { backend: carol });
      try {
        await c.page.getByRole('heading', { name: 'Welcome' }).waitFor();
        await c.page.getByRole('button', { name: 'Create a new account' }).click();
        await c.page.getByLabel('Email or username').fill('alice');
        await c.page.getByLabel('Password').fill('correct horse battery');
        await c.page.getByRole('button', { name: 'Continue' }).click();
        await c.page.getByRole('button', { name: 'Create my identity' }).click();
        await c.page.getByRole('button', { name: 'Continue' }).click();
        await c.page.getByLabel('Device passphrase').fill('device passphrase');
        await c.page.getByLabel('Confirm passphrase').fill('device passphrase');
        await c.page.getByRole('button', { name: 'Create account' }).click();
        await c.page.getByRole('status').waitFor({ timeout: 60000 });
        assert.equal(await c.page.getByRole('status').innerText(), 'That name is already taken.');
        await clean(c);
      } finally {
        await c.close();
        carol.close();
      }
      await clean(a);
      await clean(b);
    } finally {
      await a.close();
      await b.close();
      alice.close();
      bob.close();
    }
  });
});
