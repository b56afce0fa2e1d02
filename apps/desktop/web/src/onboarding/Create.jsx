// Account creation in seven steps.
import { useState } from 'preact/hooks';
import { KeyRound, ShieldCheck } from 'lucide-preact';
import { call } from '../shared/bridge.js';
import { units } from '../shared/format.js';
import { plainText, useRun } from '../shared/ui.jsx';
import { Back, Field, StepForm, Steps, newForm, useFocus } from './parts.jsx';

export function CreateFlow({ onDone, back }) {
  const [step, setStep] = useState(1);
  const [form, setForm] = useState(() => newForm({ password: '', passphrase2: '' }));
  const [code, setCode] = useState('');
  const [busy, run] = useRun();
  const set = (key) => (value) => setForm((f) => ({ ...f, [key]: value }));

  const create = async () => {
    const { server, username, password, device_name, passphrase } = form;
    const r = await run(() => call('create_account', { server, username, password, device_name, passphrase }));
    if (r === undefined) return;
    setCode(r.recovery_code);
    setStep(5);
  };
  const ack = async () => {
    const r = await run(() => call('ack_recovery', {}));
    if (r !== undefined) setStep(7);
  };

  const steps = {
    1: <Account form={form} set={set} back={back} next={() => setStep(2)} />,
    2: <Identity back={() => setStep(1)} next={() => setStep(3)} />,
    3: <DeviceName form={form} set={set} back={() => setStep(2)} next={() => setStep(4)} />,
    4: <Passphrase form={form} set={set} busy={busy} back={() => setStep(3)} submit={create} />,
    5: <RecoveryKey code={code} next={() => setStep(6)} />,
    6: <Responsibility busy={busy} submit={ack} />,
    7: <AllSet onDone={onDone} />,
  };
  return (
    <div>
      <Steps n={step} />
      {steps[step]}
    </div>
  );
}

function Account({ form, set, back, next }) {
  const focus = useFocus();
  const enabled = units(form.username) >= 3 && units(form.password) >= 12;
  return (
    <StepForm enabled={enabled} onSubmit={next}>
      <Back onClick={back} />
      <h1>Create your account</h1>
      <p class="sub">Your sign-in password protects access to the service. It never unlocks your encrypted data.</p>
      <Field label="Email or username" id="username" inputRef={focus} autocomplete="username" value={form.username} onInput={set('username')} {...plainText} />
      <Field
        label="Password"
        id="password"
        type="password"
        autocomplete="new-password"
        value={form.password}
        onInput={set('password')}
        hint="At least 12 characters. A passphrase of several words works well."
      />
      <button class="btn primary full" type="submit" disabled={!enabled}>
        Continue
      </button>
    </StepForm>
  );
}

function Identity({ back, next }) {
  return (
    <div>
      <Back onClick={back} />
      <div class="tile">
        <div class="ico">
          <KeyRound size={18} />
        </div>
        <div>
          <b>Your Morvex Identity</b>
          <div class="muted">
            A set of cryptographic keys, created on this device, that proves messages really come from you. Morvex never
            sees the private part.
          </div>
        </div>
      </div>
      <h1>Create your Morvex Identity</h1>
      <p class="sub">We'll generate post-quantum keys here on this device. This takes a moment and happens entirely offline.</p>
      <button class="btn primary full" onClick={next}>
        Create my identity
      </button>
    </div>
  );
}

function DeviceName({ form, set, back, next }) {
  const focus = useFocus();
  const enabled = form.device_name.trim() !== '';
  return (
    <StepForm enabled={enabled} onSubmit={next}>
      <Back onClick={back} />
      <h1>Name this device</h1>
      <p class="sub">Each of your devices gets its own keys, so you can remove one without affecting the others.</p>
      <Field label="Device name" id="device_name" inputRef={focus} value={form.device_name} onInput={set('device_name')} />
      <button class="btn primary full" type="submit" disabled={!enabled}>
        Continue
      </button>
    </StepForm>
  );
}

function Passphrase({ form, set, busy, back, submit }) {
  const focus = useFocus();
  const mismatch = form.passphrase2 !== '' && form.passphrase2 !== form.passphrase;
  const enabled = !busy && units(form.passphrase) >= 8 && form.passphrase2 === form.passphrase;
  return (
    <StepForm enabled={enabled} onSubmit={submit}>
      <Back onClick={back} />
      <h1>Protect this device</h1>
      <p class="sub">Your keys are stored encrypted on this device. Choose a passphrase to unlock them. It never leaves this device.</p>
      <Field label="Device passphrase" id="passphrase" type="password" autocomplete="new-password" inputRef={focus} value={form.passphrase} onInput={set('passphrase')} />
      <Field label="Confirm passphrase" id="passphrase2" type="password" autocomplete="new-password" value={form.passphrase2} onInput={set('passphrase2')} />
      {mismatch && <div class="bad-text">Passphrases don't match.</div>}
      <button class="btn primary full" type="submit" disabled={!enabled}>
        {busy ? 'Creating keys and enrolling…' : 'Create account'}
      </button>
    </StepForm>
  );
}

function RecoveryKey({ code, next }) {
  const copy = () => {
    try {
      const p = navigator.clipboard && navigator.clipboard.writeText && navigator.clipboard.writeText(code);
      if (p && p.catch) p.catch(() => {});
    } catch {
      // No clipboard writing here: nothing to do.
    }
  };
  return (
    <div>
      <h1>Your recovery key</h1>
      <p class="sub">
        If you lose all your devices, this key is the <b>only</b> way back into your account. Write it down or store it in a
        password manager.
      </p>
      <div class="code" aria-label="Recovery key" style={{ margin: '18px 0 10px' }}>
        {code}
      </div>
      <div class="row" style={{ marginBottom: '18px' }}>
        <button class="btn sm" type="button" onClick={copy}>
          Copy
        </button>
        <span class="faint">Shown once. Not stored by Morvex.</span>
      </div>
      <button class="btn primary full" onClick={next}>
        I've saved it
      </button>
    </div>
  );
}

function Responsibility({ busy, submit }) {
  const [checked, setChecked] = useState(false);
  return (
    <div>
      <h1>Recovery is your responsibility</h1>
      <p class="sub">
        Morvex is built so that we <b>cannot</b> read your data or reset your encryption. That also means:
      </p>
      <ul class="muted">
        <li>We can't recover your account without your recovery key.</li>
        <li>Anyone with your recovery key can take over your account — keep it private.</li>
        <li>Adding a second device gives you another way back in.</li>
      </ul>
      <label class="check">
        <input type="checkbox" checked={checked} onChange={(e) => setChecked(e.currentTarget.checked)} />
        <span>I understand, and I've stored my recovery key somewhere safe.</span>
      </label>
      <button class="btn primary full" disabled={!checked || busy} onClick={submit}>
        Continue
      </button>
    </div>
  );
}

function AllSet({ onDone }) {
  return (
    <div class="center">
      <div class="tile ok centered">
        <div class="ico">
          <ShieldCheck size={28} />
        </div>
      </div>
      <h1 style={{ marginTop: '14px' }}>You're all set</h1>
      <p class="sub" style={{ marginBottom: '20px' }}>
        This device is enrolled and protected. Next, add the people you want to share with.
      </p>
      <button class="btn primary full" onClick={onDone}>
        Open Morvex
      </button>
    </div>
  );
}
