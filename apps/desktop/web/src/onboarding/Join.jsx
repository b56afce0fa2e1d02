// Adding this device to an account, and recovering an account.
import { useEffect, useState } from 'preact/hooks';
import { Clock, ShieldX } from 'lucide-preact';
import { call } from '../shared/bridge.js';
import { failureText } from '../shared/shell.js';
import { units } from '../shared/format.js';
import { plainText, useRun } from '../shared/ui.jsx';
import { Back, Field, StepForm, newForm, useFocus } from './parts.jsx';

const POLL_MS = 2500;

// The core's sentences for a request that can never complete: turned down by
// the approving device, or past its deadline (also once the server has
// forgotten it). Either way the person can only start again.
const DEAD = /\benrollment (rejected|expired)$/;
export const deadRequest = (text) => {
  const m = DEAD.exec(text);
  return m ? m[1] : null;
};
export const isRejection = (text) => deadRequest(text) === 'rejected';

export function EnrollFlow({ onDone, back, resume }) {
  // null: the form; '': waiting for the code; text: the code shown.
  const [code, setCode] = useState(resume ? '' : null);
  if (code === null) return <EnrollForm back={back} sent={() => setCode('')} />;
  return <Approval code={code} setCode={setCode} onDone={onDone} back={back} />;
}

function EnrollForm({ back, sent }) {
  const [form, setForm] = useState(() => newForm({ password: '' }));
  const [busy, run] = useRun();
  const focus = useFocus();
  const set = (key) => (value) => setForm((f) => ({ ...f, [key]: value }));
  const enabled = !busy && form.username !== '' && form.password !== '' && units(form.passphrase) >= 8;
  const submit = async () => {
    const { server, username, password, device_name, passphrase } = form;
    const r = await run(() => call('begin_enrollment', { server, username, password, device_name, passphrase }));
    if (r !== undefined) sent();
  };
  return (
    <StepForm enabled={enabled} onSubmit={submit}>
      <Back onClick={back} />
      <h1>Add this device</h1>
      <p class="sub">This device will get its own keys. One of your existing devices approves it.</p>
      <Field label="Email or username" id="username" inputRef={focus} autocomplete="username" value={form.username} onInput={set('username')} {...plainText} />
      <Field label="Account password" id="password" type="password" autocomplete="current-password" value={form.password} onInput={set('password')} />
      <Field label="Device name" id="device_name" value={form.device_name} onInput={set('device_name')} />
      <Field label="New device passphrase" id="passphrase" type="password" autocomplete="new-password" value={form.passphrase} onInput={set('passphrase')} />
      <button class="btn primary full" type="submit" disabled={!enabled}>
        {busy ? 'Requesting…' : 'Request approval'}
      </button>
    </StepForm>
  );
}

function Approval({ code, setCode, onDone, back }) {
  // null while the request may still be approved, else 'rejected' or 'expired'.
  const [dead, setDead] = useState(null);
  const shown = code !== '';

  useEffect(() => {
    if (dead) return undefined;
    let live = true;
    const failed = (e) => {
      const word = deadRequest(failureText(e));
      if (live && word) setDead(word);
    };
    const tick = () => {
      if (!shown) {
        call('enrollment_code', {})
          .then((r) => {
            const c = r && typeof r.code === 'string' ? r.code : '';
            if (live && c) setCode((old) => old || c);
          })
          .catch(failed);
      } else {
        call('complete_enrollment', {})
          .then((r) => {
            if (live && r && r.done === true) {
              live = false;
              clearInterval(timer);
              onDone();
            }
          })
          .catch(failed);
      }
    };
    const timer = setInterval(tick, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [shown, dead]);

  if (dead) return <DeadRequest word={dead} back={back} />;
  return (
    <div>
      <h1>Approve on another device</h1>
      <p class="sub">
        On a device that's already signed in, open <b>Devices → Pending requests</b> and check that it shows this code:
      </p>
      <div class="code big" style={{ margin: '18px 0 10px' }}>
        {shown ? code : 'Waiting for your other device…'}
      </div>
      <div class="faint">
        {shown
          ? 'Only approve if the codes match exactly. This page continues automatically.'
          : 'The code appears once your other device opens the request.'}
      </div>
    </div>
  );
}

const DEAD_TEXTS = {
  rejected: {
    icon: ShieldX,
    tone: 'bad',
    banner: 'Request rejected',
    line: 'Your other device turned this request down, so this device was not added to the account.',
    title: 'Approval was refused',
    sub: "If that wasn't you, check your account's devices. You can start again and send a new request.",
  },
  expired: {
    icon: Clock,
    tone: 'warn',
    banner: 'Request expired',
    line: 'No device approved this request in time, so this device was not added to the account.',
    title: 'The request has expired',
    sub: 'You can start again and send a new request, or choose another way in.',
  },
};

// A request that can never complete: the way back leads to the welcome
// chooser, from which a new request, a new account or a recovery replaces it.
function DeadRequest({ word, back }) {
  const t = DEAD_TEXTS[word];
  const Icon = t.icon;
  return (
    <div>
      <div class={`banner ${t.tone}`}>
        <Icon size={18} />
        <div>
          <b>{t.banner}</b>
          {t.line}
        </div>
      </div>
      <h1>{t.title}</h1>
      <p class="sub" style={{ marginBottom: '18px' }}>
        {t.sub}
      </p>
      <button class="btn primary full" onClick={back}>
        Start again
      </button>
    </div>
  );
}

export function RecoverFlow({ onDone, back }) {
  const [form, setForm] = useState(() => newForm({ recovery_code: '', revoke_others: true }));
  const [busy, run] = useRun();
  const focus = useFocus();
  const set = (key) => (value) => setForm((f) => ({ ...f, [key]: value }));
  const enabled = !busy && form.username !== '' && units(form.recovery_code) >= 50 && units(form.passphrase) >= 8;
  const submit = async () => {
    const { server, username, recovery_code, device_name, passphrase, revoke_others } = form;
    const args = { server, username, recovery_code, device_name, passphrase, revoke_others: revoke_others === true };
    const r = await run(() => call('recover', args));
    if (r !== undefined) onDone();
  };
  return (
    <StepForm enabled={enabled} onSubmit={submit}>
      <Back onClick={back} />
      <h1>Recover your account</h1>
      <p class="sub">Enter the recovery key you saved when you created your account.</p>
      <Field label="Email or username" id="username" inputRef={focus} autocomplete="username" value={form.username} onInput={set('username')} {...plainText} />
      <div class="field">
        <label for="recovery_code">Recovery key</label>
        <textarea
          id="recovery_code"
          class="input mono"
          rows={3}
          placeholder="XXXX-XXXX-…"
          value={form.recovery_code}
          onInput={(e) => set('recovery_code')(e.currentTarget.value)}
          {...plainText}
        />
      </div>
      <Field label="Name this device" id="device_name" value={form.device_name} onInput={set('device_name')} />
      <Field label="New device passphrase" id="passphrase" type="password" autocomplete="new-password" value={form.passphrase} onInput={set('passphrase')} />
      <label class="check">
        <input type="checkbox" checked={form.revoke_others} onChange={(e) => set('revoke_others')(e.currentTarget.checked)} />
        <span>Sign out and revoke all my other devices (recommended if a device was lost or stolen)</span>
      </label>
      <button class="btn primary full" type="submit" disabled={!enabled}>
        {busy ? 'Recovering…' : 'Recover account'}
      </button>
    </StepForm>
  );
}
