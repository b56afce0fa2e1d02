// The file encryption panel: a file sealed into a .morvex package for this
// account and chosen contacts, and a package opened after its signature is
// checked.
import { FileLock, FileKey } from 'lucide-preact';
import { call } from '../shared/bridge.js';
import { noticeBox, pickFile, pickSave } from '../shared/files.js';
import { baseName } from '../shared/format.js';
import { useContacts, usePicks, useRun } from '../shared/ui.jsx';

export const packageName = (path) => `${baseName(path)}.morvex`;
export const plainName = (path) => baseName(path).replace(/\.(morvex|ovra)$/, '');

export function EncryptPanel() {
  const contacts = useContacts();
  const [chosen, toggle] = usePicks();
  const [busy, run] = useRun();

  const encrypt = async () => {
    const input = await pickFile('File to encrypt');
    if (!input) return;
    const output = await pickSave(packageName(input), 'Save encrypted package');
    if (!output) return;
    await run(() => call('encrypt_file', { input, output, for: chosen.slice() }), 'Encrypted package saved');
  };
  const open = async () => {
    const input = await pickFile('Choose .morvex package');
    if (!input) return;
    const output = await pickSave(plainName(input), 'Save decrypted file');
    if (!output) return;
    const r = await run(() => call('decrypt_file', { input, output }));
    if (r) noticeBox(`Decrypted ${r.filename === null || r.filename === undefined ? 'file' : r.filename}. Signed by ${r.signed_by}.`);
  };

  const offered = contacts.filter((c) => c.state === 'verified' || c.state === 'unverified');
  return (
    <div class="grid2">
      <div class="card pad">
        <h2>Encrypt a file</h2>
        <p class="muted">
          Creates an <span class="mono">.morvex</span> package that only you
          {chosen.length > 0 ? ' and the people you pick' : ''} can open — on any of your devices.
        </p>
        {contacts.length > 0 && (
          <div class="stack" style={{ margin: '12px 0' }}>
            {offered.map((c) => (
              <label class="row" key={c.account_id}>
                <input type="checkbox" checked={chosen.includes(c.account_id)} onChange={() => toggle(c.account_id)} /> Also for {c.username}
              </label>
            ))}
          </div>
        )}
        <button class="btn primary" disabled={busy} onClick={encrypt}>
          <FileLock size={15} /> {busy ? 'Encrypting…' : 'Choose file to encrypt'}
        </button>
      </div>
      <div class="card pad">
        <h2>Open an .morvex package</h2>
        <p class="muted">The sender's signature is checked before anything is saved. If it doesn't verify, nothing is written.</p>
        <button class="btn" disabled={busy} onClick={open}>
          <FileKey size={15} /> Choose package to open
        </button>
      </div>
    </div>
  );
}
