import { describe, it, expect } from 'vitest';
import { webcrypto } from 'node:crypto';
import { clearPrefix, detectMode, frameTransformer, importFrameKey, newCounters, peerConfig, protect, unprotect } from '../../src/calls/frames.js';

const subtle = webcrypto.subtle;
const bytes = (n, seed = 7) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed) & 0xff);
const key = (fill) => importFrameKey(subtle, new Uint8Array(32).fill(fill));
const hex = (u8) => Buffer.from(u8).toString('hex');

// Runs frames through a transform as the encoded streams would.
async function pass(body, frames) {
  const out = [];
  for (const f of frames) await body.transform(f, { enqueue: (x) => out.push(x) });
  return out;
}

describe('protected frame format', () => {
  it('an audio frame of 100 bytes becomes 125: track 1, big-endian counter, ciphertext, tag', async () => {
    const k = await key(1);
    const c = newCounters();
    c.next = 0x0102030405;
    const out = new Uint8Array(await protect(subtle, k, 1, c, undefined, bytes(100).buffer));
    expect(out.length).toBe(125);
    expect(hex(out.subarray(0, 9))).toBe('010000000102030405');
    expect(c.next).toBe(0x0102030406);
  });

  it('a video key frame of 1,000 bytes keeps 10 clear bytes and becomes 1,025', async () => {
    const k = await key(1);
    const frame = bytes(1000);
    const out = new Uint8Array(await protect(subtle, k, 2, newCounters(), 'key', frame.buffer));
    expect(out.length).toBe(1025);
    expect(hex(out.subarray(0, 10))).toBe(hex(frame.subarray(0, 10)));
    expect(hex(out.subarray(10, 19))).toBe('020000000000000000');
    expect(hex(out.subarray(19, 29))).not.toBe(hex(frame.subarray(10, 20)));
  });

  it.each([
    [2, 'key', 1000, 10],
    [2, 'delta', 1000, 3],
    [2, 'key', 4, 4],
    [1, 'key', 1000, 0],
  ])('track %i, %s frame of %i bytes: %i clear bytes', (track, type, len, p) => {
    expect(clearPrefix(track, type, len)).toBe(p);
  });
});

describe('receiving', () => {
  const sealed = async (k, track, counter, type = 'delta', len = 200) => {
    const c = newCounters();
    c.next = counter;
    return new Uint8Array(await protect(subtle, k, track, c, type, bytes(len, counter).buffer));
  };

  it('opens in order, and drops a flipped byte anywhere, a repeated or older counter', async () => {
    const k = await key(2);
    const rx = newCounters();
    const f0 = await sealed(k, 2, 0);
    const open0 = new Uint8Array(await unprotect(subtle, k, 2, rx, 'delta', f0.buffer));
    expect(hex(open0)).toBe(hex(bytes(200, 0)));
    for (const at of [0, 3, 5, 12, 100, f0.length - 1]) {
      const f = await sealed(k, 2, 10 + at);
      f[at] ^= 0x01;
      expect(await unprotect(subtle, k, 2, newCounters(), 'delta', f.buffer), `byte ${at}`).toBeNull();
    }
    expect(await unprotect(subtle, k, 2, rx, 'delta', (await sealed(k, 2, 5)).buffer)).not.toBeNull();
    expect(await unprotect(subtle, k, 2, rx, 'delta', (await sealed(k, 2, 5)).buffer)).toBeNull();
    expect(await unprotect(subtle, k, 2, rx, 'delta', (await sealed(k, 2, 4)).buffer)).toBeNull();
    expect(await unprotect(subtle, k, 2, rx, 'delta', (await sealed(k, 2, 6)).buffer)).not.toBeNull();
  });

  it('drops a frame whose header names the other track, so audio cannot be replayed as video', async () => {
    const k = await key(3);
    const audio = await sealed(k, 1, 0, undefined, 60);
    expect(await unprotect(subtle, k, 2, newCounters(), 'delta', audio.buffer)).toBeNull();
    const video = await sealed(k, 2, 0, 'delta', 60);
    expect(await unprotect(subtle, k, 1, newCounters(), undefined, video.buffer)).toBeNull();
  });

  it('drops a frame shorter than prefix, header and tag, and one sealed under another key', async () => {
    const rx = newCounters();
    expect(await unprotect(subtle, await key(4), 2, rx, 'key', new Uint8Array(34).buffer)).toBeNull();
    const other = await sealed(await key(5), 1, 0, undefined, 50);
    expect(await unprotect(subtle, await key(4), 1, rx, undefined, other.buffer)).toBeNull();
  });

  it('a video frame shorter than its prefix is sent whole in the clear part and never opens', async () => {
    const k = await key(6);
    const out = new Uint8Array(await protect(subtle, k, 2, newCounters(), 'key', bytes(6).buffer));
    expect(out.length).toBe(31);
    expect(await unprotect(subtle, k, 2, newCounters(), 'key', out.buffer)).toBeNull();
  });
});

describe('frame transform', () => {
  it('drops every frame until its key is set, then carries frames both ways', async () => {
    let k = null;
    const tx = frameTransformer(subtle, 'send', 1, () => k);
    const rxKey = await key(8);
    const rx = frameTransformer(subtle, 'recv', 1, () => rxKey);
    expect(await pass(tx, [{ data: bytes(40).buffer }])).toEqual([]);
    k = rxKey;
    const sent = await pass(tx, [{ data: bytes(40, 1).buffer }, { data: bytes(40, 2).buffer }]);
    expect(sent.map((f) => f.data.byteLength)).toEqual([65, 65]);
    const got = await pass(rx, [sent[1], sent[0]]);
    expect(got.length).toBe(1, 'the older frame arriving late is dropped');
    expect(hex(new Uint8Array(got[0].data))).toBe(hex(bytes(40, 2)));
  });
});

describe('re-attaching under one key', () => {
  it('a second transform over the same counters goes on counting, so no IV repeats', async () => {
    const k = await key(9);
    const counters = newCounters();
    const first = frameTransformer(subtle, 'send', 2, () => k, counters);
    const second = frameTransformer(subtle, 'send', 2, () => k, counters);
    const [f0] = await pass(first, [{ type: 'delta', data: bytes(30).buffer }]);
    const [f1] = await pass(second, [{ type: 'delta', data: bytes(30).buffer }]);
    expect(hex(new Uint8Array(f0.data).subarray(3, 12))).toBe('020000000000000000');
    expect(hex(new Uint8Array(f1.data).subarray(3, 12))).toBe('020000000000000001');
  });
});

describe('mode detection', () => {
  const win = (href, { streams = false, script = false } = {}) => {
    const w = { location: { href } };
    if (streams) w.RTCRtpSender = Object.assign(function RTCRtpSender() {}, { prototype: { createEncodedStreams() {} } });
    if (script) w.RTCRtpScriptTransform = function RTCRtpScriptTransform() {};
    return w;
  };
  it.each([
    ['http://x/', { streams: true, script: true }, 'streams'],
    ['http://x/?e2ee=script', { streams: true, script: true }, 'script'],
    ['http://x/?e2ee=streams', { streams: true, script: true }, 'streams'],
    ['http://x/?e2ee=script', { streams: true }, 'streams'],
    ['http://x/', { script: true }, 'script'],
    ['http://x/', {}, null],
  ])('%s %j gives %s', (href, offers, mode) => {
    expect(detectMode(win(href, offers))).toBe(mode);
  });
  it('a webview without any address or WebRTC interface has no mode', () => {
    expect(detectMode({})).toBe(null);
  });
  it('asks for encoded streams only in streams mode', () => {
    expect(peerConfig([{ urls: 'stun:x' }], 'streams')).toEqual({ iceServers: [{ urls: 'stun:x' }], bundlePolicy: 'max-bundle', encodedInsertableStreams: true });
    expect(peerConfig([], 'script')).toEqual({ iceServers: [], bundlePolicy: 'max-bundle' });
  });
});
