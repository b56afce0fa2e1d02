// The people screen: contacts with their trust, adding someone, the own
// verification code, nicknames, verification and changed credentials.
import { useEffect, useState } from 'preact/hooks';
import { QrCode, UserPlus, Users, ShieldCheck, Pencil, MessageSquare } from 'lucide-preact';
import { call } from '../shared/bridge.js';
import { initials, timeLabel } from '../shared/format.js';
import { failureText } from '../shared/shell.js';
import { Empty, TrustBadge, plainText, useLive, useRun, useToast } from '../shared/ui.jsx';
import { VerifyDialog, ChangedDialog, NicknameDialog, MyCodeDialog } from './dialogs.jsx';

export const shownName = (c) => (c.display_name ? c.display_name : c.username);

function eventText(e) {
  const ev = (e && e.event) || {};
  if (ev.type === 'device_added') return `Added a device (${ev.name})`;
  if (ev.type === 'device_revoked') return 'Removed a device';
  return 'Identity rotated';
}

export function contactLine(c, now = Date.now()) {
  const head = c.display_name ? `${c.username} · ` : '';
  const events = Array.isArray(c.events) ? c.events : [];
  if (events.length > 0) return `${head}${events.map(eventText).join(' · ')} · ${timeLabel(events[0].at, now)}`;
  return `${head}Added ${timeLabel(c.added_at, now)}`;
}

export const isMissing = (text) => /not found|not_found|404/i.test(text);

function ContactRow({ c, busy, onVerify, onRename, onMessage }) {
  const blocked = c.state === 'credential_changed' || c.state === 'warning';
  return (
    <div class="item">
      <span class="avatar">{initials(shownName(c))}</span>
      <div class="grow" style={{ minWidth: 0 }}>
        <div class="row">
          <b>{shownName(c)}</b>
          <TrustBadge state={c.state} />
        </div>
        <div class="faint">{contactLine(c)}</div>
      </div>
      {c.state !== 'verified' && (
        <button class="btn sm" onClick={onVerify}>
          <ShieldCheck size={15} /> {c.state === 'credential_changed' ? 'Review' : 'Verify'}
        </button>
      )}
      <button class="btn ghost sm" aria-label="Rename" title="Set a nickname" onClick={onRename}>
        <Pencil size={15} />
      </button>
      <button class="btn ghost sm" aria-label="Message" disabled={blocked || busy} onClick={onMessage}>
        <MessageSquare size={15} />
      </button>
    </div>
  );
}

export function People({ account, nav }) {
  const [contacts, setContacts] = useState([]);
  const [field, setField] = useState('');
  const [verifying, setVerifying] = useState(null);
  const [renaming, setRenaming] = useState(null);
  const [myCode, setMyCode] = useState(false);
  const [busy, run] = useRun();
  const toast = useToast();
  const live = useLive();

  const load = () =>
    call('contacts')
      .then((r) => live.current && Array.isArray(r) && setContacts(r))
      .catch(() => {});
  useEffect(() => {
    load();
  }, []);

  const add = async (e) => {
    e.preventDefault();
    const name = field.trim().toLowerCase();
    if (!name) return;
    const known = contacts.some((c) => (c.username || '').toLowerCase() === name || (c.display_name || '').toLowerCase() === name);
    if (known) {
      toast(`${name} is already in your people`);
      return;
    }
    try {
      await call('add_contact', { username: name });
      toast(`Added ${name}`);
      if (live.current) setField('');
      load();
    } catch (err) {
      const text = failureText(err);
      toast(isMissing(text) ? `${name} isn't on Morvex yet` : text, true);
    }
  };
  const message = async (c) => {
    const r = await run(() => call('start_direct', { account_id: c.account_id }));
    if (r) nav('messages', { conv: r.conv });
  };
  const closeContact = (set) => () => {
    set(null);
    load();
  };

  return (
    <div class="page">
      <div class="page-head">
        <div>
          <h1>People</h1>
          <div class="sub">Verify someone once, in person or on a call, and Morvex will warn you if their security credentials ever change.</div>
        </div>
        <button class="btn" onClick={() => setMyCode(true)}>
          <QrCode size={15} /> My code
        </button>
      </div>
      <form class="row" style={{ marginBottom: '16px', flexWrap: 'nowrap' }} onSubmit={add}>
        <input
          class="input"
          placeholder="Add someone by email or username"
          aria-label="Add someone by email or username"
          value={field}
          onInput={(e) => setField(e.currentTarget.value)}
          {...plainText}
        />
        <button class="btn primary" type="submit" disabled={field === '' || busy}>
          <UserPlus size={15} /> Add
        </button>
      </form>
      <div class="card">
        {contacts.length === 0 ? (
          <Empty icon={Users} title="No one here yet" body="Add the people you want to message or share files with." />
        ) : (
          <div class="list">
            {contacts.map((c) => (
              <ContactRow
                key={c.account_id}
                c={c}
                busy={busy}
                onVerify={() => setVerifying(c)}
                onRename={() => setRenaming(c)}
                onMessage={() => message(c)}
              />
            ))}
          </div>
        )}
      </div>
      {myCode && <MyCodeDialog account={account} onClose={() => setMyCode(false)} />}
      {verifying && verifying.state === 'credential_changed' && <ChangedDialog contact={verifying} onClose={closeContact(setVerifying)} />}
      {verifying && verifying.state !== 'credential_changed' && <VerifyDialog contact={verifying} onClose={closeContact(setVerifying)} />}
      {renaming && <NicknameDialog contact={renaming} onClose={closeContact(setRenaming)} />}
    </div>
  );
}
