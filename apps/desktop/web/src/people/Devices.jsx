// The devices screen: the account's devices, removal of another device, and
// on a manager device the requests of new devices with their comparison code.
import { useEffect, useState } from 'preact/hooks';
import { Laptop, Smartphone, Tablet, Terminal, Globe, ShieldCheck, ShieldX, UserCheck } from 'lucide-preact';
import { call } from '../shared/bridge.js';
import { timeLabel } from '../shared/format.js';
import { Modal, useLive, useRun } from '../shared/ui.jsx';

const REFRESH_MS = 5000;
const KIND_ICONS = { desktop: Laptop, mobile: Smartphone, tablet: Tablet, cli: Terminal, web: Globe };

export function keyText(fp) {
  const s = String(fp || '').slice(0, 16).toUpperCase();
  const runs = [];
  for (let i = 0; i + 4 <= s.length; i += 4) runs.push(s.slice(i, i + 4));
  return runs.join(' ');
}

export function deviceLine(d, now = Date.now()) {
  const until = new Date(d.not_after * 1000).toLocaleDateString();
  return `Enrolled ${timeLabel(d.enrolled_at, now)} · last active ${timeLabel(d.last_seen, now)} · key ${keyText(d.sig_fp)} · credential valid until ${until}`;
}

function useRefresh(manager) {
  const [devices, setDevices] = useState([]);
  const [requests, setRequests] = useState([]);
  const live = useLive();
  const refresh = async () => {
    try {
      const d = await call('devices');
      if (!live.current) return;
      if (Array.isArray(d)) setDevices(d);
      if (!manager) return;
      const r = await call('pending_enrollments');
      if (live.current && Array.isArray(r)) setRequests(r);
    } catch {
      // The next pass tries again.
    }
  };
  useEffect(() => {
    refresh();
    const timer = setInterval(refresh, REFRESH_MS);
    return () => clearInterval(timer);
  }, [manager]);
  return { devices, requests, refresh };
}

function StatusPill({ status }) {
  if (status === 'active') {
    return (
      <span class="pill ok">
        <ShieldCheck size={13} /> Active
      </span>
    );
  }
  return (
    <span class="pill bad">
      <ShieldX size={13} /> {status === 'revoked' ? 'Removed' : status}
    </span>
  );
}

function DeviceRow({ d, manager, onRemove }) {
  const Icon = KIND_ICONS[d.kind] || Laptop;
  return (
    <div class="item" style={{ opacity: d.status === 'active' ? 1 : 0.6 }}>
      <Icon size={20} style={{ color: 'var(--text-2)', flexShrink: 0 }} />
      <div class="grow" style={{ minWidth: 0 }}>
        <div class="row">
          <b>{d.name}</b>
          {d.current && <span class="pill neutral">This device</span>}
          <StatusPill status={d.status} />
        </div>
        <div class="faint">{deviceLine(d)}</div>
      </div>
      {d.status === 'active' && !d.current && manager && (
        <button class="btn danger sm" onClick={onRemove}>
          Remove
        </button>
      )}
    </div>
  );
}

function RemoveDialog({ device, busy, run, onClose, refresh }) {
  const remove = async () => {
    const r = await run(() => call('revoke_device', { id: device.id, reason: 'lost' }));
    if (r === undefined) return;
    onClose();
    refresh();
  };
  return (
    <Modal onClose={onClose} label={`Remove "${device.name}"?`}>
      <h2>Remove "{device.name}"?</h2>
      <p class="muted">
        This device will be signed out and won't be able to receive or decrypt anything new. Your contacts' apps will be told it was removed. Files already on that device can't be erased remotely.
      </p>
      <div class="row" style={{ marginTop: '16px' }}>
        <button class="btn" onClick={onClose}>
          Cancel
        </button>
        <button class="btn danger" disabled={busy} onClick={remove}>
          {busy ? 'Removing…' : 'Remove device'}
        </button>
      </div>
    </Modal>
  );
}

function ReviewDialog({ request, onClose }) {
  const [asManager, setAsManager] = useState(true);
  const [busy, run] = useRun();
  const reject = async () => {
    await run(() => call('reject_enrollment', { id: request.id }), 'Request rejected');
    onClose();
  };
  const approve = async () => {
    const r = await run(() => call('approve_enrollment', { id: request.id, manager: asManager }), 'Device added');
    if (r !== undefined) onClose();
  };
  return (
    <Modal onClose={onClose} label={`Add "${request.device_name}"?`}>
      <h2>Add "{request.device_name}"?</h2>
      {request.code ? (
        <>
          <p class="muted">Check that the new device shows exactly this code:</p>
          <div class="code" style={{ fontSize: '28px' }}>
            {request.code}
          </div>
        </>
      ) : (
        <p class="muted">Waiting for the new device to show its code. Keep this open — it updates automatically.</p>
      )}
      <label class="check">
        <input type="checkbox" checked={asManager} onChange={(e) => setAsManager(e.currentTarget.checked)} /> Allow this device to add and remove devices (it will hold your account key)
      </label>
      <div class="row">
        <button class="btn danger" disabled={busy} onClick={reject}>
          Codes don't match — reject
        </button>
        <button class="btn primary" disabled={busy || !request.code} onClick={approve}>
          {busy ? 'Adding…' : 'Codes match — add device'}
        </button>
      </div>
    </Modal>
  );
}

export function Devices({ account }) {
  const manager = account.manager === true;
  const { devices, requests, refresh } = useRefresh(manager);
  const [removing, setRemoving] = useState(null);
  const [reviewing, setReviewing] = useState(null);
  const [busy, run] = useRun();
  const review = reviewing ? requests.find((r) => r.id === reviewing.id) || reviewing : null;

  return (
    <div class="page">
      <div class="page-head">
        <div>
          <h1>Devices</h1>
          <div class="sub">Each device has its own keys. Removing a device stops it from receiving anything new.</div>
        </div>
      </div>
      {requests.length > 0 && (
        <div class="card pad" style={{ marginBottom: '16px', borderColor: 'var(--accent)' }}>
          <h2>Pending requests</h2>
          {requests.map((r) => (
            <div class="row between" key={r.id} style={{ marginTop: '8px' }}>
              <span>
                <b>{r.device_name}</b>{' '}
                <span class="faint">
                  ({r.kind}) · requested {timeLabel(r.created_at)}
                </span>
              </span>
              <button class="btn primary sm" onClick={() => setReviewing(r)}>
                <UserCheck size={15} /> Review
              </button>
            </div>
          ))}
        </div>
      )}
      <div class="card">
        <div class="list">
          {devices.map((d) => (
            <DeviceRow key={d.id} d={d} manager={manager} onRemove={() => setRemoving(d)} />
          ))}
        </div>
      </div>
      {!manager && (
        <p class="faint" style={{ marginTop: '10px' }}>
          This device can't add or remove devices. Use a manager device.
        </p>
      )}
      {removing && <RemoveDialog device={removing} busy={busy} run={run} onClose={() => setRemoving(null)} refresh={refresh} />}
      {review && (
        <ReviewDialog
          request={review}
          onClose={() => {
            setReviewing(null);
            refresh();
          }}
        />
      )}
    </div>
  );
}
