// The frame cryptor of one call: attaches the frame transform to each RTP
// sender and receiver, on the page (encoded streams) or in a worker (script
// transforms), and takes the call's two keys.
import { detectMode, frameTransformer, importFrameKey, newCounters, trackOf } from './frames.js';

export const NO_FRAME_ENCRYPTION =
  "This device can't apply Morvex's post-quantum frame encryption, so the call was not started.";

export function createFrameCryptor(callId) {
  const mode = detectMode();
  if (!mode) throw new Error(NO_FRAME_ENCRYPTION);
  const worker = mode === 'script' ? new Worker(new URL('./worker.js', import.meta.url), { type: 'module' }) : null;
  const keys = new Map();
  const counters = new Map();
  // A sender attached twice would start a second counter under the same key
  // and repeat IVs; each sender and receiver is attached once.
  const attached = new WeakSet();
  const kid = (dir) => `${callId}:${dir}`;

  function attach(endpoint, dir, kind) {
    if (!endpoint || attached.has(endpoint)) return;
    attached.add(endpoint);
    const track = trackOf(kind);
    if (mode === 'script') {
      endpoint.transform = new RTCRtpScriptTransform(worker, { dir, track, kid: kid(dir) });
      return;
    }
    const slot = `${dir}:${track}`;
    if (!counters.has(slot)) counters.set(slot, newCounters());
    const { readable, writable } = endpoint.createEncodedStreams();
    const body = frameTransformer(crypto.subtle, dir, track, () => keys.get(kid(dir)) || null, counters.get(slot));
    readable.pipeThrough(new TransformStream(body)).pipeTo(writable).catch(() => {});
  }

  return {
    callId,
    mode,
    worker,
    keys,
    kid,
    async setKey(dir, raw) {
      if (mode === 'script') worker.postMessage({ type: 'key', kid: kid(dir), key: raw });
      else keys.set(kid(dir), await importFrameKey(crypto.subtle, raw));
    },
    attach,
    protectSender(sender) {
      attach(sender, 'send', sender.track ? sender.track.kind : 'audio');
    },
    protectReceiver(receiver) {
      attach(receiver, 'recv', receiver.track && receiver.track.kind);
    },
    close() {
      if (worker) worker.terminate();
      keys.clear();
    },
  };
}
