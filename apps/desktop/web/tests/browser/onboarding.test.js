import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ACCOUNT, T0, browserSuite, clean, open, runFor, status, until } from './setup.js';
import { err, ok, seq } from './program.js';

const fresh = { status: ok({ account: null, profile_exists: false, unlocked: false }) };
const CODE = 'ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789-ABCD-EFGH-JKMN-PQRS-TVWX-YZ01';

describe('onboarding', () => {
  const env = browserSuite({ before, after });

  it('creates an account through seven steps with each limit held', async () => {
    const created = [];
    const p = await open(env, {
      ...fresh,
      create_account: (args) => {
        created.push(args);
        return created.length === 1 ? err('That name is already taken.') : ok({ recovery_code: CODE, account: {} });
      },
      ack_recovery: ok({}),
    });
    const { page } = p;
    await page.getByRole('heading', { name: 'Welcome' }).waitFor();
    await p.shot('welcome-light');
    await page.getByRole('button', { name: 'Create a new account' }).click();
    const cont = page.getByRole('button', { name: 'Continue' });
    const user = page.getByLabel('Email or username');
    const pass = page.getByLabel('Password');
    assert.equal(await user.evaluate((e) => e === document.activeElement), true);
    assert.equal(await page.getByRole('img', { name: 'Step 1 of 7' }).count(), 1);
    // Step 1: 3 and 12 code units, one short of each keeps it disabled.
    for (const [u, pw, enabled] of [
      ['ab', 'x'.repeat(12), false],
      ['abc', 'x'.repeat(11), false],
      ['   ', 'x'.repeat(12), true],
      ['abc', 'x'.repeat(12), true],
    ]) {
      await user.fill(u);
      await pass.fill(pw);
      assert.equal(await cont.isEnabled(), enabled, `${JSON.stringify(u)} / ${pw.length}`);
    }
    await user.fill('ab');
    await pass.press('Enter');
    assert.equal(await page.getByRole('heading', { name: 'Create your account' }).count(), 1, 'Enter with a short name');
    await user.fill('alice');
    await pass.press('Enter');
    await page.getByRole('heading', { name: 'Create your Morvex Identity' }).waitFor();
    await page.getByRole('button', { name: 'Create my identity' }).click();
    // Step 3: the default device name, and a blank one refused.
    const name = page.getByLabel('Device name');
    assert.equal(await name.inputValue(), 'My computer');
    await name.fill('   ');
    assert.equal(await page.getByRole('button', { name: 'Continue' }).isEnabled(), false);
    await name.fill(' Work laptop ');
    await name.press('Enter');
    // Step 4: 8 code units with an equal confirmation.
    await page.getByRole('heading', { name: 'Protect this device' }).waitFor();
    const pp = page.getByLabel('Device passphrase');
    const pp2 = page.getByLabel('Confirm passphrase');
    const create = page.getByRole('button', { name: 'Create account' });
    await pp.fill('1234567');
    await pp2.fill('1234567');
    assert.equal(await create.isEnabled(), false, '7 code units');
    await pp.fill('12345678');
    await pp2.fill('');
    assert.equal(await page.getByText("Passphrases don't match.").count(), 0);
    assert.equal(await create.isEnabled(), false, 'empty confirmation');
    await pp2.fill('1234567x');
    assert.equal(await page.getByText("Passphrases don't match.").count(), 1);
    await pp2.fill('12345678');
    assert.equal(await create.isEnabled(), true);
    // Back to step 1 and forward keeps everything typed.
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Back' }).click();
    assert.equal(await user.inputValue(), 'alice');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Create my identity' }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    assert.equal(await pp.inputValue(), '12345678');
    // The core's sentence verbatim, the fields kept.
    await pp2.press('Enter');
    await page.getByRole('status').filter({ hasText: 'That name is already taken.' }).waitFor();
    assert.equal(await page.getByRole('status').innerText(), 'That name is already taken.');
    assert.equal(await page.getByRole('status').getAttribute('class'), 'toast err');
    await p.shot('create-taken-light');
    assert.equal(await pp.inputValue(), '12345678');
    assert.equal(await pp2.inputValue(), '12345678');
    await create.click();
    await page.getByRole('heading', { name: 'Your recovery key' }).waitFor();
    assert.deepEqual(created[1], {
      server: 'https://morvex.example',
      username: 'alice',
      password: 'x'.repeat(12),
      device_name: ' Work laptop ',
      passphrase: '12345678',
    });
    assert.equal(await page.getByLabel('Recovery key').innerText(), CODE);
    await p.shot('create-recovery-light');
    await page.getByRole('button', { name: "I've saved it" }).click();
    const cont6 = page.getByRole('button', { name: 'Continue' });
    assert.equal(await cont6.isEnabled(), false);
    await page.getByLabel("I understand, and I've stored my recovery key somewhere safe.").check();
    await cont6.click();
    await page.getByRole('heading', { name: "You're all set" }).waitFor();
    assert.equal(await page.getByRole('img', { name: 'Step 7 of 7' }).count(), 1);
    assert.equal(p.backend.of('ack_recovery').length, 1);
    await p.shot('create-done-light');
    await page.getByRole('button', { name: 'Open Morvex' }).click();
    await page.waitForFunction(() => true);
    assert.equal(p.backend.of('status').length >= 2, true);
    await clean(p);
    await p.close();
  });
});

// Fills the add-device form and asks for approval.
async function requestApproval(page) {
  await page.getByLabel('Email or username').fill('alice');
  await page.getByLabel('Account password').fill('pw');
  await page.getByLabel('New device passphrase').fill('12345678');
  await page.getByRole('button', { name: 'Request approval' }).click();
}

// A request whose code was shown and that then dies, `word` being "rejected"
// or "expired", at the next poll: the page once it shows `seen`.
async function deadRequest(env, word, seen) {
  const p = await open(env, {
    ...fresh,
    begin_enrollment: ok({}),
    enrollment_code: ok({ code: '482 915' }),
    complete_enrollment: seq(ok({ done: false, account: {} }), err(`invalid input: enrollment ${word}`)),
  }, { clock: T0 });
  const { page } = p;
  await until(page, async () => (await page.getByRole('button', { name: 'Add this device to my account' }).count()) > 0);
  await page.getByRole('button', { name: 'Add this device to my account' }).click();
  await requestApproval(page);
  await until(page, async () => (await page.getByText('482 915').count()) > 0);
  await runFor(page, 5000);
  await until(page, async () => (await page.getByText(seen).count()) > 0);
  await p.shot(`enroll-${word}-light`);
  return p;
}

describe('adding this device and recovering', () => {
  const env = browserSuite({ before, after });

  it('holds the add-device limits and sends the form as typed', async () => {
    const p = await open(env, { ...fresh, begin_enrollment: ok({}), enrollment_code: ok({ code: null }) });
    const { page } = p;
    await page.getByRole('button', { name: 'Add this device to my account' }).click();
    const button = page.getByRole('button', { name: 'Request approval' });
    await page.getByLabel('Email or username').fill('alice');
    await page.getByLabel('Account password').fill('pw');
    await page.getByLabel('Device name').fill('');
    await page.getByLabel('New device passphrase').fill('1234567');
    assert.equal(await button.isEnabled(), false, '7 code units');
    await page.getByLabel('New device passphrase').fill('12345678');
    assert.equal(await button.isEnabled(), true, '8 code units');
    await page.getByLabel('New device passphrase').press('Enter');
    await page.getByRole('heading', { name: 'Approve on another device' }).waitFor();
    assert.deepEqual(p.backend.of('begin_enrollment')[0].args, {
      server: 'https://morvex.example',
      username: 'alice',
      password: 'pw',
      device_name: '',
      passphrase: '12345678',
    });
    await p.shot('enroll-waiting-light');
    await clean(p);
    await p.close();
  });

  it('shows a rejected request and lets the person start again', async () => {
    const p = await deadRequest(env, 'rejected', 'Request rejected');
    const { page } = p;
    const calls = p.backend.calls.length;
    await runFor(page, 10000);
    assert.equal(p.backend.calls.length, calls, 'no polling after the rejection');
    await page.getByRole('button', { name: 'Start again' }).click();
    await page.getByRole('heading', { name: 'Welcome' }).waitFor();
    await clean(p);
    await p.close();
  });

  // After a restart the loaded client's request is pending and onboarding
  // resumes at the approval; a dead request must lead back to every way in.
  for (const [word, seen] of [
    ['rejected', 'Request rejected'],
    ['expired', 'Request expired'],
  ]) {
    it(`leaves the ${word} request for the add-device form, also after a restart`, async () => {
      const pending = { ...ACCOUNT, pending_enrollment: true };
      const p = await open(env, {
        status: ok(status({ account: pending })),
        enrollment_code: err(`invalid input: enrollment ${word}`),
        begin_enrollment: ok({}),
      }, { clock: T0 });
      const { page } = p;
      await until(page, async () => (await page.getByText('Waiting for your other device…').count()) > 0);
      await runFor(page, 2500);
      await until(page, async () => (await page.getByText(seen).count()) > 0);
      await p.shot(`enroll-${word}-resumed-light`);
      const calls = p.backend.calls.length;
      await runFor(page, 10000);
      assert.equal(p.backend.calls.length, calls, 'no polling after a dead request');
      // Each way in is reachable; adding this device starts with the form.
      for (const [button, heading] of [
        ['Create a new account', 'Create your account'],
        ['Recover with my recovery key', 'Recover your account'],
        ['Add this device to my account', 'Add this device'],
      ]) {
        await page.getByRole('button', { name: 'Start again' }).or(page.getByRole('button', { name: 'Back' })).first().click();
        await page.getByRole('heading', { name: 'Welcome' }).waitFor();
        await page.getByRole('button', { name: button }).click();
        await page.getByRole('heading', { name: heading }).waitFor();
      }
      await requestApproval(page);
      await until(page, async () => (await page.getByRole('heading', { name: 'Approve on another device' }).count()) > 0);
      assert.equal(p.backend.of('begin_enrollment').length, 1);
      await clean(p);
      await p.close();
    });
  }

  it('shows an expired request once the code was shown', async () => {
    const p = await deadRequest(env, 'expired', 'Request expired');
    const { page } = p;
    await page.getByRole('button', { name: 'Start again' }).click();
    await page.getByRole('heading', { name: 'Welcome' }).waitFor();
    await clean(p);
    await p.close();
  });

  it('holds the recovery limits and sends revoke_others as a boolean', async () => {
    const p = await open(env, { ...fresh, recover: seq(err('invalid input: recovery key checksum mismatch (typo?)'), ok({ account: {} })) });
    const { page } = p;
    await page.getByRole('button', { name: 'Recover with my recovery key' }).click();
    const button = page.getByRole('button', { name: 'Recover account' });
    const code = page.getByLabel('Recovery key');
    await page.getByLabel('Email or username').fill('alice');
    await page.getByLabel('New device passphrase').fill('12345678');
    for (const [text, enabled] of [
      ['A'.repeat(49), false],
      ['A'.repeat(50), true],
      ['A'.repeat(56), true],
      [CODE.toLowerCase(), true],
    ]) {
      await code.fill(text);
      assert.equal(await button.isEnabled(), enabled, `${text.length} code units`);
    }
    await code.press('Enter');
    assert.equal(p.backend.of('recover').length, 0, 'Enter in the key makes a new line');
    await code.fill(CODE.toLowerCase());
    await page.getByLabel('Sign out and revoke all my other devices (recommended if a device was lost or stolen)').uncheck();
    await button.click();
    await page.getByRole('status').waitFor();
    assert.equal(await page.getByRole('status').innerText(), 'invalid input: recovery key checksum mismatch (typo?)');
    assert.equal(await code.inputValue(), CODE.toLowerCase());
    await p.shot('recover-error-light');
    await button.click();
    for (let i = 0; i < 100 && p.backend.of('recover').length < 2; i++) await page.waitForTimeout(20);
    const sent = p.backend.of('recover').map((c) => c.args);
    assert.deepEqual(sent[1], {
      server: 'https://morvex.example',
      username: 'alice',
      recovery_code: CODE.toLowerCase(),
      device_name: 'My computer',
      passphrase: '12345678',
      revoke_others: false,
    });
    await clean(p);
    await p.close();
  });
});
