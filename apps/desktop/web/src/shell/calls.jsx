// The call provider: polls the core for calls, shows the incoming-call card
// and the call screen, and runs the one current call's WebRTC side.
import { createContext } from 'preact';
import { useCallback, useContext, useEffect, useRef, useState } from 'preact/hooks';
import { Phone, PhoneOff, Mic, MicOff, Video, VideoOff, ShieldCheck } from 'lucide-preact';
import { call } from '../shared/bridge.js';
import { failureText } from '../shared/shell.js';
import { useToast } from '../shared/ui.jsx';
import { LevelTag } from '../messages/levels.jsx';
import { detectMode } from '../calls/frames.js';
import { HUNG_UP, describeLocal, setKeys, setUp, stillOn, tearDown } from '../calls/setup.js';

const CallContext = createContext({ supported: false, start: () => {} });
export const useCalls = () => useContext(CallContext);

const POLL_MS = 1500;
const ATTACH_MS = 1000;
const NO_START = "This device can't apply post-quantum frame encryption, so calls are unavailable.";
const NO_ACCEPT = "Calls need frame encryption this device can't provide; the call was declined.";
const SAS_TIP = 'Read this code aloud. If both of you see the same code, no one is in the middle.';
const STATUS_TEXT = { connecting: 'Connecting…', ringing: 'Ringing…' };

export const twoChars = (name) => (name ? Array.from(name).slice(0, 2).join('').toUpperCase() : '?');

function play(el, stream) {
  if (!el) return;
  if (el.srcObject !== stream) el.srcObject = stream;
  if (el.paused) el.play().catch(() => {});
}

function IncomingCard({ rec, onDecline, onAccept }) {
  return (
    <div class="call-ring card" role="alertdialog" aria-label="Incoming call">
      <span class="avatar" style={{ width: '48px', height: '48px' }}>{twoChars(rec.peer_name)}</span>
      <div class="grow" style={{ minWidth: 0 }}>
        <b>{rec.peer_name}</b>
        <div class="faint">
          Incoming {rec.video ? 'video' : 'voice'} call · <LevelTag level={rec.level} />
        </div>
      </div>
      <button class="btn danger" aria-label="Decline" onClick={onDecline}>
        <PhoneOff size={16} />
      </button>
      <button class="btn ok" aria-label="Accept" onClick={onAccept}>
        <Phone size={16} />
      </button>
    </div>
  );
}

function CallScreen({ view, refs, muted, cameraOff, onMute, onCamera, onHangUp }) {
  return (
    <div class="call-screen" role="dialog" aria-label="Call">
      <div class="call-video">
        {view.video ? <video class="remote" ref={refs.remoteVideo} autoplay playsinline muted /> : <div class="call-avatar">{twoChars(view.peerName)}</div>}
        <audio ref={refs.remoteAudio} autoplay />
        {view.video && <video class="local" ref={refs.local} autoplay playsinline muted />}
      </div>
      <div class="call-bar">
        <div class="grow" style={{ minWidth: 0 }}>
          <b>{view.peerName}</b>
          <div class="faint">
            {STATUS_TEXT[view.status] || 'Connected'} · <LevelTag level={view.level} />
          </div>
          {view.sas && (
            <div class="call-sas" title={SAS_TIP}>
              <ShieldCheck size={14} /> Post-quantum end-to-end encrypted · code <b>{view.sas}</b>
            </div>
          )}
        </div>
        <button class={muted ? 'btn off' : 'btn'} aria-label={muted ? 'Unmute' : 'Mute'} title={muted ? 'Unmute' : 'Mute'} onClick={onMute}>
          {muted ? <MicOff size={16} /> : <Mic size={16} />}
        </button>
        {view.video && (
          <button
            class={cameraOff ? 'btn off' : 'btn'}
            aria-label={cameraOff ? 'Camera on' : 'Camera off'}
            title={cameraOff ? 'Turn camera on' : 'Turn camera off'}
            onClick={onCamera}
          >
            {cameraOff ? <VideoOff size={16} /> : <Video size={16} />}
          </button>
        )}
        <button class="btn danger" aria-label="Hang up" onClick={onHangUp}>
          <PhoneOff size={16} />
        </button>
      </div>
    </div>
  );
}

function useMedia(view, current) {
  const refs = { remoteVideo: useRef(null), remoteAudio: useRef(null), local: useRef(null) };
  const attachRemote = () => {
    const c = current.current;
    if (!c || !c.remote) return;
    play(refs.remoteVideo.current, c.remote);
    play(refs.remoteAudio.current, c.remote);
  };
  useEffect(() => {
    const c = current.current;
    if (!c) return undefined;
    if (c.local) play(refs.local.current, c.local);
    attachRemote();
    return undefined;
  }, [view]);
  const active = !!view;
  useEffect(() => {
    if (!active) return undefined;
    const timer = setInterval(attachRemote, ATTACH_MS);
    return () => clearInterval(timer);
  }, [active]);
  const detach = () => {
    for (const r of Object.values(refs)) {
      const el = r.current;
      if (!el) continue;
      try {
        el.pause();
      } catch {
        // Nothing to stop.
      }
      el.srcObject = null;
    }
  };
  return { refs, attachRemote, detach };
}

// `onSynced` gets each answer of the poll's "sync": the messages it stored
// are new to the person whichever poll fetched them.
export function CallProvider({ children, onSynced }) {
  const toast = useToast();
  const synced = useRef(onSynced);
  synced.current = onSynced;
  const current = useRef(null);
  const incomingRef = useRef(null);
  const [view, setView] = useState(null);
  const [incoming, setIncomingState] = useState(null);
  const [muted, setMuted] = useState(false);
  const [cameraOff, setCameraOff] = useState(false);
  const media = useMedia(view, current);
  const supported = detectMode() !== null;

  const setIncoming = (rec) => {
    incomingRef.current = rec;
    setIncomingState(rec);
  };
  const show = (c) => {
    if (current.current === c) setView({ ...c });
  };
  // A start or an accept still under way when the call was released calls
  // this again when it stops, for what it made since.
  const release = (c) => {
    tearDown(c);
    if (c.released) return;
    c.released = true;
    if (current.current !== c) return;
    media.detach();
    current.current = null;
    setView(null);
    setMuted(false);
    setCameraOff(false);
  };
  const hangUp = async () => {
    const c = current.current;
    if (!c) return;
    c.hungUp = true;
    if (c.id) await call('call_end', { id: c.id }).catch(() => {});
    release(c);
  };
  const events = (c) => ({
    onRemote: media.attachRemote,
    onFailed: () => {
      if (current.current !== c) return;
      toast('The call could not connect.', true);
      hangUp();
    },
  });

  const start = useCallback(async (peer, peerName, video, level) => {
    if (current.current) return;
    if (!detectMode()) {
      toast(NO_START, true);
      return;
    }
    const c = { peer, peerName, outgoing: true, video: video === true, level, status: 'connecting' };
    current.current = c;
    show(c);
    try {
      await setUp(c, events(c));
      const sdp = await describeLocal(c, 'offer');
      const r = await call('call_start', { peer, video: c.video, sdp, level });
      if (c.hungUp || c.released) {
        // Hung up while connecting: the core's call is ended as soon as it exists.
        call('call_end', { id: r.call_id }).catch(() => {});
        release(c);
        return;
      }
      c.id = r.call_id;
      c.status = 'ringing';
      show(c);
    } catch (e) {
      if (e !== HUNG_UP && current.current === c) toast(failureText(e), true);
      release(c);
    }
  }, []);

  const accept = async () => {
    const rec = incomingRef.current;
    setIncoming(null);
    if (!rec) return;
    if (!detectMode()) {
      try {
        await call('call_end', { id: rec.id });
        toast(NO_ACCEPT, true);
      } catch {
        // The card is gone; the next poll shows what remains.
      }
      return;
    }
    const c = { id: rec.id, peer: rec.peer, peerName: rec.peer_name, outgoing: false, video: rec.video === true, level: rec.level, status: 'connecting' };
    current.current = c;
    show(c);
    try {
      await setUp(c, events(c));
      await c.pc.setRemoteDescription({ type: 'offer', sdp: rec.offer_sdp });
      stillOn(c);
      const sdp = await describeLocal(c, 'answer');
      const r = await call('call_answer', { id: c.id, sdp });
      stillOn(c);
      await setKeys(c.fc, r);
      stillOn(c);
      c.status = 'active';
      c.sas = r.sas;
      show(c);
    } catch (e) {
      // The hang-up ends the call at the core and releases it; here only what
      // was made after that release is released.
      if (c.hungUp) {
        if (c.released) release(c);
        return;
      }
      if (current.current === c) toast(failureText(e), true);
      await call('call_end', { id: c.id }).catch(() => {});
      release(c);
    }
  };

  const decline = () => {
    const rec = incomingRef.current;
    setIncoming(null);
    if (rec) call('call_end', { id: rec.id }).catch(() => {});
  };

  // The caller's side once the peer has answered; tried once whatever happens.
  const answerStep = async (c, rec) => {
    c.answered = true;
    try {
      await c.pc.setRemoteDescription({ type: 'answer', sdp: rec.answer_sdp });
      const r = await call('call_keys', { id: c.id });
      if (!r) return;
      await setKeys(c.fc, r);
      c.status = 'active';
      c.sas = r.sas;
      show(c);
    } catch {
      // The next poll sees the call end, or the person hangs up.
    }
  };

  const seen = (list) => {
    const c = current.current;
    if (!c) {
      const rec = list.find((r) => r && r.outgoing === false && r.status === 'ringing') || null;
      if (!rec) setIncoming(null);
      else if (!incomingRef.current || incomingRef.current.id !== rec.id) setIncoming(rec);
      return;
    }
    if (!c.id) return;
    const rec = list.find((r) => r && r.id === c.id);
    if (!rec) {
      if (c.status === 'connecting') return;
      toast(c.status === 'ringing' ? 'No answer.' : 'Call ended.');
      release(c);
      return;
    }
    if (c.outgoing && rec.status === 'active' && rec.answer_sdp && !c.answered) answerStep(c, rec);
  };

  useEffect(() => {
    let live = true;
    const poll = async () => {
      try {
        const r = await call('sync');
        if (live && synced.current) synced.current(r);
        const list = await call('calls');
        if (live && Array.isArray(list)) seen(list);
      } catch {
        // The next poll tries again.
      }
    };
    poll();
    const timer = setInterval(poll, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
      if (current.current) release(current.current);
    };
  }, []);

  const toggle = (kind, off, set) => {
    const c = current.current;
    if (c && c.local) for (const t of kind === 'audio' ? c.local.getAudioTracks() : c.local.getVideoTracks()) t.enabled = off;
    set(!off);
  };

  return (
    <CallContext.Provider value={{ supported, start }}>
      {children}
      {incoming && !view && <IncomingCard rec={incoming} onDecline={decline} onAccept={accept} />}
      {view && (
        <CallScreen
          view={view}
          refs={media.refs}
          muted={muted}
          cameraOff={cameraOff}
          onMute={() => toggle('audio', muted, setMuted)}
          onCamera={() => toggle('video', cameraOff, setCameraOff)}
          onHangUp={hangUp}
        />
      )}
    </CallContext.Provider>
  );
}
