// Elements every screen shares: toast, busy-and-report helper, mount guard,
// modal, empty state, trust badge, mark, wordmark and legal line.
import { createContext } from 'preact';
import { useCallback, useContext, useEffect, useRef, useState } from 'preact/hooks';
import { ShieldCheck, ShieldQuestionMark, ShieldAlert, ShieldX } from 'lucide-preact';
import { failureText } from './shell.js';
import { call } from './bridge.js';

const ToastContext = createContext(() => {});

export function ToastProvider({ children }) {
  const [shown, setShown] = useState(null);
  const timer = useRef(null);
  const toast = useCallback((text, err = false) => {
    clearTimeout(timer.current);
    setShown({ text, err });
    timer.current = setTimeout(() => setShown(null), err ? 6000 : 3200);
  }, []);
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <ToastContext.Provider value={toast}>
      {children}
      {shown && (
        <div class={shown.err ? 'toast err' : 'toast'} role="status">
          {shown.text}
        </div>
      )}
    </ToastContext.Provider>
  );
}

export const useToast = () => useContext(ToastContext);

// A ref that holds true while the component is mounted: an answer that
// arrives after it has gone checks it and leaves the state alone.
export function useLive() {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => (live.current = false);
  }, []);
  return live;
}

// [busy, run]: run(op, successText) yields op's result, or undefined after
// showing its failure in an error toast.
export function useRun() {
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const live = useLive();
  const run = useCallback(
    async (op, successText) => {
      setBusy(true);
      try {
        const result = await op();
        if (successText) toast(successText);
        return result;
      } catch (e) {
        toast(failureText(e), true);
        return undefined;
      } finally {
        if (live.current) setBusy(false);
      }
    },
    [toast],
  );
  return [busy, run];
}

export function Modal({ children, onClose, label }) {
  return (
    <div
      class="modal-bg"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div class="card modal" role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}

export function Empty({ icon: Icon, title, body }) {
  return (
    <div class="empty">
      <div class="ico">
        <Icon size={20} />
      </div>
      <div class="empty-title">{title}</div>
      {body && <div class="empty-body">{body}</div>}
    </div>
  );
}

const TRUST = {
  verified: ['Verified', 'ok', ShieldCheck],
  unverified: ['Not verified', 'neutral', ShieldQuestionMark],
  credential_changed: ['Credentials changed', 'warn', ShieldAlert],
  warning: ['Security warning', 'bad', ShieldX],
};

export function TrustBadge({ state }) {
  const [label, tone, Icon] = TRUST[state] || ['', 'bad', ShieldX];
  return (
    <span class={`pill ${tone}`} title={label || undefined}>
      <Icon size={13} /> {label}
    </span>
  );
}

// Mark: a ring with a stem on its right and a keyhole inside.
function MarkShape({ glow }) {
  return (
    <g>
      <circle cx="92" cy="110" r="68" fill="none" stroke="currentColor" stroke-width="24" />
      <line x1="172" y1="84" x2="172" y2="218" stroke="currentColor" stroke-width="24" stroke-linecap="round" />
      <g class={glow ? 'keyhole keyhole--glow' : 'keyhole'}>
        <circle cx="92" cy="96" r="17" />
        <path d="M85 104 H99 L106 146 H78 Z" />
      </g>
    </g>
  );
}

export function Mark({ height = 24, glow = false }) {
  return (
    <svg
      class={glow ? 'mark mark--alert' : 'mark'}
      role="img"
      aria-label={glow ? 'Morvex, new activity' : 'Morvex'}
      viewBox="0 0 196 232"
      height={height}
      width={(height * 196) / 232}
    >
      <MarkShape glow={glow} />
    </svg>
  );
}

// The letters of the product word, each a stroke path on a 140-unit cap height
// from y 42 to y 178, with its advance width.
const LETTERS = [
  ['M0 178 V42 L52 120 L104 42 V178', 104],
  ['M68 42 A68 68 0 1 1 67.9 42 Z', 136],
  ['M0 178 V42 H54 A38 38 0 0 1 54 118 H0 M50 118 L96 178', 96],
  ['M0 42 L50 178 L100 42', 100],
  ['M90 42 H0 V178 H90 M0 110 H74', 90],
  ['M0 42 L100 178 M100 42 L0 178', 100],
];

export function Wordmark({ height = 20 }) {
  let x = 236;
  const paths = LETTERS.map(([d, w]) => {
    const p = <path d={d} transform={`translate(${x} 0)`} />;
    x += w + 44;
    return p;
  });
  const width = x - 44 + 12;
  return (
    <svg class="wordmark" role="img" aria-label="Morvex" viewBox={`0 0 ${width} 232`} height={height} width={(height * width) / 232}>
      <MarkShape glow={false} />
      <g fill="none" stroke="currentColor" stroke-width="24" stroke-linecap="round" stroke-linejoin="round">
        {paths}
      </g>
    </svg>
  );
}

export function Legal() {
  return (
    <div class="legal">
      © 2026 Morvex Labs. Morvex encrypts on your device; we cannot read your messages or files.
    </div>
  );
}

// For fields whose text the webview must not alter.
export const plainText = { autocapitalize: 'none', autocorrect: 'off', spellcheck: false };

// The contact list, read once when the calling screen opens; a failed read
// leaves it empty.
export function useContacts() {
  const [contacts, setContacts] = useState([]);
  useEffect(() => {
    let live = true;
    call('contacts')
      .then((r) => live && Array.isArray(r) && setContacts(r))
      .catch(() => {});
    return () => (live = false);
  }, []);
  return contacts;
}

// Account ids in the order they were ticked, and the toggle of one id.
export function usePicks() {
  const [picked, setPicked] = useState([]);
  const toggle = (id) => setPicked((l) => (l.includes(id) ? l.filter((x) => x !== id) : [...l, id]));
  return [picked, toggle];
}

// A segmented choice: [key, label, Icon?] items, the chosen one marked "on".
export function Seg({ items, value, onChange, iconSize = 14 }) {
  return (
    <div class="seg">
      {items.map(([key, label, Icon]) => (
        <button key={key} class={value === key ? 'on' : ''} onClick={() => onChange(key)}>
          {Icon && <Icon size={iconSize} />}
          {label}
        </button>
      ))}
    </div>
  );
}
