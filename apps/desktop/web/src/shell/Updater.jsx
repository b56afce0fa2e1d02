// Self-update from the page: the program's updater when it offers a release,
// else a plain version check against the default server.
import { useEffect, useState } from 'preact/hooks';
import { invoke, channel, release } from '../shared/shell.js';
import { BUILD, DEFAULT_SERVER, serverHost } from '../shared/config.js';
import { downloadPercent } from '../shared/format.js';
import { Wordmark, useLive } from '../shared/ui.jsx';

async function readVersionFile() {
  const res = await fetch(`${DEFAULT_SERVER}/version.json`, { cache: 'no-store' });
  return res.json();
}

async function runUpdate(live, setPhase, setPercent) {
  const update = await invoke('plugin:updater|check', {});
  if (!update) return;
  if (!live.current) return;
  setPhase('updating');
  let total = 0;
  let received = 0;
  const progress = channel((msg) => {
    if (!live.current || !msg) return;
    const data = msg.data || {};
    if (msg.event === 'Started') total = Number(data.contentLength || 0);
    else if (msg.event === 'Progress') {
      received += Number(data.chunkLength || 0);
      const p = downloadPercent(received, total);
      if (p !== null) setPercent(p);
    } else if (msg.event === 'Finished') setPercent(100);
  });
  try {
    await invoke('plugin:updater|download_and_install', { onEvent: progress, rid: update.rid });
  } finally {
    release(progress);
  }
  await invoke('plugin:process|restart', {});
}

export function Updater() {
  const [phase, setPhase] = useState('idle');
  const [percent, setPercent] = useState(0);
  const [file, setFile] = useState(null);
  const [dismissed, setDismissed] = useState(false);
  const live = useLive();

  useEffect(() => {
    runUpdate(live, setPhase, setPercent).catch(async () => {
      if (!live.current) return;
      setPhase('manual');
      try {
        const v = await readVersionFile();
        if (live.current && v && typeof v.build === 'string' && v.build && v.build !== BUILD) setFile(v);
      } catch {
        // No version information: nothing to say.
      }
    });
  }, []);

  if (phase === 'updating') {
    return (
      <div class="update-overlay">
        <div class="card">
          <Wordmark height={28} />
          <h2>Updating Morvex…</h2>
          <div class="sub">
            Installing the latest version{percent > 0 ? ` (${percent}%)` : ''}. The app will restart automatically.
          </div>
          <div class="update-progress">
            <div style={{ width: `${percent}%` }} />
          </div>
        </div>
      </div>
    );
  }
  if (phase === 'manual' && file && !dismissed) {
    return (
      <div class="update-bar">
        <span>
          A newer version of Morvex is available. Update from <b>{serverHost()}/download</b> so your calls and
          messages stay compatible across your devices.
        </span>
        <button class="btn sm" aria-label="Dismiss" onClick={() => setDismissed(true)}>
          Dismiss
        </button>
      </div>
    );
  }
  return null;
}
