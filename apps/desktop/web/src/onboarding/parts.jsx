// Pieces the three onboarding flows share.
import { useEffect, useRef } from 'preact/hooks';
import { ArrowLeft } from 'lucide-preact';
import { defaultDeviceName } from '../shared/format.js';
import { DEFAULT_SERVER } from '../shared/config.js';

export function Steps({ n, of = 7 }) {
  return (
    <div class="steps" role="img" aria-label={`Step ${n} of ${of}`}>
      {Array.from({ length: of }, (_, i) => (
        <span key={i} class={i < n ? 'on' : undefined} />
      ))}
    </div>
  );
}

export function Back({ onClick }) {
  return (
    <button type="button" class="btn ghost sm back" onClick={onClick}>
      <ArrowLeft size={15} /> Back
    </button>
  );
}

export function deviceName() {
  const nav = window.navigator || {};
  const touchEnd = typeof document !== 'undefined' && 'ontouchend' in document;
  return defaultDeviceName(nav.platform, nav.userAgent, touchEnd);
}

// The fields every way in starts from, with those of the flow added.
export const newForm = (extra) => ({ server: DEFAULT_SERVER, username: '', device_name: deviceName(), passphrase: '', ...extra });

// Focuses the element once, when the step is shown.
export function useFocus() {
  const ref = useRef(null);
  useEffect(() => ref.current && ref.current.focus(), []);
  return ref;
}

// A form that submits on its main button or Enter, only while `enabled`.
export function StepForm({ enabled, onSubmit, children }) {
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        if (enabled) onSubmit();
      }}
    >
      {children}
    </form>
  );
}

// A labelled input bound to one key of a record.
export function Field({ label, id, value, onInput, inputRef, hint, ...rest }) {
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <input id={id} ref={inputRef} class="input" value={value} onInput={(e) => onInput(e.currentTarget.value)} {...rest} />
      {hint && <div class="faint">{hint}</div>}
    </div>
  );
}
