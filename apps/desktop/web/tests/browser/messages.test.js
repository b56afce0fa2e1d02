import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, clean, open, signedIn } from './setup.js';
import { err, fixture, ok, seq } from './program.js';

const BOB = '4f9c2b7a1e3d5c8b9a0f1e2d3c4b5a69';
const ATLAS = '0d1e2f3a4b5c6d7e8f90a1b2c3d4e5f6';
const toast = async (page) => (await page.getByRole('status').waitFor(), page.getByRole('status').innerText());

async function toMessages(p, conv = 'bob') {
  await p.page.getByRole('heading', { name: /^Good / }).waitFor();
  await p.page.getByRole('button', { name: 'Messages' }).click();
  await p.page.locator('.conv', { hasText: conv }).first().click();
  await p.page.locator('.chat-head').waitFor();
}

describe('messages screen', () => {
  const env = browserSuite({ before, after });

  it('shows the thread, tags an unknown level as unknown and turns screen protection on and off', async () => {
    // Opened just now: its ten seconds after reading are still running.
    const opened = () => ok({ ...fixture('open-m4'), read_at: Math.floor(Date.now() / 1000) });
    // A conversation just started, without any message yet.
    const started = {
      count: 0, id: '5e6f708192a3b4c5d6e7f8091a2b3c4d', kind: 'direct', last_at: null, last_has_attachment: false,
      last_text: null, member: true, members: ['5b1f7c2e-8a43-4d7e-9c1a-2f6b3e8d9a10'], owner: false, title: 'Dana',
    };
    const conversations = ok([...fixture('conversations'), started]);
    const p = await open(env, signedIn({ open_message: opened, conversations }));
    const { page } = p;
    await toMessages(p);
    await page.getByText('Sent from an old build.').waitFor();
    assert.equal(await page.locator('.conv', { hasText: 'Dana' }).locator('.conv-prev').innerText(), '', 'no preview without messages');
    const unknown = page.locator('.bubble', { hasText: 'Sent from an old build.' }).locator('.lvl');
    assert.equal(await unknown.innerText(), 'Unknown');
    assert.equal(await unknown.getAttribute('title'), 'Unknown protection level');
    assert.equal(await page.locator('.bubble', { hasText: 'Hi Bob' }).locator('.lvl').innerText(), 'Strong');
    // A message whose post is owed or was refused says so; a sent one does not.
    assert.equal(await page.locator('.bubble', { hasText: 'Are we still on for Friday?' }).locator('.pill.bad').innerText(), 'Not sent');
    assert.equal(await page.locator('.bubble', { hasText: 'Hi Bob' }).getByText('Not sent').count(), 0);
    assert.equal(await page.locator('.conv', { hasText: 'Carol K.' }).locator('.conv-prev').innerText(), '📎 Attachment');
    assert.equal(await page.locator('.bubble', { hasText: 'my notes' }).locator('.badges').innerText(), '1d after reading');
    assert.equal(await page.locator('.tomb').innerText(), 'Ultra-Plenked message sent (3 lines). No copy is kept.');
    assert.equal(await page.getByText('Ultra-Plenked · 3 of 5 lines left').count(), 1);
    assert.deepEqual(p.prog.screen, [false], 'off on entering');
    await p.shot('messages-thread-light');
    const once = page.locator('.bubble', { hasText: 'View-once message' });
    await once.getByRole('button', { name: 'Open' }).click();
    await page.getByText('Bring the keys.').waitFor();
    await page.waitForTimeout(100);
    assert.deepEqual(p.prog.screen, [false, false, true], 'on after opening a protected message');
    const bubble = page.locator('.bubble', { hasText: 'Bring the keys.' });
    assert.equal(await bubble.getAttribute('class'), 'bubble nocopy');
    assert.equal(await bubble.evaluate((e) => getComputedStyle(e).userSelect), 'none');
    assert.deepEqual(p.backend.of('open_message').map((c) => c.args), [{ conv: BOB, id: 'm4' }]);
    await page.getByRole('button', { name: 'Home' }).click();
    await page.getByRole('heading', { name: /^Good / }).waitFor();
    await page.waitForTimeout(100);
    assert.deepEqual(p.prog.screen, [false, false, true, false], 'off on leaving');
    await clean(p);
    await p.close();
  });

  it('reveals an Ultra-Plenked message line by line', async () => {
    const p = await open(
      env,
      signedIn({
        reveal_line: seq(
          ok({ line: 'Third line', n: 3, total: 5 }),
          ok({ line: 'Fourth line', n: 4, total: 5 }),
          ok({ line: 'Last line', n: 5, total: 5 }),
          ok({ done: true }),
        ),
      }),
    );
    const { page } = p;
    await toMessages(p);
    await page.locator('.bubble', { hasText: 'Ultra-Plenked ·' }).getByRole('button', { name: 'Read' }).click();
    const dialog = page.getByRole('dialog');
    assert.equal(await dialog.locator('.plenk-progress span.done').count(), 2);
    assert.equal(await dialog.locator('.plenk-line').innerText(), 'Each line is shown once. When you reveal the next one, the current line is destroyed.');
    await page.waitForTimeout(100);
    assert.equal(p.prog.screen.at(-1), true, 'the open reader is protected');
    for (const [label, line] of [['Reveal first line', 'Third line'], ['Next line', 'Fourth line'], ['Next line', 'Last line']]) {
      await dialog.getByRole('button', { name: label }).click();
      await dialog.getByText(line).waitFor();
    }
    assert.equal(await dialog.getByText('Line 5 of 5').count(), 1);
    assert.equal(await dialog.locator('.plenk-progress span.now').count(), 1);
    await p.shot('messages-reader-light');
    await dialog.getByRole('button', { name: 'Finish' }).click();
    await dialog.getByText('That was the last line. Nothing remains on this device.').waitFor();
    assert.deepEqual(await dialog.getByRole('button').allInnerTexts(), ['Close']);
    await dialog.getByRole('button', { name: 'Close' }).click();
    assert.equal(await page.getByRole('dialog').count(), 0);
    assert.equal(p.backend.of('reveal_line').length, 4);
    await clean(p);
    await p.close();
  });

  it('sends once for two Enters, keeps the draft on failure and clears it on success', async () => {
    const p = await open(env, signedIn({ send: seq(err('message too long; send as a file'), ok({ conv: BOB, id: 'm7' })) }));
    const { page } = p;
    await toMessages(p);
    const box = page.getByLabel('Message', { exact: true });
    await box.fill('Line one');
    await box.press('Shift+Enter');
    await box.type('line two');
    await page.getByRole('button', { name: 'Message rules' }).click();
    await page.getByText('No forwarding', { exact: true }).click();
    await page.getByLabel('Delete after reading').selectOption('60');
    await box.press('Enter');
    assert.equal(await toast(page), 'message too long; send as a file');
    assert.equal(await box.inputValue(), 'Line one\nline two');
    assert.equal(await page.getByRole('button', { name: 'Rules on' }).count(), 1);
    await box.press('Enter');
    await box.press('Enter');
    await page.waitForFunction(() => document.querySelector('textarea').value === '');
    assert.equal(p.backend.of('send').length, 2);
    assert.deepEqual(p.backend.of('send')[1].args, {
      to: ['7d2e9f10-4c5b-4a6d-8e7f-90a1b2c3d4e5'],
      conv: BOB,
      text: 'Line one\nline two',
      files: [],
      level: 'strong',
      read_once: false,
      expire_in: 0,
      expire_after_read: 60,
      no_forward: true,
      no_copy: false,
      screen_protect: false,
      plenked: false,
    });
    assert.equal(await page.getByRole('button', { name: 'Message rules' }).count(), 1, 'options reset');
    await clean(p);
    await p.close();
  });

  it('Ultra-Plenked forces Ultra and its rules, and leaves them on when turned off', async () => {
    const p = await open(env, signedIn());
    const { page } = p;
    await toMessages(p);
    await page.getByRole('button', { name: 'Message rules' }).click();
    await page.getByText('Ultra-Plenked', { exact: true }).click();
    const seg = page.getByRole('radiogroup', { name: 'Encryption strength' });
    assert.equal(await seg.locator('[aria-checked="true"]').innerText(), 'Ultra');
    await seg.getByRole('radio', { name: 'Base' }).click();
    assert.equal(await seg.locator('[aria-checked="true"]').innerText(), 'Ultra');
    assert.equal(await page.getByText('Ultra-Plenked is always sent at Ultra.').count(), 1);
    assert.equal(await page.getByRole('button', { name: 'Attach file' }).isEnabled(), false);
    await p.shot('messages-options-light');
    await page.getByText('Ultra-Plenked', { exact: true }).click();
    assert.equal(await seg.locator('[aria-checked="true"]').innerText(), 'Strong');
    for (const label of ['View once', 'No forwarding', 'No copying or saving', 'Block screenshots']) {
      assert.equal(await page.locator('.opt', { hasText: label }).locator('input').isChecked(), true, label);
    }
    await clean(p);
    await p.close();
  });

  it('saves an attachment under its last name component', async () => {
    const p = await open(env, signedIn({ download_attachment: ok({ bytes: 1536 }) }), {
      dialogs: { 'plugin:dialog|save': '/home/alice/report.pdf' },
    });
    const { page } = p;
    await toMessages(p);
    await page.locator('.attach', { hasText: 'report.pdf' }).click();
    assert.equal(await toast(page), 'Decrypted and verified ../../report.pdf');
    const save = p.prog.log.find((m) => m.cmd === 'plugin:dialog|save');
    assert.deepEqual(save.args, { options: { title: 'Save decrypted file', defaultPath: 'report.pdf' } });
    assert.deepEqual(p.backend.of('download_attachment')[0].args, { conv: BOB, msg_id: 'm2', index: 0, dest: '/home/alice/report.pdf' });
    await clean(p);
    await p.close();
  });

  it('creates a group and manages its members', async () => {
    const p = await open(
      env,
      signedIn({
        create_group: ok({ conv: ATLAS }),
        group_info: ok(fixture('group-atlas')),
        update_group: ok({ version: 3 }),
      }),
    );
    const { page } = p;
    await page.getByRole('heading', { name: /^Good / }).waitFor();
    await page.getByRole('button', { name: 'Message Someone' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', { name: 'New conversation' }).waitFor();
    await dialog.getByRole('button', { name: 'Group' }).click();
    const create = dialog.locator('button.primary');
    assert.equal(await create.innerText(), 'Create group with 0 people');
    await dialog.getByLabel('Group name').fill('   ');
    await dialog.locator('.item', { hasText: 'bob' }).click();
    assert.equal(await create.innerText(), 'Create group with 1 person');
    assert.equal(await create.isEnabled(), false, 'blank name');
    await dialog.getByLabel('Group name').fill('x'.repeat(120));
    assert.equal((await dialog.getByLabel('Group name').inputValue()).length, 100);
    await dialog.getByLabel('Group name').fill('Project Atlas');
    await dialog.locator('.item', { hasText: 'Carol K.' }).click();
    assert.equal(await create.innerText(), 'Create group with 2 people');
    await p.shot('messages-new-group-light');
    await create.click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.deepEqual(p.backend.of('create_group')[0].args, {
      name: 'Project Atlas',
      kind: 'group',
      members: ['7d2e9f10-4c5b-4a6d-8e7f-90a1b2c3d4e5', 'a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d'],
      level: 'strong',
    });
    await page.locator('.chat-head', { hasText: 'Project Atlas' }).waitFor();
    assert.equal(await page.locator('.chat-head .faint').innerText(), 'Group · 3 members · post-quantum encrypted');
    await page.getByRole('button', { name: 'Members' }).click();
    const info = page.getByRole('dialog');
    await info.getByText('Only the owner can add or remove people', { exact: false }).waitFor();
    assert.equal(await info.getByRole('button', { name: 'Remove You' }).count(), 0);
    assert.equal(await info.locator('.item', { hasText: 'e9f8d7c6' }).locator('.pill').innerText(), 'Not verified');
    await p.shot('messages-group-info-light');
    await info.getByRole('button', { name: 'Remove bob' }).click();
    assert.equal(await toast(page), 'Removed bob');
    await info.getByRole('button', { name: 'Add' }).click();
    assert.deepEqual(p.backend.of('update_group').map((c) => c.args), [
      { id: ATLAS, remove: ['7d2e9f10-4c5b-4a6d-8e7f-90a1b2c3d4e5'] },
      { id: ATLAS, add: ['a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d'] },
    ]);
    await clean(p);
    await p.close();
  });

  it('pauses sending while a member needs re-verification', async () => {
    const contacts = fixture('contacts');
    contacts[0].state = 'warning';
    const p = await open(env, signedIn({ contacts: ok(contacts) }));
    const { page } = p;
    await toMessages(p);
    await page.getByText('Security credentials changed').waitFor();
    assert.equal(await page.getByLabel('Message', { exact: true }).isDisabled(), true);
    assert.equal(await page.getByLabel('Message', { exact: true }).getAttribute('placeholder'), 'Re-verify to continue');
    assert.equal(await page.getByRole('button', { name: 'Voice call' }).count(), 0);
    await clean(p);
    await p.close();
  });

  for (const scheme of ['light', 'dark']) {
    for (const width of [860, 1180]) {
      it(`draws the thread in ${scheme} at ${width} px`, async () => {
        const p = await open(env, signedIn(), { options: { colorScheme: scheme, viewport: { width, height: 760 } } });
        await p.page.getByRole('heading', { name: /^Good / }).waitFor();
        await p.shot(`home-${width}-${scheme}`);
        await p.page.getByRole('button', { name: 'Messages' }).click();
        await p.page.locator('.conv', { hasText: 'bob' }).first().click();
        await p.page.getByText('Sent from an old build.').waitFor();
        if (width === 860) assert.equal(await p.page.locator('.chat-list').isVisible(), false);
        await p.shot(`messages-${width}-${scheme}`);
        await clean(p);
        await p.close();
      });
    }
  }
});
