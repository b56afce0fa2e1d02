import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, clean, open } from './setup.js';
import { err, ok } from './program.js';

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
