// The vault screen: this device's vault, the cloud vault and the file
// encryption panel, one tab at a time.
import { useState } from 'preact/hooks';
import { Lock, Cloud, FileLock } from 'lucide-preact';
import { LocalVault } from './LocalVault.jsx';
import { CloudVault } from './CloudVault.jsx';
import { EncryptPanel } from './EncryptPanel.jsx';

const TABS = [
  ['local', ' On this device', Lock],
  ['cloud', ' Cloud Vault', Cloud],
  ['encrypt', ' Encrypt a file', FileLock],
];

export function Vault({ initial }) {
  const [tab, setTab] = useState(() => (initial && TABS.some(([k]) => k === initial.tab) ? initial.tab : 'local'));
  return (
    <div class="page">
      <div class="page-head">
        <div>
          <h1>Vault</h1>
          <div class="sub">Files here are stored encrypted. They're only decrypted on your device when you open them.</div>
        </div>
        <div class="seg">
          {TABS.map(([key, label, Icon]) => (
            <button key={key} class={tab === key ? 'on' : ''} onClick={() => setTab(key)}>
              <Icon size={14} />
              {label}
            </button>
          ))}
        </div>
      </div>
      {tab === 'local' && <LocalVault />}
      {tab === 'cloud' && <CloudVault />}
      {tab === 'encrypt' && <EncryptPanel />}
    </div>
  );
}
