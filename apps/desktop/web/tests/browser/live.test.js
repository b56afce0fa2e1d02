// Whole flows against the real core: two profiles through the bridge host and
// the local account server. Skipped when those programs are not built.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browserSuite, clean, open } from './setup.js';
import { Live, accountServer, enrollmentProxy, liveBuild, liveHttp } from './live.js';
import { openPage } from './harness.js';
import { createAccount, submitAccount } from './flows.js';

const build = liveBuild();

// Fills and sends the add-device form, up to the approval view.
async function requestApproval(page, username) {
  await page.getByLabel('Email or username').fill(username);
  await page.getByLabel('Account password').fill('correct horse battery');
  await page.getByLabel('New device passphrase').fill('device passphrase');
  await page.getByRole('button', { name: 'Request approval' }).click();
  await page.getByRole('heading', { name: 'Approve on another device' }).waitFor({ timeout: 60000 });
}

// Every file and folder under `dir`, by relative path.
const files = (dir) => fs.readdirSync(dir, { recursive: true }).sort();
const NOT_YET = 'This is not available in this version yet.';

describe('live flows', { skip: build ? false : 'the bridge host and the account server are not built' }, () => {
  const env = browserSuite({ before, after });
  let server;
  before(async () => {
    server = await accountServer(build);
  });
  after(() => server && server.close());

  it('settles the calls of a host that has ended with an error', async () => {
    const gone = new Live(build, server.url);
    try {
      const open = gone.call('status', {});
      const exited = new Promise((resolve) => gone.child.once('exit', resolve));
      gone.child.kill('SIGKILL');
      await open; // answered before the signal or settled by the exit: either way it ends
      await exited;
      const late = await gone.call('status', {});
      assert.match(late.error, /^bridge host exited/);
    } finally {
      await gone.close();
    }
  });

  it('creates two accounts, adds and verifies a contact, and finds the name taken', async () => {
    const alice = new Live(build, server.url);
    const bob = new Live(build, server.url);
    const a = await open(env, {}, { backend: alice });
    const b = await open(env, {}, { backend: bob });
    try {
      const code = await createAccount(a, 'alice');
      assert.match(code, /^([0-9A-Z]{4}-){13}[0-9A-Z]{4}$/);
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
        await submitAccount(c.page, 'alice');
        await c.page.getByRole('status').waitFor({ timeout: 60000 });
        assert.equal(await c.page.getByRole('status').innerText(), 'That name is already taken.');
        await clean(c);
      } finally {
        await c.close();
        await carol.close();
      }
      await clean(a);
      await clean(b);
    } finally {
      await a.close();
      await b.close();
      await alice.close();
      await bob.close();
    }
  });

  it('sends at each level, reads on the other side, reveals line by line and creates a group', async (t) => {
    const alice = new Live(build, server.url);
    const bob = new Live(build, server.url);
    const a = await open(env, {}, { backend: alice });
    const b = await open(env, {}, { backend: bob });
    try {
      await createAccount(a, 'alice2');
      const probe = await alice.call('send', {});
      if (probe.error && (probe.error.startsWith('unknown command') || probe.error === NOT_YET)) {
        t.skip('the bridge cannot send messages yet');
        return;
      }
      await createAccount(b, 'bob2');
      assert.ok((await alice.call('add_contact', { username: 'bob2' })).ok);
      assert.ok((await bob.call('add_contact', { username: 'alice2' })).ok);
      // Alice starts the conversation and sends at each level.
      await a.page.getByRole('button', { name: 'Messages' }).click();
      await a.page.getByRole('button', { name: 'New message' }).click();
      await a.page.getByRole('dialog').locator('.item', { hasText: 'bob2' }).click();
      await a.page.locator('.chat-head', { hasText: 'bob2' }).waitFor();
      const box = a.page.getByLabel('Message', { exact: true });
      for (const [level, name] of [['base', 'Base'], ['strong', 'Strong'], ['ultra', 'Ultra']]) {
        await a.page.getByRole('radio', { name }).click();
        await box.fill(`Hello at ${level}`);
        await box.press('Enter');
        await a.page.locator('.bubble.out', { hasText: `Hello at ${level}` }).waitFor({ timeout: 60000 });
      }
      await a.page.getByRole('button', { name: 'Message rules' }).click();
      await a.page.getByText('Ultra-Plenked', { exact: true }).click();
      await box.fill('one\ntwo\nthree');
      await box.press('Enter');
      await a.page.locator('.tomb', { hasText: 'Ultra-Plenked message sent (3 lines). No copy is kept.' }).waitFor({ timeout: 60000 });
      await a.shot('live-alice-thread-light');
      // Bob reads them after his next sync.
      await b.page.getByRole('button', { name: 'Messages' }).click();
      await b.page.locator('.conv', { hasText: 'alice2' }).click({ timeout: 30000 });
      for (const [level, name] of [['base', 'Base'], ['strong', 'Strong'], ['ultra', 'Ultra']]) {
        const bubble = b.page.locator('.bubble', { hasText: `Hello at ${level}` });
        await bubble.waitFor({ timeout: 30000 });
        assert.equal(await bubble.locator('.lvl').innerText(), name);
      }
      await b.page.getByText('Ultra-Plenked · 3 of 3 lines left').waitFor({ timeout: 30000 });
      await b.page.getByRole('button', { name: 'Read' }).click();
      const reader = b.page.getByRole('dialog');
      for (const [button, line] of [['Reveal first line', 'one'], ['Next line', 'two'], ['Next line', 'three']]) {
        await reader.getByRole('button', { name: button }).click();
        await reader.locator('.plenk-line', { hasText: line }).waitFor();
      }
      await b.shot('live-bob-reader-light');
      await reader.getByRole('button', { name: 'Finish' }).click();
      await reader.getByText('That was the last line. Nothing remains on this device.').waitFor();
      await reader.getByRole('button', { name: 'Close' }).click();
      // Alice makes a group with Bob; it reaches him.
      await a.page.getByRole('button', { name: 'New message' }).click();
      const dialog = a.page.getByRole('dialog');
      await dialog.getByRole('button', { name: 'Group' }).click();
      await dialog.getByLabel('Group name').fill('Atlas');
      await dialog.locator('.item', { hasText: 'bob2' }).click();
      await dialog.getByRole('button', { name: 'Create group with 1 person' }).click();
      await a.page.locator('.notice', { hasText: 'You created the group "Atlas"' }).waitFor({ timeout: 60000 });
      await b.page.locator('.conv', { hasText: 'Atlas' }).waitFor({ timeout: 30000 });
      await clean(a);
      await clean(b);
    } finally {
      await a.close();
      await b.close();
      await alice.close();
      await bob.close();
    }
  });

  it('leaves a rejected or an expired request for a new one, also after a restart, with nothing left behind', async () => {
    const proxy = await enrollmentProxy(server.url);
    const desk = new Live(build, server.url);
    const laptop = new Live(build, proxy.url);
    let p = await open(env, {}, { backend: laptop });
    try {
      const made = await desk.call('create_account', {
        server: 'https://morvex.example', username: 'erin', password: 'correct horse battery', device_name: 'Desk', passphrase: 'pp',
      });
      assert.ok(made.ok, JSON.stringify(made));
      // The laptop asks to join; Erin's desk turns the request down.
      await p.page.getByRole('button', { name: 'Add this device to my account' }).click();
      await requestApproval(p.page, 'erin');
      let listed = [];
      for (let i = 0; i < 100 && listed.length === 0; i++) listed = (await desk.call('pending_enrollments')).ok;
      assert.deepEqual(await desk.call('reject_enrollment', { id: listed[0].id }), { ok: {} });
      await p.page.getByText('Request rejected').waitFor({ timeout: 30000 });

      // The program is closed and opened again; its profile still holds a
      // view and the temporary file of an interrupted save.
      await p.close();
      p = null;
      await laptop.restart();
      fs.mkdirSync(path.join(laptop.profile, 'tmp', 'view', 'v1'), { recursive: true });
      fs.writeFileSync(path.join(laptop.profile, 'tmp', 'view', 'v1', 'secret.txt'), 'plaintext');
      fs.writeFileSync(path.join(laptop.profile, '.tmpAb12Cd'), 'sealed copy');
      p = await open(env, {}, { backend: laptop });
      await p.page.getByLabel('Device passphrase').fill('device passphrase');
      await p.page.getByRole('button', { name: 'Unlock' }).click();
      await p.page.getByText('Request rejected').waitFor({ timeout: 30000 });
      await p.shot('live-enroll-rejected-restarted');
      await p.page.getByRole('button', { name: 'Start again' }).click();
      await p.page.getByRole('button', { name: 'Add this device to my account' }).click();
      await requestApproval(p.page, 'erin');
      assert.deepEqual(files(laptop.profile), ['keystore.json', 'state.bin'], 'the new request alone');

      // The new request expires; Erin makes a new account on the laptop instead.
      proxy.status = 'expired';
      await p.page.getByText('Request expired').waitFor({ timeout: 30000 });
      await p.shot('live-enroll-expired');
      await p.page.getByRole('button', { name: 'Start again' }).click();
      await createAccount(p, 'erin-laptop');
      const account = (await laptop.call('status')).ok.account;
      assert.equal(account.username, 'erin-laptop');
      assert.equal(account.pending_enrollment, false);
      await clean(p);
    } finally {
      if (p) await p.close();
      await desk.close();
      await laptop.close();
      proxy.close();
    }
  });

  it('creates an account over the development bridge', async () => {
    const host = await liveHttp(build, 'dev_Tok-1');
    // The page posts to the fixed development port; the test hands each
    // request to the host's own port and the account server's address in.
    const route = async (page) => {
      await page.route('http://127.0.0.1:1430/rpc/**', async (r) => {
        const req = r.request();
        let body = req.postData();
        if (req.url().endsWith('/rpc/create_account')) body = body.replace('"https://morvex.example"', JSON.stringify(server.url));
        const response = await r.fetch({ url: req.url().replace('http://127.0.0.1:1430', host.url), postData: body });
        await r.fulfill({ response, headers: { ...response.headers(), 'access-control-allow-origin': '*' } });
      });
      await page.route('https://morvex.example/version.json', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"build":"dev"}' }));
    };
    const p = await openPage(env, { url: '#devbridge=dev_Tok-1', policy: false, route });
    try {
      await createAccount(p, 'dave');
      assert.equal(await p.page.getByText('Development bridge').count(), 1);
      await p.shot('live-devbridge-home-light');
      assert.deepEqual(await p.violations(), []);
      // Failing replies (commands the host does not have yet) are logged by
      // the browser itself; nothing else is.
      assert.deepEqual(p.problems.filter((x) => !/status of 4\d\d/.test(x)), []);
    } finally {
      await p.close();
      await host.close();
    }
  });
});
