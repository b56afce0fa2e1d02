// Call media frames: the protected frame format and the frame transform that
// applies it. Shared by the page (encoded streams) and the frame-encryption
// worker (script transforms); Web Crypto is passed in so both, and the tests,
// can use their own.
//
// Protected frame: clear prefix (P bytes) | header: track (1), counter (8, big
// endian) | AES-256-GCM ciphertext of the rest | 16-byte tag.

export const AUDIO = 1;
export const VIDEO = 2;
export const HEADER = 9;
export const TAG = 16;

export const trackOf = (kind) => (kind === 'video' ? VIDEO : AUDIO);

// Bytes left in the clear so that the transport can still read the codec's
// own frame header.
export function clearPrefix(track, type, length) {
  const p = track === VIDEO ? (type === 'key' ? 10 : 3) : 0;
  return Math.min(p, length);
}

function header(track, counter) {
  const h = new Uint8Array(HEADER);
  h[0] = track & 0xff;
  new DataView(h.buffer).setBigUint64(1, BigInt(counter));
  return h;
}

function nonce(track, counter) {
  const iv = new Uint8Array(12);
  iv[3] = track & 0xff;
  new DataView(iv.buffer).setBigUint64(4, BigInt(counter));
  return iv;
}

const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};

export function importFrameKey(subtle, raw) {
  return subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
}

// Counters of one transform: the next frame to send, and the highest counter
// accepted on receipt (-1: none yet). A transform re-attached under the same
// key id keeps its counters, so no IV is ever used twice under one key.
export const newCounters = () => ({ next: 0, highest: -1n });

export async function protect(subtle, key, track, counters, type, data) {
  const frame = new Uint8Array(data);
  const p = clearPrefix(track, type, frame.length);
  const n = counters.next;
  const prefix = frame.subarray(0, p);
  const head = header(track, n);
  const sealed = await subtle.encrypt(
    { name: 'AES-GCM', iv: nonce(track, n), additionalData: concat(prefix, head), tagLength: 128 },
    key,
    frame.subarray(p),
  );
  counters.next = n + 1;
  return concat(prefix, head, new Uint8Array(sealed)).buffer;
}

// The opened frame, or null for a frame to discard: too short, failing its
// tag, naming another track (audio and video share a key, so a recorded frame
// of one track could otherwise be replayed into the other), or not newer than
// the last accepted frame.
export async function unprotect(subtle, key, track, counters, type, data) {
  const frame = new Uint8Array(data);
  const p = clearPrefix(track, type, frame.length);
  if (frame.length < p + HEADER + TAG) return null;
  const t = frame[p];
  const n = new DataView(frame.buffer, frame.byteOffset + p + 1, 8).getBigUint64(0);
  if (t !== track) return null;
  let plain;
  try {
    plain = await subtle.decrypt(
      { name: 'AES-GCM', iv: nonce(t, n), additionalData: frame.subarray(0, p + HEADER), tagLength: 128 },
      key,
      frame.subarray(p + HEADER),
    );
  } catch {
    return null;
  }
  if (n <= counters.highest) return null;
  counters.highest = n;
  return concat(frame.subarray(0, p), new Uint8Array(plain)).buffer;
}

// A TransformStream body for one sender or receiver. `keyOf()` answers the
// direction's current key, or null (frames are then dropped: nothing passes
// in the clear). Streams call `transform` for one frame at a time.
export function frameTransformer(subtle, dir, track, keyOf, counters = newCounters()) {
  return {
    async transform(frame, controller) {
      const key = keyOf();
      if (!key) return;
      try {
        const op = dir === 'send' ? protect : unprotect;
        const out = await op(subtle, key, track, counters, frame.type, frame.data);
        if (out === null) return;
        frame.data = out;
        controller.enqueue(frame);
      } catch {
        // A frame that cannot be processed is dropped; the call goes on.
      }
    },
  };
}

// "streams", "script" or null, from what the webview offers and the page
// address's "e2ee" parameter.
export function detectMode(w = globalThis) {
  let wanted = null;
  try {
    wanted = new URL(w.location.href).searchParams.get('e2ee');
  } catch {
    wanted = null;
  }
  const sender = w.RTCRtpSender;
  const streams = typeof sender === 'function' && !!sender.prototype && typeof sender.prototype.createEncodedStreams === 'function';
  const script = typeof w.RTCRtpScriptTransform === 'function';
  if (wanted === 'script' && script) return 'script';
  if (streams) return 'streams';
  if (script) return 'script';
  return null;
}

export function peerConfig(iceServers, mode = detectMode()) {
  const cfg = { iceServers, bundlePolicy: 'max-bundle' };
  if (mode === 'streams') cfg.encodedInsertableStreams = true;
  return cfg;
}
