// The frame-encryption worker of one call: script transforms hand it each
// sender's and receiver's encoded frames; the page hands it the keys.
import { frameTransformer, importFrameKey, newCounters } from './frames.js';

const keys = new Map(); // key id -> CryptoKey
const transforms = new Map(); // "dir:track" -> { transformer, dir, track, kid }
const counters = new Map(); // "kid|track" -> counters, kept across re-attachment

const REPEAT_MS = 2000;
const REPEATS = 15;

function requestKeyFrames(kid) {
  for (const t of transforms.values()) {
    if (t.kid !== kid || t.track !== 2) continue;
    const fn = t.dir === 'send' ? t.transformer.generateKeyFrame : t.transformer.sendKeyFrameRequest;
    if (typeof fn !== 'function') continue;
    try {
      Promise.resolve(fn.call(t.transformer)).catch(() => {});
    } catch {
      // An encoder that cannot make a key frame now is asked again later.
    }
  }
}

self.onmessage = async (e) => {
  const m = e.data;
  if (!m || m.type !== 'key' || typeof m.kid !== 'string') return;
  let key;
  try {
    key = await importFrameKey(crypto.subtle, m.key);
  } catch {
    return;
  }
  keys.set(m.kid, key);
  requestKeyFrames(m.kid);
  let n = 0;
  const timer = setInterval(() => {
    requestKeyFrames(m.kid);
    if (++n >= REPEATS) clearInterval(timer);
  }, REPEAT_MS);
};

self.onrtctransform = (e) => {
  const transformer = e.transformer;
  const { dir, track, kid } = transformer.options || {};
  if ((dir !== 'send' && dir !== 'recv') || typeof kid !== 'string') return;
  const t = track === 2 ? 2 : 1;
  transforms.set(`${dir}:${t}`, { transformer, dir, track: t, kid });
  const slot = `${kid}|${t}`;
  if (!counters.has(slot)) counters.set(slot, newCounters());
  const body = frameTransformer(crypto.subtle, dir, t, () => keys.get(kid) || null, counters.get(slot));
  transformer.readable.pipeThrough(new TransformStream(body)).pipeTo(transformer.writable).catch(() => {});
  if (keys.has(kid)) requestKeyFrames(kid);
};
