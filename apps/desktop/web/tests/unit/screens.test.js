import { describe, it, expect } from 'vitest';
import { keyText } from '../../src/people/Devices.jsx';
import { contactLine, isMissing, shownName } from '../../src/people/People.jsx';
import { folderList, itemLine, shownItems } from '../../src/files/LocalVault.jsx';
import { quotaFill, quotaLine } from '../../src/files/CloudVault.jsx';
import { packageName, plainName } from '../../src/files/EncryptPanel.jsx';
import { decodeKey, preferVp8 } from '../../src/calls/setup.js';

const NOW = Date.UTC(2026, 2, 10, 12);
const T = NOW / 1000;

describe('devices', () => {
  it.each([
    ['0a1b2c3d4e5f6789ffff', '0A1B 2C3D 4E5F 6789'],
    ['abcdef', 'ABCD'],
    ['abc', ''],
    [undefined, ''],
  ])('key text of %s is "%s"', (fp, text) => expect(keyText(fp)).toBe(text));
});

describe('people', () => {
  it('names a contact by its nickname and lists its newest events', () => {
    const c = {
      username: 'bob', display_name: 'Bobby', added_at: T - 7200,
      events: [{ at: T - 30, event: { type: 'device_added', name: 'Phone' } }, { at: T - 900, event: { type: 'device_revoked' } }],
    };
    expect(shownName(c)).toBe('Bobby');
    expect(contactLine(c, NOW)).toBe('bob · Added a device (Phone) · Removed a device · just now');
    expect(contactLine({ username: 'x', display_name: '', events: [], added_at: T - 120 }, NOW)).toBe('Added 2 min ago');
    expect(shownName({ username: 'x', display_name: '' })).toBe('x');
  });
  it.each([['server error 404: gone', true], ['NOT_FOUND', true], ['Not Found', true], ['Locked', false]])('"%s" names a missing account: %s', (t, m) =>
    expect(isMissing(t)).toBe(m),
  );
});

describe('vaults', () => {
  const items = Array.from({ length: 12 }, (_, i) => ({ id: `v${i}`, name: `f${i}`, folder: i % 3 ? `d${i % 3}` : '', tags: [], favorite: i === 4, size: 10, accessed: T - i * 60 }));
  it('filters favourites and the ten most recently opened, keeping answered order on ties', () => {
    expect(shownItems(items, 'fav').map((i) => i.id)).toEqual(['v4']);
    const shuffled = [items[11], items[0], items[5], ...items.slice(1, 5), ...items.slice(6, 11)];
    expect(shownItems(shuffled, 'recent').map((i) => i.id)).toEqual(items.slice(0, 10).map((i) => i.id));
    expect(folderList(items)).toEqual(['d1', 'd2']);
  });
  it('describes an item and the quota', () => {
    expect(itemLine({ folder: '', size: 2048, accessed: T - 5, tags: ['a', 'b'] }, NOW)).toBe('No folder · 2.0 KB · opened just now · a, b');
    const u = { used_bytes: 3221225472, quota_bytes: 10737418240, plan: 'Plus' };
    expect(quotaLine(u)).toBe('3.0 GB of 10 GB · Plus plan');
    expect(quotaFill(u)).toBe(30);
    expect(quotaFill({ used_bytes: 20, quota_bytes: 10 })).toBe(100);
    expect(quotaLine({ used_bytes: 5, quota_bytes: null, plan: 'Team' })).toBe('5 B of custom quota · Team plan');
    expect(quotaLine(null)).toBe('—');
  });
  it('names packages', () => {
    expect(packageName('C:\\docs\\a.b.c')).toBe('a.b.c.morvex');
    expect(plainName('/in/x.pdf.morvex')).toBe('x.pdf');
    expect(plainName('/in/x.pdf.ovra')).toBe('x.pdf');
    expect(plainName('/in/x.pdf.MORVEX')).toBe('x.pdf.MORVEX');
  });
});

describe('call signalling', () => {
  it('puts VP8 first on the video line only', () => {
    const sdp = ['v=0', 'm=audio 9 UDP/TLS/RTP/SAVPF 111', 'm=video 9 UDP/TLS/RTP/SAVPF 98 96 97 99', 'a=rtpmap:98 VP9/90000', 'a=rtpmap:96 vp8/90000', 'a=rtpmap:99 VP8/90000/x'].join('\r\n');
    expect(preferVp8(sdp).split('\r\n')[2]).toBe('m=video 9 UDP/TLS/RTP/SAVPF 96 99 98 97');
    expect(preferVp8('v=0\r\nm=audio 9 X 111')).toBe('v=0\r\nm=audio 9 X 111');
  });
  it('decodes base64url keys without padding', () => {
    const raw = Uint8Array.from({ length: 32 }, (_, i) => i * 8 + 3);
    const text = Buffer.from(raw).toString('base64url');
    expect(text.endsWith('=')).toBe(false);
    expect(Array.from(decodeKey(text))).toEqual(Array.from(raw));
  });
});
