// The root gate: asks the core for its status and shows onboarding, the
// unlock screen or the main shell.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { Lock } from 'lucide-preact';
import { call } from '../shared/bridge.js';
import { modes } from '../shared/modes.js';
import { failureText } from '../shared/shell.js';
import { Legal, Wordmark, useRun } from '../shared/ui.jsx';
import { Updater } from './Updater.jsx';
import { MainShell } from './MainShell.jsx';
import { Onboarding } from '../onboarding/Onboarding.jsx';

export function Gate() {
  const [status, setStatus] = useState(null);
  const [error, setError] = useState(null);
  const errorRef = useRef(null);

  const readStatus = useCallback(async () => {
    try {
      const s = await call('status');
      if (errorRef.current === null) setStatus(s);
    } catch (e) {
      errorRef.current = failureText(e);
      setError(errorRef.current);
    }
  }, []);

  useEffect(() => {
    if (modes.hasBridge) readStatus();
  }, [readStatus]);

  return (
    <div class="app-frame">
      <Updater />
      <div class="screen">{choose(status, error, readStatus)}</div>
    </div>
  );
}

function choose(status, error, readStatus) {
  if (!modes.hasBridge) return <Untrusted />;
  if (error !== null) return <ErrorCard text={error} />;
  if (!status) return null;
  const account = status.account;
  const pending = !!(status.unlocked && account && account.pending_enrollment);
  if (!status.profile_exists || pending) return <Onboarding onDone={readStatus} pending={pending} />;
  if (!status.unlocked || !account) return <Unlock onDone={readStatus} />;
  return <MainShell account={account} onChange={readStatus} />;
}

function ErrorCard({ text }) {
  return (
    <div class="onboard">
      <div class="card">
        <h1>Can't reach the secure core</h1>
        <div class="sub">{text}</div>
      </div>
    </div>
  );
}

function Untrusted() {
  return (
    <div class="onboard">
      <div class="card">
        <div class="brand tight" style={{ marginBottom: '18px' }}>
          <Wordmark height={32} />
        </div>
        <h1>Open Morvex on a trusted device</h1>
        <div class="sub">
          Morvex encrypts and decrypts only on endpoints that can protect your private keys. The browser version isn't
          available in this release — please use the Morvex desktop or mobile app.
        </div>
      </div>
      <Legal />
    </div>
  );
}

function Unlock({ onDone }) {
  const [busy, run] = useRun();
  const [pp, setPp] = useState('');
  const input = useRef(null);
  useEffect(() => input.current && input.current.focus(), []);
  const enabled = pp.length > 0 && !busy;
  const submit = async (e) => {
    e.preventDefault();
    if (!enabled) return;
    const result = await run(() => call('unlock', { passphrase: pp }));
    if (result !== undefined) onDone();
  };
  return (
    <div class="onboard">
      <form class="card" onSubmit={submit}>
        <div class="brand tight" style={{ marginBottom: '22px' }}>
          <Wordmark height={32} />
          <span class="brand-sub">
            <Lock size={11} /> Locked
          </span>
        </div>
        <h1>Unlock this device</h1>
        <div class="sub" style={{ marginBottom: '18px' }}>
          Your post-quantum keys are encrypted on this device. Enter your device passphrase to unlock them.
        </div>
        <div class="field">
          <label for="pp">Device passphrase</label>
          <input
            id="pp"
            ref={input}
            class="input"
            type="password"
            autocomplete="current-password"
            value={pp}
            onInput={(e) => setPp(e.currentTarget.value)}
          />
        </div>
        <button class="btn primary full" type="submit" disabled={!enabled}>
          {busy ? 'Unlocking…' : 'Unlock'}
        </button>
      </form>
      <Legal />
    </div>
  );
}
