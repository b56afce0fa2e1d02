import { describe, expect, it } from 'vitest';
import { timeLabel, sizeLabel, initials, shortDuration, defaultDeviceName, greeting, downloadPercent, baseName, hasText } from '../../src/shared/format.js';

const NOW = Date.UTC(2026, 2, 10, 12, 0, 0);
const ago = (s) => NOW / 1000 - s;

describe('time label', () => {
  it.each([
    [0, '—'],
    [undefined, '—'],
    [ago(59), 'just now'],
    [ago(60), '1 min ago'],
    [ago(3599), '59 min ago'],
    [ago(-600), 'just now'],
  ])('%s gives %s', (t, want) => expect(timeLabel(t, NOW)).toBe(want));

  it('gives a month and day from one day on, a time of day before', () => {
    expect(timeLabel(ago(86400), NOW)).toBe(new Date((NOW / 1000 - 86400) * 1000).toLocaleDateString(undefined, { month: 'short', day: 'numeric' }));
    expect(timeLabel(ago(86400), NOW)).not.toMatch(/2026/);
    expect(timeLabel(ago(3600), NOW)).toMatch(/^\d{1,2}[:.]\d\d/);
  });
});

describe('size label', () => {
  it.each([
    [undefined, '—'],
    [null, '—'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10240, '10 KB'],
    [1048575, '1024 KB'],
    [1024 ** 5, '1024 TB'],
    [1024 ** 5 * 3, '3072 TB'],
  ])('%s bytes read %s', (s, want) => expect(sizeLabel(s)).toBe(want));
});

describe('avatar initials', () => {
  it.each([
    ['alice@example.org', 'al'],
    ['@x', ''],
    ['b', 'b'],
    ['', ''],
    ['Zoë Quinn', 'Zo'],
  ])('%s gives %s', (name, want) => expect(initials(name)).toBe(want));
});

describe('short duration', () => {
  it.each([
    [45, '45s'],
    [59, '59s'],
    [90, '2m'],
    [150, '3m'],
    [3600, '1h'],
    [5400, '2h'],
    [86400, '1d'],
    [604800, '7d'],
    [10, '10s'],
  ])('%s seconds read %s', (s, want) => expect(shortDuration(s)).toBe(want));
});

describe('default device name', () => {
  it.each([
    ['iPhone', '', false, 'My iPhone'],
    ['Linux x86_64', 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)', false, 'My iPhone'],
    ['iPad', '', false, 'My iPad'],
    ['MacIntel', '', true, 'My iPad'],
    ['Linux armv8l', 'Mozilla/5.0 (Linux; Android 14)', true, 'My phone'],
    ['MacIntel', 'Mozilla/5.0 (Macintosh)', false, 'My Mac'],
    ['Win32', '', false, 'My PC'],
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64)', false, 'My computer'],
    [undefined, undefined, false, 'My computer'],
    ['linux; mac', '', false, 'My computer'],
  ])('%s / %s gives the right name', (platform, ua, touch, want) => expect(defaultDeviceName(platform, ua, touch)).toBe(want));
});

describe('greeting', () => {
  it.each([
    [0, 'Good morning'],
    [11, 'Good morning'],
    [12, 'Good afternoon'],
    [17, 'Good afternoon'],
    [18, 'Good evening'],
    [23, 'Good evening'],
  ])('hour %s: %s', (h, want) => expect(greeting(h)).toBe(want));
});

describe('download percent', () => {
  it('counts 333, 333 and 334 of 1,000 as 33, 67 and 100, and caps at 100', () => {
    expect([333, 666, 1000, 1400].map((r) => downloadPercent(r, 1000))).toEqual([33, 67, 100, 100]);
  });
  it('shows nothing without a total', () => {
    expect(downloadPercent(500, 0)).toBeNull();
  });
  it('rounds halves up', () => {
    expect(downloadPercent(5, 1000)).toBe(1);
  });
});

describe('base name', () => {
  it.each([
    ['/home/a/report.pdf', 'report.pdf'],
    ['C:\\x\\y.txt', 'y.txt'],
    ['../../x', 'x'],
    ['plain', 'plain'],
  ])('%s gives %s', (p, want) => expect(baseName(p)).toBe(want));
});

describe('has text', () => {
  // The core's set: Unicode White_Space, U+0085 next line among it, U+FEFF not.
  it.each([
    ['', false],
    [' \t\n\v\f\r', false],
    ['\u0085', false],
    ['\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000', false],
    ['\u0085x\u0085', true],
    ['\ufeff', true],
    ['\u200b', true],
    ['  .  ', true],
    [undefined, false],
  ])('%j gives %s', (text, want) => expect(hasText(text)).toBe(want));
});
