// The settings screen: account, default level, recovery and backup, theme,
// security activity, cryptographic details, locking and the build.
import { useEffect, useState } from 'preact/hooks';
import { ShieldCheck, LifeBuoy, Key, Palette, Activity, Cpu, Lock, TriangleAlert } from 'lucide-preact';
import { call } from '../shared/bridge.js';
import { failureText } from '../shared/shell.js';
import { BUILD } from '../shared/config.js';
import { confirmBox } from '../shared/files.js';
import { timeLabel } from '../shared/format.js';
import { Modal, Seg, useLive, useRun } from '../shared/ui.jsx';
import { LEVELS, LevelSelector } from '../messages/levels.jsx';
import { applyTheme, storedTheme } from './theme.js';

const THEMES = [
  ['system', 'System'],
  ['light', 'Light'],
  ['dark', 'Dark'],
];
const capital = (w) => w.charAt(0).toUpperCase() + w.slice(1);

function Heading({ icon: Icon, title }) {
  return (
    <h2 class="row">
      <Icon size={16} /> {title}
    </h2>
  );
}

// The new recovery key. The old code stopped working when this one was made,
// so the dialog leaves through its acknowledgement: a stray click beside it
// must not throw the only working code away. When the acknowledgement
// fails, the key stays shown with the failure, to try again or to close;
// the account then stays unacknowledged and the reminder stays.
function NewKeyDialog({ code, onSaved, onClose }) {
  const [failure, setFailure] = useState(null);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    try {
      await call('ack_recovery');
    } catch (e) {
      setFailure(failureText(e));
      setBusy(false);
      return;
    }
    onSaved();
  };
  return (
    <Modal onClose={() => {}} label="Your new recovery key">
      <h2>Your new recovery key</h2>
      <p class="muted">Save it now. Your previous recovery key no longer works.</p>
      <div class="code" aria-label="Recovery key">
        {code}
      </div>
      {failure !== null && (
        <div class="banner bad" role="alert" style={{ margin: '14px 0 0' }}>
          <TriangleAlert size={18} />
          <div>
            <b>Saving the key wasn't confirmed</b>
            <div>{failure}</div>
            <div style={{ marginTop: '6px' }}>
              Try again, or close this window: the key stays marked as not saved, and Morvex keeps reminding you.
            </div>
          </div>
        </div>
      )}
      <div class="row" style={{ marginTop: '14px' }}>
        <button class="btn primary" disabled={busy} onClick={save}>
          I've saved it
        </button>
        {failure !== null && (
          <button class="btn" disabled={busy} onClick={onClose}>
            Close
          </button>
        )}
      </div>
    </Modal>
  );
}

function CryptoCard({ details, account }) {
  const [shown, setShown] = useState(false);
  return (
    <div class="card pad">
      <div class="row between">
        <h2 class="row" style={{ margin: 0 }}>
          <Cpu size={16} /> Advanced: cryptography
        </h2>
        <button class="btn sm" onClick={() => setShown((s) => !s)}>
          {shown ? 'Hide' : 'Show'}
        </button>
      </div>
      {shown && details && (
        <dl class="kv" style={{ marginTop: '14px' }}>
          <dt>Default suite</dt>
          <dd class="mono">{details.suite}</dd>
          <dt>Components</dt>
          <dd class="mono">{(details.components || []).join(' · ')}</dd>
          <dt>This device supports</dt>
          <dd>{(details.device_levels || []).join(', ')}</dd>
          <dt>Envelope format</dt>
          <dd class="mono">.morvex v{details.envelope_version}</dd>
          <dt>Device key fingerprint</dt>
          <dd class="mono">{account.device_fingerprint}</dd>
          <dt>Manager device</dt>
          <dd>{account.manager ? 'Yes — holds the account identity key' : 'No'}</dd>
          <dt>Validation status</dt>
          <dd class="muted">{details.fips_note}</dd>
        </dl>
      )}
    </div>
  );
}

function SecurityCard({ events }) {
  return (
    <div class="card pad">
      <Heading icon={Activity} title="Security activity" />
      {events.length === 0 ? (
        <p class="muted" style={{ margin: 0 }}>
          Nothing to report.
        </p>
      ) : (
        events.slice(0, 8).map((e, i) => (
          <div key={i} class="row between" style={{ padding: '6px 0', borderBottom: '1px solid var(--border)', flexWrap: 'nowrap' }}>
            <span>{e.detail}</span>
            <span class="faint" style={{ whiteSpace: 'nowrap' }}>{timeLabel(e.at)}</span>
          </div>
        ))
      )}
    </div>
  );
}

export function Settings({ account, onChange }) {
  const [theme, setTheme] = useState(storedTheme);
  const [events, setEvents] = useState([]);
  const [details, setDetails] = useState(null);
  const [code, setCode] = useState(null);
  const [busy, run] = useRun();
  const live = useLive();

  useEffect(() => {
    call('security_events')
      .then((r) => live.current && Array.isArray(r) && setEvents(r))
      .catch(() => {});
    call('crypto_details')
      .then((r) => live.current && r && setDetails(r))
      .catch(() => {});
  }, []);

  const setLevel = async (level) => {
    const r = await run(() => call('set_default_level', { level }), `Default set to ${capital(level)}`);
    if (r === undefined) return;
    try {
      const d = await call('crypto_details');
      if (live.current && d) setDetails((old) => ({ ...old, ...d }));
    } catch {
      // The old details stay.
    }
  };
  const rotate = async () => {
    if (!(await confirmBox('Create a new recovery key? Your old one will stop working.'))) return;
    const r = await run(() => call('rotate_recovery'));
    if (r && live.current) setCode(r.recovery_code);
  };
  // Acknowledged or closed: the account record is read again, so that the
  // reminder shows what the core now holds.
  const keyDone = () => {
    setCode(null);
    onChange();
  };
  const lock = async () => {
    try {
      await call('lock');
    } catch {
      return;
    }
    onChange();
  };
  const choose = (word) => {
    setTheme(word);
    applyTheme(word);
  };
  const level = details && LEVELS.find((l) => l.id === details.default_level);

  return (
    <div class="page">
      <div class="page-head">
        <h1>Settings</h1>
      </div>
      <div class="stack">
        <div class="card pad">
          <Heading icon={ShieldCheck} title="Account" />
          <dl class="kv">
            <dt>Signed in as</dt>
            <dd>{account.username}</dd>
            <dt>This device</dt>
            <dd>{account.device_name}</dd>
            <dt>Identity fingerprint</dt>
            <dd class="mono">{account.fingerprint}</dd>
            <dt>Server</dt>
            <dd class="mono">{account.server}</dd>
          </dl>
        </div>
        <div class="card pad">
          <Heading icon={ShieldCheck} title="Default encryption strength" />
          <p class="muted" style={{ marginTop: 0 }}>
            Used for new messages, files and vault items. You can change it for any single message. Every level is post-quantum; a level is never lowered without telling you.
          </p>
          {details && (
            <>
              <LevelSelector value={details.default_level} onChange={setLevel} />
              <p class="faint" style={{ marginBottom: 0 }}>{level ? level.detail : ''}</p>
            </>
          )}
        </div>
        <div class="card pad">
          <Heading icon={LifeBuoy} title="Recovery & backup" />
          <p class="muted" style={{ marginTop: 0 }}>
            Your recovery key is the only way back in if you lose every device. Morvex can't reset it.
          </p>
          <div class="row">
            <button class="btn" disabled={busy || account.manager !== true} onClick={rotate}>
              <Key size={15} /> Create new recovery key
            </button>
            <button class="btn" disabled={busy} onClick={() => run(() => call('backup_create'), 'Encrypted backup saved to your Cloud Vault')}>
              Back up contacts & messages
            </button>
          </div>
        </div>
        <div class="card pad">
          <Heading icon={Palette} title="Appearance" />
          <Seg items={THEMES} value={theme} onChange={choose} />
        </div>
        <SecurityCard events={events} />
        <CryptoCard details={details} account={account} />
        <div>
          <button class="btn" onClick={lock}>
            <Lock size={15} /> Lock now
          </button>
        </div>
        <div class="muted mono" style={{ fontSize: '12px' }} title="App build. All devices in a call must be on the same build.">
          Build {BUILD}
        </div>
      </div>
      {code && (
        <NewKeyDialog code={code} onSaved={keyDone} onClose={keyDone} />
      )}
    </div>
  );
}
