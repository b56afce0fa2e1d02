import { describe, expect, it } from 'vitest';
import { tokenFromFragment } from '../../src/shared/modes.js';
import { anyRuleOn, changeOption, defaultOptions } from '../../src/messages/levels.jsx';
import { deadRequest, isRejection } from '../../src/onboarding/Join.jsx';
import { createLabel } from '../../src/messages/Dialogs.jsx';
import { copyDeadline, previewLine, sendMark } from '../../src/messages/Messages.jsx';
import { vaultFill, vaultLine } from '../../src/home/Home.jsx';

describe('development token in the fragment', () => {
  it.each([
    ['#devbridge=ab_c-9&x=1', 'ab_c-9'],
    ['#devbridge=', null],
    ['#devbridge=&devbridge=zz', 'zz'],
    ['#x=1&devbridge=T0k', 'T0k'],
    ['', null],
    ['#devbridge=a.b', 'a'],
  ])('%s gives %s', (hash, want) => expect(tokenFromFragment(hash)).toBe(want));
});

describe('message options', () => {
  it('turning Ultra-Plenked on sets the four rules; off leaves them', () => {
    const on = changeOption(defaultOptions(), 'plenked', true);
    expect(on).toMatchObject({ plenked: true, read_once: true, no_forward: true, no_copy: true, screen_protect: true });
    const off = changeOption({ ...on, expire_in: 60 }, 'plenked', false);
    expect(off).toMatchObject({ plenked: false, read_once: true, no_forward: true, no_copy: true, screen_protect: true, expire_in: 60 });
  });
  it('any rule on', () => {
    expect(anyRuleOn(defaultOptions())).toBe(false);
    for (const [k, v] of [['read_once', true], ['expire_in', 60], ['expire_after_read', 10], ['no_forward', true], ['no_copy', true], ['screen_protect', true], ['plenked', true]]) {
      expect(anyRuleOn({ ...defaultOptions(), [k]: v }), k).toBe(true);
    }
  });
});

describe('enrollment rejection', () => {
  it.each([
    ['invalid input: enrollment rejected', true],
    ['invalid input: enrollment expired', false],
    ['network: timed out', false],
    ['Locked', false],
  ])('%s: %s', (text, want) => expect(isRejection(text)).toBe(want));
});

describe('dead enrollment request', () => {
  it.each([
    ['invalid input: enrollment rejected', 'rejected'],
    ['invalid input: enrollment expired', 'expired'],
    ['invalid input: enrollment failed', null],
    ['invalid input: enrollment nonce', null],
    ['server error 404: no such enrollment request', null],
    ['network: timed out', null],
  ])('%s: %s', (text, want) => expect(deadRequest(text)).toBe(want));
});

describe('create button label', () => {
  it.each([
    ['group', 1, 'Create group with 1 person'],
    ['group', 2, 'Create group with 2 people'],
    ['channel', 0, 'Create channel with 0 people'],
  ])('%s %s', (mode, n, want) => expect(createLabel(mode, n)).toBe(want));
});

describe('opened copy deadline', () => {
  it.each([
    [{ policy: {} }, null],
    [{ policy: { expires_at: 500 } }, 500],
    [{ policy: { expire_after_read: 10 }, read_at: 100 }, 110],
    [{ policy: { expire_after_read: 10 }, read_at: null }, null],
    [{ policy: { expires_at: 105, expire_after_read: 10 }, read_at: 100 }, 105],
  ])('%j ends at %s', (m, want) => expect(copyDeadline(m)).toBe(want));
});

describe('conversation preview line', () => {
  it.each([
    [{ last_at: null, last_text: null, last_has_attachment: false }, ''],
    [{ last_text: null, last_has_attachment: false }, ''],
    [{ last_at: 100, last_text: null, last_has_attachment: true }, '📎 Attachment'],
    [{ last_at: 100, last_text: null, last_has_attachment: false }, 'Attachment'],
    [{ last_at: 100, last_text: 'hello', last_has_attachment: true }, '📎 hello'],
    [{ last_at: 0, last_text: 'Message deleted', last_has_attachment: false }, 'Message deleted'],
  ])('%j reads "%s"', (conv, want) => expect(previewLine(conv)).toBe(want));
});

describe('message not sent', () => {
  it.each([
    [{ outgoing: true, unsent: true }, 'Not sent'],
    [{ outgoing: true, unsent: false }, null],
    [{ outgoing: true }, null],
    [{ outgoing: false, unsent: true }, null],
  ])('%j is marked %j', (m, want) => expect(sendMark(m)).toBe(want));
});

describe('cloud vault card', () => {
  it.each([
    [{ used_bytes: 0, quota_bytes: 0, objects: 0 }, '0 B of custom used · 0 items', 0],
    [{ used_bytes: 1536, quota_bytes: null, objects: 1 }, '1.5 KB of custom used · 1 item', 0],
    [{ used_bytes: 2048, quota_bytes: 1024, objects: 2 }, '2.0 KB of 1.0 KB used · 2 items', 100],
    [{ used_bytes: 512, quota_bytes: 1024, objects: 3 }, '512 B of 1.0 KB used · 3 items', 50],
  ])('%j', (u, line, fill) => {
    expect(vaultLine(u)).toBe(line);
    expect(vaultFill(u)).toBe(fill);
  });
});
