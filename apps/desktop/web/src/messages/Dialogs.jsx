// New conversation, group and channel; group members.
import { MessageSquare, Users, Megaphone, Crown, UserMinus, UserPlus } from 'lucide-preact';
import { call } from '../shared/bridge.js';
import { initials } from '../shared/format.js';
import { Modal, TrustBadge } from '../shared/ui.jsx';
import { LevelSelector } from './levels.jsx';

const shownName = (c) => c.display_name || c.username;

export function createLabel(mode, count) {
  return `Create ${mode} with ${count} ${count === 1 ? 'person' : 'people'}`;
}

export function NewConversationDialog({ ctx }) {
  const { contacts, busy, run, select, refresh, nav, dialog: d, setDialog, setDialogOpen } = ctx;
  const update = (patch) => setDialog((x) => ({ ...x, ...patch }));
  const close = () => {
    setDialogOpen(false);
    update({ members: [], name: '' });
  };
  const group = d.mode !== 'direct';

  const pick = async (c) => {
    if (!group) {
      const r = await run(() => call('start_direct', { account_id: c.account_id }));
      if (r === undefined) return;
      select(r.conv);
      setDialogOpen(false);
      refresh();
      return;
    }
    setDialog((x) => ({
      ...x,
      members: x.members.includes(c.account_id) ? x.members.filter((id) => id !== c.account_id) : [...x.members, c.account_id],
    }));
  };

  const create = async () => {
    const args = { name: d.name, kind: d.mode, members: d.members, level: d.channelLevel };
    const r = await run(() => call('create_group', args));
    if (r === undefined) return;
    select(r.conv);
    setDialogOpen(false);
    update({ members: [], name: '' });
    refresh();
  };

  return (
    <Modal onClose={close} label="New conversation">
      <h2>New conversation</h2>
      {contacts.length === 0 ? (
        <div>
          <p class="muted">Add someone in People first.</p>
          <button class="btn primary" onClick={() => nav('people')}>
            Go to People
          </button>
        </div>
      ) : (
        <div class="stack">
          <div class="seg">
            {[
              ['direct', MessageSquare, 'Direct'],
              ['group', Users, 'Group'],
              ['channel', Megaphone, 'Channel'],
            ].map(([mode, Icon, label]) => (
              <button key={mode} type="button" class={d.mode === mode ? 'on' : undefined} onClick={() => update({ mode })}>
                <Icon size={14} /> {label}
              </button>
            ))}
          </div>
          {group && (
            <>
              <div>
                <label class="label" for="gname" style={{ display: 'block' }}>
                  {d.mode === 'channel' ? 'Channel name' : 'Group name'}
                </label>
                <input
                  id="gname"
                  class="input"
                  maxLength={100}
                  placeholder={d.mode === 'channel' ? 'e.g. Company announcements' : 'e.g. Project Atlas'}
                  value={d.name}
                  onInput={(e) => update({ name: e.currentTarget.value })}
                />
              </div>
              {d.mode === 'channel' && (
                <div>
                  <div class="faint" style={{ marginBottom: '6px' }}>Channel encryption strength</div>
                  <LevelSelector value={d.channelLevel} onChange={(channelLevel) => update({ channelLevel })} />
                </div>
              )}
              <div class="faint">Members</div>
            </>
          )}
          <div class="card list scroll-list" style={{ maxHeight: '280px' }}>
            {contacts.map((c) => (
              <div key={c.account_id} class="item click" onClick={() => pick(c)}>
                {group && (
                  <input type="checkbox" readOnly checked={d.members.includes(c.account_id)} aria-label={`Include ${shownName(c)}`} />
                )}
                <div class="avatar">{initials(shownName(c))}</div>
                <span class="grow ellipsis">{shownName(c)}</span>
                <TrustBadge state={c.state} />
              </div>
            ))}
          </div>
          {group && (
            <button class="btn primary full" disabled={busy || d.name.trim() === '' || d.members.length === 0} onClick={create}>
              {createLabel(d.mode, d.members.length)}
            </button>
          )}
        </div>
      )}
    </Modal>
  );
}

export function GroupInfoDialog({ ctx }) {
  const { contacts, run, refresh, groupInfo: g, setGroupInfo } = ctx;
  const change = async (args, success) => {
    const r = await run(() => call('update_group', { id: g.id, ...args }), success);
    if (r !== undefined) {
      try {
        setGroupInfo(await call('group_info', { id: g.id }));
      } catch {
        return;
      }
    }
    refresh();
  };
  const memberIds = new Set(g.members.map((m) => m.account_id));
  const addable = contacts.filter((c) => !memberIds.has(c.account_id));
  const channel = g.kind === 'channel';
  return (
    <Modal onClose={() => setGroupInfo(null)} label={g.name}>
      <h2 class="row" style={{ gap: '8px' }}>
        {channel ? <Megaphone size={17} /> : <Users size={17} />} {g.name}
      </h2>
      <p class="muted">
        {channel
          ? 'Only the owner posts. Each post is encrypted once to a channel key that is replaced whenever someone is removed.'
          : "Every message is encrypted separately to each member's devices."}
        {' Only the owner can add or remove people; the server cannot.'}
      </p>
      <div class="card list scroll-list" style={{ maxHeight: '260px' }}>
        {g.members.map((m) => (
          <div key={m.account_id} class="item">
            <div class="avatar">{initials(m.name)}</div>
            <span class="grow ellipsis">
              {m.name}
              {m.owner && (
                <span class="faint">
                  {' '}
                  <Crown size={12} /> owner
                </span>
              )}
            </span>
            {m.name !== 'You' && <TrustBadge state={m.state} />}
            {g.is_owner && !m.owner && (
              <button class="btn sm" aria-label={`Remove ${m.name}`} onClick={() => change({ remove: [m.account_id] }, `Removed ${m.name}`)}>
                <UserMinus size={14} />
              </button>
            )}
          </div>
        ))}
      </div>
      {g.is_owner && addable.length > 0 && (
        <>
          <h2 style={{ marginTop: '18px' }}>Add people</h2>
          <div class="card list scroll-list" style={{ maxHeight: '180px' }}>
            {addable.map((c) => (
              <div key={c.account_id} class="item">
                <div class="avatar">{initials(c.username)}</div>
                <span class="grow ellipsis">{c.username}</span>
                <button class="btn sm" onClick={() => change({ add: [c.account_id] }, `Added ${c.username}`)}>
                  <UserPlus size={14} /> Add
                </button>
              </div>
            ))}
          </div>
        </>
      )}
    </Modal>
  );
}
