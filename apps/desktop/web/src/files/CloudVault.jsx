// The cloud vault tab: entries sealed for all of the account's devices on the
// account server, and the storage quota.
import { useEffect, useState } from 'preact/hooks';
import { Cloud, Upload, FileDown, Trash2 } from 'lucide-preact';
import { call } from '../shared/bridge.js';
import { confirmBox, pickFile, pickSave } from '../shared/files.js';
import { sizeLabel, timeLabel } from '../shared/format.js';
import { Empty, useLive, useRun } from '../shared/ui.jsx';

const hasQuota = (u) => typeof u.quota_bytes === 'number' && u.quota_bytes > 0;

export function quotaLine(u) {
  if (!u) return '—';
  return `${sizeLabel(u.used_bytes)} of ${hasQuota(u) ? sizeLabel(u.quota_bytes) : 'custom quota'} · ${u.plan} plan`;
}

export const quotaFill = (u) => Math.min(100, (u.used_bytes / u.quota_bytes) * 100);

export function CloudVault() {
  const [entries, setEntries] = useState([]);
  const [usage, setUsage] = useState(null);
  const [busy, run] = useRun();
  const live = useLive();

  const load = async () => {
    try {
      const list = await call('cloud_list');
      if (!live.current) return;
      if (Array.isArray(list)) setEntries(list);
      const u = await call('storage_usage');
      if (live.current && u && typeof u === 'object') setUsage(u);
    } catch {
      // What was loaded before stays on show.
    }
  };
  useEffect(() => {
    load();
  }, []);

  const upload = async () => {
    const path = await pickFile('Upload to Cloud Vault');
    if (!path) return;
    await run(() => call('cloud_upload', { path }), 'Encrypted and uploaded');
    load();
  };
  const download = async (e) => {
    const dest = await pickSave(e.name);
    if (!dest) return;
    await run(() => call('cloud_download', { id: e.id, dest }), 'Downloaded and decrypted');
  };
  const remove = async (e) => {
    if (!(await confirmBox(`Delete ${e.name} from your Cloud Vault?`))) return;
    await run(() => call('cloud_delete', { id: e.id }), 'Deleted');
    load();
  };

  return (
    <>
      <div class="card pad row between" style={{ marginBottom: '14px' }}>
        <div>
          <b>Morvex Cloud Vault</b>
          <div class="faint">{quotaLine(usage)}</div>
          {usage && hasQuota(usage) && (
            <div class="bar" style={{ width: '260px', marginTop: '8px' }}>
              <div style={{ width: `${quotaFill(usage)}%` }} />
            </div>
          )}
        </div>
        <button class="btn primary" disabled={busy} onClick={upload}>
          <Upload size={15} /> {busy ? 'Encrypting…' : 'Upload'}
        </button>
      </div>
      <div class="card">
        {entries.length === 0 ? (
          <Empty icon={Cloud} title="Nothing in your Cloud Vault" body="Uploads are encrypted for your devices before they leave this one." />
        ) : (
          <div class="list">
            {entries.map((e) => (
              <div class="item" key={e.id}>
                <Cloud size={18} style={{ color: 'var(--text-3)', flexShrink: 0 }} />
                <div class="grow" style={{ minWidth: 0 }}>
                  <div class="ellipsis" style={{ fontWeight: 600 }}>{e.name}</div>
                  <div class="faint">
                    {e.folder || 'No folder'} · {sizeLabel(e.size)} · {timeLabel(e.updated_at)}
                  </div>
                </div>
                <button class="btn sm" onClick={() => download(e)}>
                  <FileDown size={15} /> Download
                </button>
                <button class="btn ghost sm danger" aria-label="Delete" onClick={() => remove(e)}>
                  <Trash2 size={15} />
                </button>
              </div>
            ))}
          </div>
        )}
      </div>
    </>
  );
}
