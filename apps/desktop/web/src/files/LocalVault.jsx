// This device's vault: list, search, favourites, add, export and delete.
import { useEffect, useState } from 'preact/hooks';
import { Search, Upload, FileKey, Star, FileDown, Trash2, Lock } from 'lucide-preact';
import { call } from '../shared/bridge.js';
import { confirmBox, pickFile, pickSave } from '../shared/files.js';
import { sizeLabel, timeLabel } from '../shared/format.js';
import { Empty, Seg, useLive, useRun } from '../shared/ui.jsx';

const FILTERS = [
  ['all', 'All'],
  ['fav', 'Favorites'],
  ['recent', 'Recent'],
];

export function shownItems(items, filter) {
  if (filter === 'fav') return items.filter((i) => i.favorite === true);
  if (filter === 'recent') {
    return items
      .map((item, at) => ({ item, at }))
      .sort((a, b) => (b.item.accessed || 0) - (a.item.accessed || 0) || a.at - b.at)
      .slice(0, 10)
      .map((x) => x.item);
  }
  return items;
}

export function folderList(items) {
  const seen = [];
  for (const i of items) if (i.folder && !seen.includes(i.folder)) seen.push(i.folder);
  return seen;
}

export function itemLine(item, now = Date.now()) {
  let line = `${item.folder || 'No folder'} · ${sizeLabel(item.size)} · opened ${timeLabel(item.accessed, now)}`;
  if (Array.isArray(item.tags) && item.tags.length > 0) line += ` · ${item.tags.join(', ')}`;
  return line;
}

function useVault(query) {
  const [items, setItems] = useState([]);
  const [usage, setUsage] = useState(0);
  const live = useLive();
  const load = async () => {
    try {
      const list = await call('vault_list', { query: query || null });
      if (!live.current) return;
      if (Array.isArray(list)) setItems(list);
      const u = await call('vault_usage');
      if (live.current && u) setUsage(Number(u.bytes) || 0);
    } catch {
      // What was loaded before stays on show.
    }
  };
  useEffect(() => {
    load();
  }, [query]);
  return { items, usage, load };
}

function Row({ item, run, load }) {
  const star = async () => {
    try {
      await call('vault_update', { id: item.id, favorite: !item.favorite });
      load();
    } catch {
      // The star stays as it was.
    }
  };
  const open = async () => {
    const dest = await pickSave(item.name, 'Export decrypted copy');
    if (!dest) return;
    await run(() => call('vault_export', { id: item.id, dest }), 'Decrypted and exported');
    load();
  };
  const remove = async () => {
    if (!(await confirmBox(`Delete ${item.name} from your vault? This can't be undone.`))) return;
    await run(() => call('vault_delete', { id: item.id }), 'Deleted');
    load();
  };
  return (
    <div class="item">
      <FileKey size={18} style={{ color: 'var(--text-3)', flexShrink: 0 }} />
      <div class="grow" style={{ minWidth: 0 }}>
        <div class="ellipsis" style={{ fontWeight: 600 }}>{item.name}</div>
        <div class="faint">{itemLine(item)}</div>
      </div>
      <button class="btn ghost sm" aria-label="Favorite" aria-pressed={item.favorite ? 'true' : 'false'} onClick={star}>
        <Star size={15} fill={item.favorite ? 'currentColor' : 'none'} />
      </button>
      <button class="btn sm" onClick={open}>
        <FileDown size={15} /> Open
      </button>
      <button class="btn ghost sm danger" aria-label="Delete" onClick={remove}>
        <Trash2 size={15} />
      </button>
    </div>
  );
}

export function LocalVault() {
  const [query, setQuery] = useState('');
  const [filter, setFilter] = useState('all');
  const { items, usage, load } = useVault(query);
  const [busy, run] = useRun();
  const shown = shownItems(items, filter);
  const folders = folderList(items);

  const add = async () => {
    const path = await pickFile('Add to vault');
    if (!path) return;
    let folder = '';
    try {
      folder = window.prompt('Folder (optional)', '') || '';
    } catch {
      folder = '';
    }
    await run(() => call('vault_add', { path, folder, tags: [] }), 'Added to vault');
    load();
  };

  return (
    <>
      <div class="row" style={{ marginBottom: '14px' }}>
        <div class="row grow" style={{ position: 'relative' }}>
          <Search size={15} style={{ position: 'absolute', left: '11px', color: 'var(--text-3)' }} />
          <input
            class="input"
            style={{ paddingLeft: '32px' }}
            placeholder="Search names, folders, tags"
            aria-label="Search"
            value={query}
            onInput={(e) => setQuery(e.currentTarget.value)}
          />
        </div>
        <Seg items={FILTERS} value={filter} onChange={setFilter} />
        <button class="btn primary" disabled={busy} onClick={add}>
          <Upload size={15} /> Add
        </button>
      </div>
      {folders.length > 0 && (
        <div class="row" style={{ marginBottom: '12px' }}>
          {folders.map((f) => (
            <button key={f} class="pill neutral" style={{ cursor: 'pointer' }} onClick={() => setQuery(f)}>
              {'📁 '}
              {f}
            </button>
          ))}
        </div>
      )}
      <div class="card">
        {shown.length === 0 ? (
          <Empty icon={Lock} title="Your vault is empty" body="Add files to keep them encrypted on this device." />
        ) : (
          <div class="list">
            {shown.map((item) => (
              <Row key={item.id} item={item} run={run} load={load} />
            ))}
          </div>
        )}
      </div>
      <p class="faint" style={{ marginTop: '10px' }}>
        {sizeLabel(usage)} encrypted on this device. Deleted items are overwritten before removal where the file system allows.
      </p>
    </>
  );
}
