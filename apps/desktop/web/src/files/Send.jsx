// The send screen: chosen or dropped files go, encrypted, to people in one
// message, or one by one into the cloud vault or this device's vault.
import { useEffect, useRef, useState } from 'preact/hooks';
import { FilePlus, X, Send as SendIcon, HardDriveUpload, Lock } from 'lucide-preact';
import { call } from '../shared/bridge.js';
import { onFileDrop, pickFile } from '../shared/files.js';
import { baseName, initials } from '../shared/format.js';
import { Seg, TrustBadge, useContacts, usePicks, useRun } from '../shared/ui.jsx';

export const isBlocked = (c) => c.state === 'credential_changed' || c.state === 'warning';

// Subscribes to file drops for the life of the calling screen.
export function useDropsWhileShown(handler) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let gone = false;
    let end = null;
    onFileDrop((paths) => !gone && latest.current(paths)).then((fn) => {
      if (gone) fn();
      else end = fn;
    });
    return () => {
      gone = true;
      if (end) end();
    };
  }, []);
}

const DESTS = [
  ['person', ' To people', SendIcon],
  ['cloud', ' Morvex Cloud Vault', HardDriveUpload],
  ['local', " This device's vault", Lock],
];

function Recipients({ contacts, chosen, toggle, note, setNote }) {
  return (
    <>
      {contacts.length === 0 ? (
        <p class="muted">Add someone in People first.</p>
      ) : (
        <div class="list card" style={{ boxShadow: 'none' }}>
          {contacts.map((c) => {
            const blocked = isBlocked(c);
            return (
              <label key={c.account_id} class="item click" style={{ opacity: blocked ? 0.55 : 1 }}>
                <input type="checkbox" checked={chosen.includes(c.account_id)} disabled={blocked} onChange={() => toggle(c.account_id)} />
                <span class="avatar">{initials(c.username)}</span>
                <span class="grow">{c.username}</span>
                <TrustBadge state={c.state} />
              </label>
            );
          })}
        </div>
      )}
      <textarea
        class="input"
        style={{ marginTop: '12px' }}
        placeholder="Add a note (optional, encrypted)"
        aria-label="Note"
        value={note}
        onInput={(e) => setNote(e.currentTarget.value)}
      />
    </>
  );
}

// Chosen files are entries of their own, so that the same path chosen twice
// stays two rows, and the rows a store action took can be told from rows
// added while it ran.
let nextEntry = 1;
const entries = (paths) => paths.map((path) => ({ k: nextEntry++, path }));

function FileRows({ files, setFiles }) {
  const add = async (replace) => {
    const p = await pickFile();
    if (p) setFiles((f) => (replace ? entries([p]) : [...f, ...entries([p])]));
  };
  if (files.length === 0) {
    return (
      <div class="drop">
        Drag files onto this window, or
        <button class="btn sm" style={{ marginLeft: '6px' }} onClick={() => add(true)}>
          <FilePlus size={15} /> Choose a file
        </button>
      </div>
    );
  }
  return (
    <>
      <div class="stack">
        {files.map((f) => (
          <div class="row" key={f.k}>
            <span class="grow ellipsis">{baseName(f.path)}</span>
            <button class="btn ghost sm" aria-label="Remove" onClick={() => setFiles((l) => l.filter((x) => x !== f))}>
              <X size={15} />
            </button>
          </div>
        ))}
      </div>
      <button class="btn sm" style={{ alignSelf: 'flex-start', marginTop: '10px' }} onClick={() => add(false)}>
        <FilePlus size={15} /> Add another
      </button>
    </>
  );
}

export function Send({ initial, nav }) {
  const [files, setFiles] = useState(() => entries(initial && Array.isArray(initial.files) ? initial.files.filter((p) => typeof p === 'string') : []));
  const contacts = useContacts();
  const [chosen, toggle] = usePicks();
  const [dest, setDest] = useState('person');
  const [note, setNote] = useState('');
  const [busy, run] = useRun();

  useDropsWhileShown((paths) => setFiles((f) => [...f, ...entries(paths)]));

  const allowed = files.length > 0 && (dest !== 'person' || chosen.length > 0);

  const act = async () => {
    const taken = files.slice();
    if (dest === 'person') {
      const paths = taken.map((f) => f.path);
      const r = await run(() => call('send', { to: chosen.slice(), text: note, files: paths }), 'Encrypted and sent');
      if (r) nav('messages', { conv: r.conv });
      return;
    }
    const [cmd, done] = dest === 'cloud' ? ['cloud_upload', 'Encrypted and stored'] : ['vault_add', 'Added'];
    for (const { path } of taken) {
      const name = baseName(path);
      const text = dest === 'cloud' ? `${done} ${name}` : `${done} ${name} to your vault`;
      await run(() => call(cmd, { path }), text);
    }
    // Only the files taken at the click are done; files added meanwhile stay.
    setFiles((l) => l.filter((f) => !taken.includes(f)));
  };

  return (
    <div class="page">
      <div class="page-head">
        <div>
          <h1>Send securely</h1>
          <div class="sub">Files are encrypted on this device, then sent. Large files are streamed in chunks and can resume if interrupted.</div>
        </div>
      </div>
      <div class="card pad stack" style={{ marginBottom: '14px' }}>
        <h2>1 · Choose files</h2>
        <FileRows files={files} setFiles={setFiles} />
      </div>
      <div class="card pad" style={{ marginBottom: '14px' }}>
        <h2>2 · Choose where it goes</h2>
        <div style={{ marginBottom: '14px' }}>
          <Seg items={DESTS} value={dest} onChange={setDest} />
        </div>
        {dest === 'person' && <Recipients contacts={contacts} chosen={chosen} toggle={toggle} note={note} setNote={setNote} />}
        {dest === 'cloud' && <p class="muted" style={{ margin: 0 }}>Encrypted for all your devices, then uploaded. Morvex stores only ciphertext.</p>}
        {dest === 'local' && <p class="muted" style={{ margin: 0 }}>Encrypted with this device's key and kept on this device only.</p>}
      </div>
      <button class="btn primary" disabled={busy || !allowed} onClick={act}>
        {busy ? 'Encrypting…' : dest === 'person' ? 'Encrypt & send' : 'Encrypt & store'}
      </button>
    </div>
  );
}
