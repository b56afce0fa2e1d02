// Protection levels and the sender's message rules.
import { Shield, ShieldCheck, ShieldPlus, ShieldQuestionMark, Lock, Flame, Timer, TimerReset, Ban, CopyX, EyeOff } from 'lucide-preact';
import { insideShell, invoke } from '../shared/shell.js';
import { shortDuration } from '../shared/format.js';

export const LEVELS = [
  {
    id: 'base',
    name: 'Base',
    Icon: Shield,
    blurb: 'Post-quantum hybrid · NIST level 3',
    detail: 'X25519 + ML-KEM-768 key exchange, Ed25519 + ML-DSA-65 signatures.',
  },
  {
    id: 'strong',
    name: 'Strong',
    Icon: ShieldCheck,
    blurb: 'Post-quantum hybrid · NIST level 5',
    detail: 'X25519 + ML-KEM-1024 key exchange, Ed25519 + ML-DSA-87 signatures.',
  },
  {
    id: 'ultra',
    name: 'Ultra',
    Icon: ShieldPlus,
    blurb: 'Level 5 across four independent algorithm families',
    detail:
      'X25519 + ML-KEM-1024 + FrodoKEM-1344 + HQC-256 key exchange; Ed25519 + ML-DSA-87 + SLH-DSA signatures. Stays secure unless every family is broken.',
  },
];

export function LevelSelector({ value, onChange }) {
  return (
    <div class="seg" role="radiogroup" aria-label="Encryption strength">
      {LEVELS.map((l) => (
        <button
          key={l.id}
          type="button"
          role="radio"
          aria-checked={l.id === value ? 'true' : 'false'}
          class={l.id === value ? 'on' : undefined}
          title={`${l.blurb}. ${l.detail}`}
          onClick={() => onChange(l.id)}
        >
          <l.Icon size={14} /> {l.name}
        </button>
      ))}
    </div>
  );
}

// A level the core could not name ("unknown") is shown as such, never as a
// real level: a message of an unknown suite must not look like "Base".
export function LevelTag({ level }) {
  const l = LEVELS.find((x) => x.id === level);
  if (!l) {
    return (
      <span class="lvl lvl-unknown" title="Unknown protection level">
        <ShieldQuestionMark size={14} /> Unknown
      </span>
    );
  }
  return (
    <span class={`lvl lvl-${l.id}`} title={`${l.name}: ${l.blurb}`}>
      <l.Icon size={14} /> {l.name}
    </span>
  );
}

export const defaultOptions = () => ({
  read_once: false,
  expire_in: 0,
  expire_after_read: 0,
  no_forward: false,
  no_copy: false,
  screen_protect: false,
  plenked: false,
});

export const anyRuleOn = (o) =>
  o.read_once || o.no_forward || o.no_copy || o.screen_protect || o.plenked || o.expire_in > 0 || o.expire_after_read > 0;

const ENFORCEMENT = {
  server: ['Server + app', 'The server deletes the encrypted copy at this time, and every Morvex app erases the content.'],
  app: ['App', 'Every Morvex app enforces this. A modified app could ignore it.'],
  request: ['Request', 'Morvex asks the receiving device, but nothing can guarantee this (for example, a photo of the screen).'],
};

function Enf({ kind }) {
  const [label, title] = ENFORCEMENT[kind];
  return (
    <span class={`enf enf-${kind}`} title={title}>
      {label}
    </span>
  );
}

export const EXPIRE_CHOICES = [
  [0, 'Off'],
  [60, '1 minute'],
  [3600, '1 hour'],
  [86400, '1 day'],
  [604800, '7 days'],
];
export const AFTER_READ_CHOICES = [
  [0, 'Off'],
  [10, '10 seconds'],
  [60, '1 minute'],
  [3600, '1 hour'],
  [86400, '1 day'],
];

// Applies one change under the rules between the options.
export function changeOption(o, key, value) {
  if (key === 'plenked') {
    if (value) return { ...o, plenked: true, read_once: true, no_forward: true, no_copy: true, screen_protect: true };
    return { ...o, plenked: false };
  }
  return { ...o, [key]: value };
}

function OptText({ Icon, label, hint }) {
  return (
    <>
      <span class="opt-ico">
        <Icon size={15} />
      </span>
      <span class="opt-text">
        <b>{label}</b>
        <span class="faint">{hint}</span>
      </span>
    </>
  );
}

function CheckRow({ Icon, label, hint, kind, checked, disabled, onChange }) {
  return (
    <label class={disabled ? 'opt disabled' : 'opt'}>
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.currentTarget.checked)} />
      <OptText Icon={Icon} label={label} hint={hint} />
      <Enf kind={kind} />
    </label>
  );
}

function SelectRow({ Icon, label, hint, kind, value, choices, onChange }) {
  return (
    <div class="opt">
      <OptText Icon={Icon} label={label} hint={hint} />
      <select class="input sm" aria-label={label} value={String(value)} onChange={(e) => onChange(Number(e.currentTarget.value))}>
        {choices.map(([s, text]) => (
          <option key={s} value={String(s)}>
            {text}
          </option>
        ))}
      </select>
      <Enf kind={kind} />
    </div>
  );
}

export function OptionsPanel({ options: o, set, hasFiles }) {
  const change = (key) => (value) => set(changeOption(o, key, value));
  const p = o.plenked;
  return (
    <div class="policy-panel" role="group" aria-label="Message options">
      <CheckRow
        Icon={Lock}
        label="Ultra-Plenked"
        hint={
          hasFiles
            ? 'Text only — remove attachments to use'
            : 'Sent at Ultra. The reader sees one line at a time; each line is destroyed as the next appears.'
        }
        kind="app"
        checked={p}
        disabled={hasFiles}
        onChange={change('plenked')}
      />
      <CheckRow Icon={Flame} label="View once" hint="Deleted from their device after they open it" kind="app" checked={o.read_once} disabled={p} onChange={change('read_once')} />
      <SelectRow Icon={Timer} label="Delete everywhere after" hint="Also removes the encrypted copy from the server" kind="server" value={o.expire_in} choices={EXPIRE_CHOICES} onChange={change('expire_in')} />
      <SelectRow Icon={TimerReset} label="Delete after reading" hint="Timer starts when they open it" kind="app" value={o.expire_after_read} choices={AFTER_READ_CHOICES} onChange={change('expire_after_read')} />
      <CheckRow Icon={Ban} label="No forwarding" hint="Can't be re-sent or added to a vault" kind="app" checked={o.no_forward} disabled={p} onChange={change('no_forward')} />
      <CheckRow Icon={CopyX} label="No copying or saving" hint="Text can't be copied; files open view-only" kind="app" checked={o.no_copy} disabled={p} onChange={change('no_copy')} />
      <CheckRow Icon={EyeOff} label="Block screenshots" hint="Asks their device to hide it from screen capture" kind="request" checked={o.screen_protect} disabled={p} onChange={change('screen_protect')} />
    </div>
  );
}

const dateTime = (t) =>
  new Date(t * 1000).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });

export function PolicyBadges({ policy, plenked }) {
  if (!policy) return null;
  const b = [];
  if (plenked) b.push(<span title="Ultra-Plenked: read line by line"><Lock size={12} /> Plenked</span>);
  if (!plenked && policy.read_once) b.push(<span title="View once"><Flame size={12} /> View once</span>);
  if (policy.expires_at) b.push(<span title="Deleted everywhere at this time"><Timer size={12} /> {dateTime(policy.expires_at)}</span>);
  if (policy.expire_after_read)
    b.push(<span title="Deleted after reading"><TimerReset size={12} /> {shortDuration(policy.expire_after_read)} after reading</span>);
  if (!plenked && policy.no_forward) b.push(<span title="No forwarding"><Ban size={12} /></span>);
  if (!plenked && policy.no_copy) b.push(<span title="No copying or saving"><CopyX size={12} /></span>);
  if (!plenked && policy.screen_protect) b.push(<span title="Screenshots blocked where possible"><EyeOff size={12} /></span>);
  return b.length ? <div class="badges">{b}</div> : null;
}

// Asks the program to keep the window out of screen captures; never fails.
export async function screenProtect(on) {
  if (!insideShell) return;
  try {
    await invoke('screen_protect', { on });
  } catch {
    // A window that cannot be protected stays as it is.
  }
}
