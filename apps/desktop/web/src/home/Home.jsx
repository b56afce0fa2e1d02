// The home screen: greeting, warnings, shortcuts, file drops and summaries.
import { useEffect, useState } from 'preact/hooks';
import { ShieldCheck, TriangleAlert, Send, FileLock, Lock, MessageSquare, Laptop, HardDrive } from 'lucide-preact';
import { call } from '../shared/bridge.js';
import { onFileDrop } from '../shared/files.js';
import { greeting, sizeLabel } from '../shared/format.js';

const NOTICE_KINDS = ['credential_changed', 'identity_warning', 'message_rejected', 'own_identity_warning'];

// Subscribes to file drops while `key` stays; a subscription confirmed late is
// ended at once.
function useDrops(handler, key) {
  useEffect(() => {
    let gone = false;
    let end = null;
    onFileDrop(handler).then((fn) => {
      if (gone) fn();
      else end = fn;
    });
    return () => {
      gone = true;
      if (end) end();
    };
  }, [key]);
}

export function vaultLine(u) {
  const quota = u.quota_bytes ? sizeLabel(u.quota_bytes) : 'custom';
  const n = Number(u.objects || 0);
  return `${sizeLabel(u.used_bytes)} of ${quota} used · ${n} ${n === 1 ? 'item' : 'items'}`;
}

export const vaultFill = (u) => (u.quota_bytes ? Math.min(100, (u.used_bytes / u.quota_bytes) * 100) : 0);

export function Home({ account, nav, unread }) {
  const [usage, setUsage] = useState(null);
  const [devices, setDevices] = useState([]);
  const [events, setEvents] = useState([]);
  const [over, setOver] = useState(false);

  useEffect(() => {
    let live = true;
    const load = (cmd, set) =>
      call(cmd)
        .then((r) => live && set(r))
        .catch(() => {});
    load('storage_usage', setUsage);
    load('devices', (r) => setDevices(Array.isArray(r) ? r : []));
    load('security_events', (r) => setEvents(Array.isArray(r) ? r : []));
    return () => (live = false);
  }, [unread]);

  useDrops((paths) => {
    setOver(false);
    if (paths.length > 0) nav('send', { files: paths });
  }, unread);

  const active = devices.filter((d) => d && d.status === 'active').length;
  const notice = events.find((e) => e && NOTICE_KINDS.includes(e.kind));
  const tiles = [
    [Send, 'Send Securely', 'Files of any size, to anyone on Morvex', () => nav('send')],
    [FileLock, 'Encrypt File', 'Create an .morvex package', () => nav('vault', { tab: 'encrypt' })],
    [Lock, 'Open Vault', 'Your encrypted storage', () => nav('vault')],
    [MessageSquare, 'Message Someone', 'Post-quantum encrypted chat', () => nav('messages', { compose: true })],
  ];
  const stop = (e) => e.preventDefault();

  return (
    <div class="page">
      <div class="page-head">
        <div>
          <h1>{greeting(new Date().getHours())}</h1>
          <div class="sub">Everything you send and store is post-quantum encrypted on this device first.</div>
        </div>
        <span class="pill ok">
          <ShieldCheck size={13} /> Quantum-safe
        </span>
      </div>
      {!account.recovery_acknowledged && (
        <div class="banner warn">
          <TriangleAlert size={18} />
          <div>
            <b>Save your recovery key</b>
            Without it, Morvex can't help you get back in if you lose this device.{' '}
            <button class="linkbtn" onClick={() => nav('settings')}>
              Review in Settings
            </button>
          </div>
        </div>
      )}
      {notice && (
        <div class="banner bad">
          <TriangleAlert size={18} />
          <div>
            <b>Security notice</b>
            {notice.detail}
          </div>
        </div>
      )}
      <div class="grid4">
        {tiles.map(([Icon, title, line, go]) => (
          <button key={title} class="card action" onClick={go}>
            <span class="ico">
              <Icon size={18} />
            </span>
            <span>
              <b style={{ display: 'block' }}>{title}</b>
              <span class="muted" style={{ fontSize: '13px' }}>{line}</span>
            </span>
          </button>
        ))}
      </div>
      <div
        class={over ? 'drop over' : 'drop'}
        onDragEnter={(e) => (stop(e), setOver(true))}
        onDragOver={(e) => (stop(e), setOver(true))}
        onDragLeave={() => setOver(false)}
        onDrop={(e) => (stop(e), setOver(false))}
      >
        Drop a file here to send it securely
      </div>
      <div class="grid2">
        <div class="card pad">
          <h2 class="row" style={{ gap: '8px' }}>
            <Laptop size={16} /> Your devices
          </h2>
          <p class="muted" style={{ marginTop: 0 }}>
            {active} {active === 1 ? 'active device' : 'active devices'} · this one is <b>{account.device_name}</b>
            {account.manager ? ' (can manage devices)' : ''}
          </p>
          <button class="btn sm" onClick={() => nav('devices')}>
            Manage devices
          </button>
        </div>
        <div class="card pad">
          <h2 class="row" style={{ gap: '8px' }}>
            <HardDrive size={16} /> Morvex Cloud Vault
          </h2>
          {usage ? (
            <>
              <p class="muted" style={{ marginTop: 0 }}>{vaultLine(usage)}</p>
              <div class="bar">
                <div style={{ width: `${vaultFill(usage)}%` }} />
              </div>
            </>
          ) : (
            <p class="muted" style={{ marginTop: 0 }}>Offline</p>
          )}
        </div>
      </div>
    </div>
  );
}
