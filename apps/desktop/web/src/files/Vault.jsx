// The vault screen: this device's vault, the cloud vault and the file
// encryption panel, one tab at a time.
import { useState } from 'preact/hooks';
import { Lock, Cloud, FileLock } from 'lucide-preact';
import { LocalVault } from './LocalVault.jsx';
import { CloudVault } from './CloudVault.jsx';
import { EncryptPanel } from './EncryptPanel.jsx';
import { Seg } from '../shared/ui.jsx';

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
        <Seg items={TABS} value={tab} onChange={setTab} />
      </div>
      {tab === 'local' && <LocalVault />}
      {tab === 'cloud' && <CloudVault />}
      {tab === 'encrypt' && <EncryptPanel />}
    </div>
  );
}
