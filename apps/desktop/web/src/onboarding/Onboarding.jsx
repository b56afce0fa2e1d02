// The onboarding view: welcome chooser and the three ways in.
import { useState } from 'preact/hooks';
import { Laptop, LifeBuoy } from 'lucide-preact';
import { Legal, Wordmark } from '../shared/ui.jsx';
import { CreateFlow } from './Create.jsx';
import { EnrollFlow, RecoverFlow } from './Join.jsx';

export function Onboarding({ onDone, pending }) {
  const [mode, setMode] = useState(pending ? 'enroll' : 'choose');
  // Only the first showing resumes the loaded request. The way back from it
  // is taken only once the request is dead, and a new choice of adding this
  // device must then lead to the form, not to the dead request again.
  const [resume, setResume] = useState(pending);
  const back = () => {
    setResume(false);
    setMode('choose');
  };
  let body;
  if (mode === 'create') body = <CreateFlow onDone={onDone} back={back} />;
  else if (mode === 'enroll') body = <EnrollFlow onDone={onDone} back={back} resume={resume} />;
  else if (mode === 'recover') body = <RecoverFlow onDone={onDone} back={back} />;
  else body = <Chooser setMode={setMode} />;
  return (
    <div class="onboard">
      <div class="card">{body}</div>
      <Legal />
    </div>
  );
}

function Chooser({ setMode }) {
  return (
    <div>
      <div class="brand tight" style={{ marginBottom: '22px' }}>
        <Wordmark height={36} />
        <span class="brand-sub">Secure anything. Send anywhere. Quantum-safe.</span>
      </div>
      <h1>Welcome</h1>
      <p class="sub">
        Messages, calls and files are encrypted on your device with post-quantum cryptography before they leave it. Only
        the people you choose can open them — not Morvex, not anyone in between.
      </p>
      <div class="stack" style={{ marginTop: '22px' }}>
        <button class="btn primary full" onClick={() => setMode('create')}>
          Create a new account
        </button>
        <button class="btn full" onClick={() => setMode('enroll')}>
          <Laptop size={16} /> Add this device to my account
        </button>
        <button class="btn ghost full" onClick={() => setMode('recover')}>
          <LifeBuoy size={16} /> Recover with my recovery key
        </button>
      </div>
    </div>
  );
}
