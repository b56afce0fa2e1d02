// The WebRTC side of a call: media capture, the peer connection with its frame
// cryptor, session descriptions and key decoding. No screen state here.
import { call } from '../shared/bridge.js';
import { createFrameCryptor } from './cryptor.js';
import { peerConfig } from './frames.js';

const GATHER_MS = 4000;
const AUDIO = { echoCancellation: true, noiseSuppression: true, autoGainControl: true };
const VIDEO = { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30 } };

const CAPTURE_TEXTS = {
  NotAllowedError: 'Microphone and camera access was denied. Allow it for Morvex, then try again.',
  SecurityError: 'Microphone and camera access was denied. Allow it for Morvex, then try again.',
  NotFoundError: 'No microphone or camera was found on this device.',
  OverconstrainedError: 'No microphone or camera was found on this device.',
  NotReadableError: 'Your microphone or camera is in use by another app. Close it and try again.',
};
const RETRY_AUDIO = ['OverconstrainedError', 'NotFoundError', 'NotReadableError'];

function captureFailure(e) {
  const text = e && CAPTURE_TEXTS[e.name];
  if (text) return new Error(text);
  return e instanceof Error ? e : new Error(String(e));
}

export async function capture(video) {
  const media = navigator.mediaDevices;
  try {
    return await media.getUserMedia({ audio: AUDIO, video: video ? VIDEO : false });
  } catch (e) {
    if (!video || !e || !RETRY_AUDIO.includes(e.name)) throw captureFailure(e);
  }
  try {
    return await media.getUserMedia({ audio: AUDIO, video: false });
  } catch (e) {
    throw captureFailure(e);
  }
}

// Puts VP8 first on this device's own video line; remote descriptions are
// never changed.
export function preferVp8(sdp) {
  const lines = sdp.split('\r\n');
  const at = lines.findIndex((l) => l.startsWith('m=video'));
  if (at < 0) return sdp;
  const vp8 = [];
  for (const l of lines) {
    const m = /^a=rtpmap:(\d+) vp8\/90000/i.exec(l);
    if (m) vp8.push(m[1]);
  }
  if (vp8.length === 0) return sdp;
  const fields = lines[at].split(' ');
  lines[at] = [...fields.slice(0, 3), ...vp8, ...fields.slice(3).filter((f) => !vp8.includes(f))].join(' ');
  return lines.join('\r\n');
}

function gathered(pc) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(done, GATHER_MS);
    function done() {
      clearTimeout(timer);
      pc.removeEventListener('icegatheringstatechange', check);
      resolve();
    }
    function check() {
      if (pc.iceGatheringState === 'complete') done();
    }
    pc.addEventListener('icegatheringstatechange', check);
  });
}

export function decodeKey(text) {
  let b = String(text).replace(/-/g, '+').replace(/_/g, '/');
  while (b.length % 4) b += '=';
  const bin = atob(b);
  return Uint8Array.from(bin, (c) => c.charCodeAt(0));
}

export async function setKeys(fc, r) {
  await fc.setKey('send', decodeKey(r.send_key));
  await fc.setKey('recv', decodeKey(r.recv_key));
}

async function iceServers() {
  try {
    const r = await call('ice_servers');
    return r && Array.isArray(r.ice_servers) ? r.ice_servers : [];
  } catch {
    return [];
  }
}

// Protects a receiver once, however many times it is met.
function protectOnce(c, r) {
  if (c.protected.has(r)) return;
  c.protected.add(r);
  c.fc.protectReceiver(r);
}

// Protects each receiver once, when it first has a track.
function protectReceivers(c) {
  for (const t of c.pc.getTransceivers()) {
    const r = t.receiver;
    if (r && r.track) protectOnce(c, r);
  }
}

// Starting and accepting go on while the person may hang up: a hang-up
// (`hungUp`) or a release marks the call at once, and each step that
// finishes afterwards stops with HUNG_UP, so that what it made is released
// in turn.
export const HUNG_UP = new Error('The call was ended.');
export function stillOn(c) {
  if (c.hungUp || c.released) throw HUNG_UP;
}

// This side's description of type 'offer' or 'answer' (the remote offer set
// already for an answer): made, with VP8 first, set, its receivers protected
// and its candidates gathered; yields the SDP to send to the peer. Stops with
// HUNG_UP when the call ends on the way.
export async function describeLocal(c, type) {
  const made = type === 'offer' ? await c.pc.createOffer() : await c.pc.createAnswer();
  stillOn(c);
  await c.pc.setLocalDescription({ type, sdp: preferVp8(made.sdp) });
  protectReceivers(c);
  await gathered(c.pc);
  stillOn(c);
  return c.pc.localDescription.sdp;
}

// Fills `c` (the mutable call object) with pc, fc, local and remote; what it
// made before a failure or a hang-up stays in `c` for the release.
export async function setUp(c, { onRemote, onFailed }) {
  const servers = await iceServers();
  stillOn(c);
  c.pc = new RTCPeerConnection(peerConfig(servers));
  c.fc = createFrameCryptor(c.id || crypto.randomUUID());
  c.protected = new WeakSet();
  c.local = await capture(c.video);
  stillOn(c);
  c.video = c.local.getVideoTracks().length > 0;
  c.remote = new MediaStream();
  for (const track of c.local.getTracks()) c.fc.protectSender(c.pc.addTrack(track, c.local));
  c.pc.ontrack = (e) => {
    protectOnce(c, e.receiver);
    c.remote.addTrack(e.track);
    onRemote();
  };
  c.pc.onconnectionstatechange = () => {
    if (c.pc && c.pc.connectionState === 'failed') onFailed();
  };
}

// Stops and closes whatever `c` holds; safe to repeat for what came later.
export function tearDown(c) {
  if (c.local) for (const t of c.local.getTracks()) t.stop();
  if (c.pc) c.pc.close();
  if (c.fc) c.fc.close();
}
