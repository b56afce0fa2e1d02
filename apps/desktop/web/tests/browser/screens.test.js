import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ACCOUNT, browserSuite, clean, open, signedIn, status } from './setup.js';
import { err, fixture, ok, seq } from './program.js';

const BOB = '7d2e9f10-4c5b-4a6d-8e7f-90a1b2c3d4e5';
const toast = async (page) => (await page.getByRole('status').waitFor(), page.getByRole('status').innerText());
const SAFETY = '12345 67890 11111 22222 33333 44444 55555 66666 77777 88888 99999 00000';

async function go(p, route) {
  await p.page.getByRole('heading', { name: /^Good / }).waitFor();
  await p.page.getByRole('button', { name: route, exact: true }).click();
}

// A recorded answer that waits until the test lets it go.
function gate(answer) {
  let release;
  const held = new Promise((r) => (release = r));
  const fn = async () => (await held, answer);
  return { fn, release: () => release() };
}

const saveArgs = (p) => p.prog.log.filter((m) => m.cmd === 'plugin:dialog|save').map((m) => m.args.options);

describe('send screen', () => {
  const env = browserSuite({ before, after });

  it('lists the three files dropped on home and sends them to a ticked contact', async () => {
    const p = await open(env, signedIn({ send: ok({ conv: 'c-new' }), messages: ok([]) }));
    const { page } = p;
    await page.getByRole('heading', { name: /^Good / }).waitFor();
    for (let i = 0; i < 50 && p.prog.listeners.size < 4; i++) await page.waitForTimeout(20);
    await p.prog.drop(page, ['/home/alice/a.pdf', 'C:\\Users\\alice\\b c.txt', '/tmp/a.pdf']);
    await page.getByRole('heading', { name: 'Send securely' }).waitFor();
    const rows = page.locator('.card', { hasText: '1 · Choose files' }).locator('.stack .row');
    assert.deepEqual(await rows.locator('.grow').allInnerTexts(), ['a.pdf', 'b c.txt', 'a.pdf']);
    const action = page.getByRole('button', { name: 'Encrypt & send' });
    assert.equal(await action.isDisabled(), true, 'no recipient yet');
    await page.locator('label.item', { hasText: 'bob' }).click();
    await page.getByLabel('Note').fill('For the meeting');
    await p.shot('send-files-light');
    await action.click();
    await page.locator('.nav[aria-current="true"]', { hasText: 'Messages' }).waitFor();
    assert.deepEqual(p.backend.of('send')[0].args, {
      to: [BOB],
      text: 'For the meeting',
      files: ['/home/alice/a.pdf', 'C:\\Users\\alice\\b c.txt', '/tmp/a.pdf'],
    });
    await clean(p);
    await p.close();
  });

  it('stores each file in turn and keeps files added while it stores', async () => {
    const slow = gate(ok({ id: 'v9' }));
    const p = await open(env, signedIn({ vault_add: seq(ok({ id: 'v8' }), slow.fn, ok({ id: 'v10' })) }), {
      dialogs: { 'plugin:dialog|open': '/home/alice/one.txt' },
    });
    const { page } = p;
    await go(p, 'Send');
    await page.getByRole('button', { name: 'Choose a file' }).click();
    await page.getByRole('button', { name: 'Add another' }).click();
    await page.getByRole('button', { name: "This device's vault" }).click();
    await page.getByRole('button', { name: 'Encrypt & store' }).click();
    await page.getByRole('button', { name: 'Encrypting…' }).waitFor();
    for (let i = 0; i < 50 && p.backend.of('vault_add').length < 2; i++) await page.waitForTimeout(20);
    for (let i = 0; i < 50 && p.prog.listeners.size < 4; i++) await page.waitForTimeout(20);
    await p.prog.drop(page, ['/home/alice/late.txt']);
    await page.getByText('late.txt').waitFor();
    slow.release();
    await page.getByRole('button', { name: 'Encrypt & store' }).waitFor();
    const rows = page.locator('.card', { hasText: '1 · Choose files' }).locator('.stack .row .grow');
    assert.deepEqual(await rows.allInnerTexts(), ['late.txt'], 'the late file is kept; the stored ones are gone');
    assert.deepEqual(p.backend.of('vault_add').map((c) => c.args), [{ path: '/home/alice/one.txt' }, { path: '/home/alice/one.txt' }]);
    assert.equal(await toast(page), 'Added one.txt to your vault');
    await clean(p);
    await p.close();
  });
});

describe('vault screen', () => {
  const env = browserSuite({ before, after });

  it('shows hostile names literally and suggests only their last component', async () => {
    const p = await open(env, signedIn({ vault_list: ok(fixture('vault')), vault_usage: ok({ bytes: 6029312 }), vault_export: ok({ bytes: 9 }) }), {
      dialogs: { 'plugin:dialog|save': '/home/alice/x' },
    });
    const { page } = p;
    await go(p, 'Vault');
    const names = page.locator('.item .ellipsis');
    await names.first().waitFor();
    assert.deepEqual(await names.allInnerTexts(), ['%s%n<b>x</b>&.txt', 'return-2025.pdf', '../../x']);
    assert.equal(await page.locator('.item b').count(), 0, 'no markup from a name');
    assert.equal(await page.locator('.item', { hasText: 'return-2025.pdf' }).locator('.faint').innerText(), 'Taxes · 717 KB · opened Mar 10 · tax, 2025');
    assert.deepEqual(await page.locator('button.pill').allInnerTexts(), ['📁 Taxes', '📁 Photos']);
    assert.match(await page.locator('p.faint').innerText(), /^5\.8 MB encrypted on this device\./);
    await page.locator('.item', { hasText: '../../x' }).getByRole('button', { name: 'Open' }).click();
    assert.equal(await toast(page), 'Decrypted and exported');
    assert.deepEqual(saveArgs(p), [{ title: 'Export decrypted copy', defaultPath: 'x' }]);
    assert.deepEqual(p.backend.of('vault_export')[0].args, { id: 'v3', dest: '/home/alice/x' });
    await page.getByRole('button', { name: 'Favorites' }).click();
    assert.deepEqual(await names.allInnerTexts(), ['return-2025.pdf']);
    await clean(p);
    await p.close();
  });

  it('lists the cloud vault with its quota and downloads under the last name component', async () => {
    const usage = { used_bytes: 3221225472, quota_bytes: 10737418240, plan: 'Plus', objects: 2 };
    const p = await open(env, signedIn({ cloud_list: ok(fixture('cloud')), storage_usage: ok(usage), cloud_download: ok({ bytes: 1200 }) }), {
      dialogs: { 'plugin:dialog|save': '/home/alice/x' },
    });
    const { page } = p;
    await go(p, 'Vault');
    await page.getByRole('button', { name: 'Cloud Vault' }).click();
    await page.getByText('3.0 GB of 10 GB · Plus plan').waitFor();
    assert.equal(await page.locator('.bar > div').getAttribute('style'), 'width: 30%;');
    await page.locator('.item', { hasText: '/etc/x' }).getByRole('button', { name: 'Download' }).click();
    assert.equal(await toast(page), 'Downloaded and decrypted');
    assert.deepEqual(saveArgs(p), [{ title: 'Save as', defaultPath: 'x' }]);
    await clean(p);
    await p.close();
  });

  it('opens a package and names its signer', async () => {
    const p = await open(env, signedIn({ decrypt_file: ok({ filename: 'report.pdf', signed_by: 'bob', size: 10 }) }), {
      dialogs: { 'plugin:dialog|open': '/home/alice/in/report.pdf.morvex', 'plugin:dialog|save': '/home/alice/report.pdf' },
    });
    const { page } = p;
    await page.getByRole('heading', { name: /^Good / }).waitFor();
    await page.getByRole('button', { name: /Encrypt File/ }).click();
    await page.getByRole('heading', { name: 'Open an .morvex package' }).waitFor();
    assert.equal(await page.locator('.seg button.on').innerText(), 'Encrypt a file');
    await page.getByRole('button', { name: 'Choose package to open' }).click();
    for (let i = 0; i < 50 && !p.prog.log.some((m) => m.cmd === 'plugin:dialog|message'); i++) await page.waitForTimeout(20);
    const notice = p.prog.log.find((m) => m.cmd === 'plugin:dialog|message');
    assert.equal(notice.args.message, 'Decrypted report.pdf. Signed by bob.');
    assert.deepEqual(saveArgs(p), [{ title: 'Save decrypted file', defaultPath: 'report.pdf' }]);
    await clean(p);
    await p.close();
  });
});

describe('people screen', () => {
  const env = browserSuite({ before, after });

  it('verifies by the safety-number grid, and by a typed code that does not match', async () => {
    const p = await open(env, signedIn({ safety_number: ok({ safety_number: SAFETY }), verify_contact: seq(ok({ verified: false }), ok({ verified: true })) }));
    const { page } = p;
    await go(p, 'People');
    const carol = page.locator('.item', { hasText: 'Carol K.' });
    assert.equal(await carol.locator('.faint').innerText(), 'carol · Added Mar 9');
    await carol.getByRole('button', { name: 'Verify' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('.safety span', { hasText: '00000' }).waitFor();
    assert.equal(await dialog.locator('.safety span').count(), 12);
    await p.shot('people-verify-light');
    await dialog.getByLabel('Or paste their code / scanned QR link').fill('12345');
    await dialog.getByRole('button', { name: 'Check code' }).click();
    for (let i = 0; i < 50 && !p.prog.log.some((m) => m.cmd === 'plugin:dialog|message'); i++) await page.waitForTimeout(20);
    assert.equal(p.prog.log.find((m) => m.cmd === 'plugin:dialog|message').args.message, "The codes don't match. Don't share sensitive information until this is resolved.");
    await dialog.getByLabel('Or paste their code / scanned QR link').fill('');
    await dialog.getByRole('button', { name: 'They match' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(p.backend.of('verify_contact').map((c) => c.args.code), ['12345', SAFETY]);
    await clean(p);
    await p.close();
  });

  it('refuses a known name, and names a missing one', async () => {
    const p = await open(env, signedIn({ add_contact: err('server error 404: no such user') }));
    const { page } = p;
    await go(p, 'People');
    const field = page.getByLabel('Add someone by email or username');
    await field.fill('  Carol K.  ');
    await field.press('Enter');
    assert.equal(await toast(page), 'carol k. is already in your people');
    await field.fill('Zed');
    await field.press('Enter');
    assert.equal(await toast(page), "zed isn't on Morvex yet");
    assert.equal(await field.inputValue(), 'Zed');
    await clean(p);
    await p.close();
  });
});

describe('devices screen', () => {
  const env = browserSuite({ before, after });

  it('shows devices and a request whose code arrives while its dialog is open', async () => {
    const withCode = [{ ...fixture('pending')[0], code: '123 456' }];
    const p = await open(env, signedIn({ pending_enrollments: seq(ok(fixture('pending')), ok(withCode)), approve_enrollment: ok({}) }), { clock: new Date('2026-03-10T12:00:00Z') });
    const { page } = p;
    await page.clock.resume();
    await go(p, 'Devices');
    await page.getByText('Pending requests').waitFor();
    const old = page.locator('.item', { hasText: 'Old laptop' });
    assert.equal(await old.locator('.pill.bad').innerText(), 'Removed');
    assert.equal(await old.getByRole('button', { name: 'Remove' }).count(), 0);
    assert.match(await page.locator('.item', { hasText: 'My computer' }).locator('.faint').innerText(), /key AB12 CD34 EF56 AB12 · credential valid until /);
    await page.getByRole('button', { name: 'Review' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Waiting for the new device to show its code.', { exact: false }).waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Codes match — add device' }).isDisabled(), true);
    await page.clock.fastForward(5000);
    await dialog.getByText('123 456').waitFor();
    await p.shot('devices-review-light');
    await dialog.getByLabel(/Allow this device/).uncheck();
    await dialog.getByRole('button', { name: 'Codes match — add device' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(p.backend.of('approve_enrollment')[0].args, { id: 'e1', manager: false });
    await clean(p);
    await p.close();
  });
});

describe('settings screen', () => {
  const env = browserSuite({ before, after });

  it('keeps a new recovery key open until it is acknowledged', async () => {
    const code = 'ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789-ABCD-EFGH-JKLM-NPQR-STUV-WXYZ';
    const p = await open(env, signedIn({ rotate_recovery: ok({ recovery_code: code }), ack_recovery: ok({}) }));
    const { page } = p;
    await go(p, 'Settings');
    await page.getByRole('button', { name: 'Create new recovery key' }).click();
    const dialog = page.getByRole('dialog', { name: 'Your new recovery key' });
    await dialog.waitFor();
    assert.equal(await dialog.getByLabel('Recovery key').innerText(), code);
    await page.mouse.click(5, 5);
    await page.waitForTimeout(100);
    assert.equal(await dialog.count(), 1, 'a click beside the dialog does not close it');
    assert.equal(p.backend.of('ack_recovery').length, 0);
    await p.shot('settings-recovery-light');
    await dialog.getByRole('button', { name: "I've saved it" }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(p.backend.of('ack_recovery').length, 1);
    await clean(p);
    await p.close();
  });

  it('shows a failed acknowledgement beside the key, to try again or to close', async () => {
    const code = 'ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789-ABCD-EFGH-JKLM-NPQR-STUV-WXYZ';
    const FULL = 'i/o: No space left on device';
    let acknowledged = true;
    const p = await open(
      env,
      signedIn({
        status: () => ok(status({ account: { ...ACCOUNT, recovery_acknowledged: acknowledged } })),
        rotate_recovery: () => ((acknowledged = false), ok({ recovery_code: code })),
        ack_recovery: seq(err(FULL), err(FULL), () => ((acknowledged = true), ok({}))),
      }),
    );
    const { page } = p;
    await go(p, 'Settings');
    await page.getByRole('button', { name: 'Create new recovery key' }).click();
    const dialog = page.getByRole('dialog', { name: 'Your new recovery key' });
    await dialog.waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Close' }).count(), 0, 'no way out before a failure');
    const saved = dialog.getByRole('button', { name: "I've saved it" });
    await saved.click();
    const alert = dialog.getByRole('alert');
    await alert.waitFor();
    assert.match(await alert.innerText(), new RegExp(FULL));
    assert.equal(await dialog.getByLabel('Recovery key').innerText(), code, 'the key stays shown');
    await p.shot('settings-recovery-failed-light');
    // Trying again fails again; the dialog stays with the key.
    await saved.click();
    for (let i = 0; i < 100 && p.backend.of('ack_recovery').length < 2; i++) await page.waitForTimeout(20);
    await saved.waitFor();
    assert.equal(p.backend.of('ack_recovery').length, 2);
    assert.equal(await dialog.getByLabel('Recovery key').innerText(), code);
    // Closing leaves the key unacknowledged, and the reminder shows.
    const reads = p.backend.of('status').length;
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });
    for (let i = 0; i < 100 && p.backend.of('status').length === reads; i++) await page.waitForTimeout(20);
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await page.locator('.banner.warn', { hasText: 'Save your recovery key' }).waitFor();
    // A later key is acknowledged and closes as before.
    await page.getByRole('button', { name: 'Review in Settings' }).click();
    await page.getByRole('button', { name: 'Create new recovery key' }).click();
    await dialog.getByRole('button', { name: "I've saved it" }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(p.backend.of('ack_recovery').length, 3);
    await clean(p);
    await p.close();
  });

  it('switches the theme and changes the default level', async () => {
    const p = await open(env, signedIn({ set_default_level: ok({ level: 'ultra' }), crypto_details: seq(ok(fixture('crypto_details')), ok({ ...fixture('crypto_details'), default_level: 'ultra' })) }));
    const { page } = p;
    await go(p, 'Settings');
    await page.getByRole('button', { name: 'Dark' }).click();
    assert.equal(await page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem('ovra-theme')].join()), 'dark,dark');
    await page.getByRole('radio', { name: 'Ultra' }).click();
    assert.equal(await toast(page), 'Default set to Ultra');
    await page.getByText('FrodoKEM-1344', { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Show' }).click();
    await p.shot('settings-dark');
    await page.getByRole('button', { name: 'System' }).click();
    assert.equal(await page.evaluate(() => [document.documentElement.hasAttribute('data-theme'), localStorage.getItem('ovra-theme')].join()), 'false,');
    assert.equal(await page.getByText('Build dev').count(), 1);
    await clean(p);
    await p.close();
  });
});

describe('look of the screens', () => {
  const env = browserSuite({ before, after });
  const answers = () =>
    signedIn({
      vault_list: ok(fixture('vault')),
      vault_usage: ok({ bytes: 6029312 }),
      cloud_list: ok(fixture('cloud')),
      storage_usage: ok({ used_bytes: 3221225472, quota_bytes: 10737418240, plan: 'Plus', objects: 2 }),
      pending_enrollments: ok(fixture('pending')),
      security_events: ok([{ at: 1773139000, kind: 'device_revoked', detail: 'Old laptop was removed.' }]),
    });
  const SCREENS = [
    ['send', async (page) => page.getByRole('button', { name: 'Send', exact: true }).click()],
    ['vault', async (page) => page.getByRole('button', { name: 'Vault', exact: true }).click()],
    ['cloud', async (page) => (await page.getByRole('button', { name: 'Vault', exact: true }).click(), page.getByRole('button', { name: 'Cloud Vault' }).click())],
    ['encrypt', async (page) => page.getByRole('button', { name: 'Encrypt a file' }).click()],
    ['people', async (page) => page.getByRole('button', { name: 'People', exact: true }).click()],
    ['devices', async (page) => page.getByRole('button', { name: 'Devices', exact: true }).click()],
    ['settings', async (page) => page.getByRole('button', { name: 'Settings', exact: true }).click()],
  ];
  for (const scheme of ['light', 'dark']) {
    for (const width of [860, 861]) {
      it(`draws every screen ${scheme} at ${width} px without overflow`, async () => {
        const p = await open(env, answers(), { options: { colorScheme: scheme, viewport: { width, height: 780 } }, clock: new Date('2026-03-10T12:00:00Z') });
        const { page } = p;
        await page.clock.resume();
        await page.getByRole('heading', { name: /^Good / }).waitFor();
        for (const [name, go] of SCREENS) {
          await go(page);
          await page.waitForTimeout(300);
          const wide = await page.evaluate(() => document.querySelector('.main').scrollWidth - document.querySelector('.main').clientWidth);
          assert.equal(wide, 0, `${name} scrolls sideways`);
          await p.shot(`${name}-${scheme}-${width}`);
        }
        await clean(p);
        await p.close();
      });
    }
  }
});
