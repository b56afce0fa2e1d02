// The messages screen: conversation list, thread, protected messages and the
// composer.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import {
  MessageSquare, Plus, ChevronLeft, Phone, Video, Info, ShieldAlert, Trash2, Lock, Eye, FileDown, X, Paperclip, Send,
  Megaphone, Users, SlidersHorizontal,
} from 'lucide-preact';
import { call } from '../shared/bridge.js';
import { pickFile, pickSave } from '../shared/files.js';
import { baseName, hasText, initials, sizeLabel, timeLabel } from '../shared/format.js';
import { Empty, Modal, TrustBadge, useLive, useRun } from '../shared/ui.jsx';
import { useCalls } from '../shell/calls.jsx';
import { LevelSelector, LevelTag, OptionsPanel, PolicyBadges, anyRuleOn, defaultOptions, screenProtect } from './levels.jsx';
import { GroupInfoDialog, NewConversationDialog } from './Dialogs.jsx';

const REFRESH_MS = 4000;
const nowSec = () => Date.now() / 1000;

// The moment an opened copy stops being shown, or null when it has none.
export function copyDeadline(m) {
  const p = m.policy || {};
  const ends = [];
  if (p.expires_at) ends.push(p.expires_at);
  if (m.read_at && p.expire_after_read) ends.push(m.read_at + p.expire_after_read);
  return ends.length ? Math.min(...ends) : null;
}

// The second line of a conversation row: the core's preview of the last
// message, or "Attachment" for a last message without text; nothing at all
// for a conversation that has no message yet.
export function previewLine(conv) {
  if (conv.last_at === null || conv.last_at === undefined) return '';
  const clip = conv.last_has_attachment ? '📎 ' : '';
  return clip + (conv.last_text === null || conv.last_text === undefined ? 'Attachment' : conv.last_text);
}

// The mark of a message of this device that did not go out: its post is
// still owed, or the server refused it. Nothing for any other message.
export function sendMark(m) {
  return m.outgoing && m.unsent === true ? 'Not sent' : null;
}

function pruneOpened(opened, thread) {
  const ids = new Set(thread.map((m) => m.id));
  const now = nowSec();
  const next = {};
  let changed = false;
  for (const [id, m] of Object.entries(opened)) {
    const d = copyDeadline(m);
    if (ids.has(id) && (d === null || now < d)) next[id] = m;
    else changed = true;
  }
  return changed ? next : opened;
}

const guard = (e) => e.preventDefault();
const copyGuard = { onCopy: guard, onCut: guard, onContextMenu: guard, onDragStart: guard };

export function ConvAvatar({ conv }) {
  if (conv.kind === 'channel') return <div class="avatar"><Megaphone size={16} /></div>;
  if (conv.kind === 'group') return <div class="avatar"><Users size={16} /></div>;
  return <div class="avatar">{initials(conv.title || '?')}</div>;
}

// Keeps the window's screen protection in step with what is shown, in order.
function useScreenProtection(protect) {
  const chain = useRef(Promise.resolve());
  const first = useRef(true);
  const queue = (on) => (chain.current = chain.current.then(() => screenProtect(on)));
  useEffect(() => {
    queue(false);
    return () => queue(false);
  }, []);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    queue(false);
    if (protect) queue(true);
  }, [protect]);
}

export function Messages({ account, initial, nav }) {
  const start = initial || {};
  const [convs, setConvs] = useState([]);
  const [selected, setSelected] = useState(start.conv || null);
  const [thread, setThread] = useState([]);
  const [contacts, setContacts] = useState([]);
  const [text, setText] = useState('');
  const [files, setFiles] = useState([]);
  const [level, setLevel] = useState('base');
  const [options, setOptions] = useState(defaultOptions);
  const [panel, setPanel] = useState(false);
  const [opened, setOpened] = useState({});
  const [reader, setReader] = useState(null);
  const [groupInfo, setGroupInfo] = useState(null);
  const [dialogOpen, setDialogOpen] = useState(start.compose === true);
  const [dialog, setDialog] = useState({ mode: 'direct', name: '', members: [], channelLevel: 'strong' });
  const [busy, run] = useRun();
  const selectedRef = useRef(selected);
  const live = useLive();
  const sending = useRef(false);
  const calls = useCalls();

  const refresh = useCallback(async () => {
    try {
      const c = await call('conversations');
      if (!live.current) return;
      setConvs(Array.isArray(c) ? c : []);
      const k = await call('contacts');
      if (!live.current) return;
      setContacts(Array.isArray(k) ? k : []);
      const sel = selectedRef.current;
      if (!sel) return;
      const m = await call('messages', { conv: sel });
      if (live.current && selectedRef.current === sel) setThread(Array.isArray(m) ? m : []);
    } catch {
      // Polls keep what they showed last.
    }
  }, []);

  useEffect(() => {
    call('crypto_details')
      .then((d) => {
        if (live.current && d && ['base', 'strong', 'ultra'].includes(d.default_level)) setLevel(d.default_level);
      })
      .catch(() => {});
  }, []);

  useEffect(() => {
    selectedRef.current = selected;
    refresh();
    const timer = setInterval(refresh, REFRESH_MS);
    return () => clearInterval(timer);
  }, [selected, refresh]);

  const select = useCallback((id) => {
    if (id !== selectedRef.current) setThread([]);
    selectedRef.current = id;
    setSelected(id);
  }, []);

  useEffect(() => setOpened((o) => pruneOpened(o, thread)), [thread]);

  const body = useRef(null);
  useEffect(() => {
    if (body.current) body.current.scrollTop = body.current.scrollHeight;
  }, [thread.length, selected]);

  const conv = convs.find((c) => c.id === selected) || null;
  const others = conv ? conv.members.filter((id) => id !== account.account_id) : [];
  const memberContacts = contacts.filter((c) => others.includes(c.account_id));
  const paused = memberContacts.some((c) => c.state === 'credential_changed' || c.state === 'warning');
  const effective = options.plenked ? 'ultra' : level;

  const protect =
    reader !== null ||
    Object.values(opened).some((m) => m.policy && m.policy.screen_protect) ||
    thread.some((m) => !m.outgoing && !m.locked && !m.expired && m.policy && m.policy.screen_protect);
  useScreenProtection(protect);

  const openMessage = async (m) => {
    if (m.plenked) {
      setReader({ msg: m, line: null, done: false });
      return;
    }
    const r = await run(() => call('open_message', { conv: conv.id, id: m.id }));
    if (r === undefined) return;
    setOpened((o) => ({ ...o, [m.id]: r }));
    refresh();
  };

  const attachment = async (m, shown, a, index) => {
    if (!m.outgoing && shown.policy && shown.policy.no_copy) {
      await run(
        () => call('open_attachment', { conv: conv.id, msg_id: m.id, index }),
        `Opened ${a.name} (view only — deleted when you lock Morvex)`,
      );
      return;
    }
    const dest = await pickSave(baseName(a.name), 'Save decrypted file');
    if (!dest) return;
    await run(() => call('download_attachment', { conv: conv.id, msg_id: m.id, index, dest }), `Decrypted and verified ${a.name}`);
  };

  const canSend = !!conv && (hasText(text) || files.length > 0);
  const send = async () => {
    if (!canSend || busy || paused || sending.current) return;
    sending.current = true;
    try {
      const args = {
        to: conv.kind === 'direct' ? others : [],
        conv: conv.id,
        text,
        files,
        level: effective,
        ...options,
      };
      const r = await run(() => call('send', args));
      if (r === undefined) return;
      setText('');
      setFiles([]);
      setOptions(defaultOptions());
      setPanel(false);
      refresh();
    } finally {
      sending.current = false;
    }
  };

  const attach = async () => {
    const path = await pickFile('Attach a file');
    if (path) setFiles((f) => [...f, path]);
  };

  const showMembers = async () => {
    try {
      const g = await call('group_info', { id: conv.id });
      if (live.current) setGroupInfo(g);
    } catch {
      // Nothing to show.
    }
  };

  const ctx = { contacts, busy, run, select, refresh, nav, dialog, setDialog, setDialogOpen, groupInfo, setGroupInfo };

  return (
    <div class={selected ? 'chat chat--thread' : 'chat'}>
      <div class="chat-list">
        <div class="chat-list-head">
          <h2 style={{ margin: 0 }}>Messages</h2>
          <button class="btn sm" aria-label="New message" onClick={() => setDialogOpen(true)}>
            <Plus size={15} /> New
          </button>
        </div>
        {convs.length === 0 ? (
          <Empty icon={MessageSquare} title="No conversations yet" body="Start one with someone you've added." />
        ) : (
          convs.map((c) => (
            <button key={c.id} class={c.id === selected ? 'conv sel' : 'conv'} onClick={() => select(c.id)}>
              <ConvAvatar conv={c} />
              <div class="grow">
                <div class="row between" style={{ flexWrap: 'nowrap' }}>
                  <b class="ellipsis">{c.title || 'Conversation'}</b>
                  <span class="conv-time">{timeLabel(c.last_at)}</span>
                </div>
                <div class="conv-prev ellipsis">
                  {previewLine(c)}
                </div>
              </div>
            </button>
          ))
        )}
      </div>
      <div class="chat-main">
        {!conv ? (
          <Empty icon={MessageSquare} title="Select a conversation" body="Messages are end-to-end encrypted with post-quantum protection." />
        ) : (
          <>
            <Header conv={conv} memberContacts={memberContacts} paused={paused} calls={calls} level={effective} back={() => select(null)} members={showMembers} />
            {paused && (
              <div class="banner warn" style={{ margin: '12px 20px 0' }}>
                <ShieldAlert size={18} />
                <div>
                  <b>Security credentials changed</b>
                  Sending is paused until you re-verify this person in People.
                </div>
              </div>
            )}
            <div class="chat-body" ref={body}>
              {thread.map((m) => (
                <Bubble key={m.id} m={m} copy={opened[m.id]} open={openMessage} attachment={attachment} close={() => setOpened((o) => dropKey(o, m.id))} />
              ))}
            </div>
            <Composer
              conv={conv}
              state={{ text, setText, files, options, setOptions, panel, setPanel, effective, setLevel, busy, paused, canSend }}
              attach={attach}
              send={send}
            />
          </>
        )}
      </div>
      {reader && <Reader reader={reader} setReader={setReader} conv={conv} busy={busy} run={run} refresh={refresh} />}
      {dialogOpen && <NewConversationDialog ctx={ctx} />}
      {groupInfo && <GroupInfoDialog ctx={ctx} conv={conv} />}
    </div>
  );
}

function dropKey(o, id) {
  const next = { ...o };
  delete next[id];
  return next;
}

function Header({ conv, memberContacts, paused, calls, level, back, members }) {
  const direct = conv.kind === 'direct';
  const peer = memberContacts[0];
  const kind = conv.kind === 'channel' ? 'Channel' : 'Group';
  const callTitle = (what) => (calls.supported ? `Post-quantum encrypted ${what} call` : "Calls need frame encryption this device can't provide");
  return (
    <div class="chat-head">
      <button class="btn ghost sm chat-back" aria-label="Back to conversations" onClick={back}>
        <ChevronLeft size={16} />
      </button>
      <div class="grow">
        <b class="ellipsis" style={{ display: 'block' }}>{conv.title || 'Conversation'}</b>
        <div class="faint">
          {direct ? 'End-to-end encrypted · post-quantum' : `${kind} · ${conv.members.length} members · post-quantum encrypted`}
        </div>
      </div>
      {direct && peer && !paused && (
        <>
          <button class="btn sm" aria-label="Voice call" title={callTitle('voice')} disabled={!calls.supported} onClick={() => calls.start(peer.account_id, peer.username, false, level)}>
            <Phone size={15} />
          </button>
          <button class="btn sm" aria-label="Video call" title={callTitle('video')} disabled={!calls.supported} onClick={() => calls.start(peer.account_id, peer.username, true, level)}>
            <Video size={15} />
          </button>
        </>
      )}
      {direct ? (
        memberContacts.map((c) => <TrustBadge key={c.account_id} state={c.state} />)
      ) : (
        <button class="btn sm" onClick={members}>
          <Info size={15} /> Members
        </button>
      )}
    </div>
  );
}

const LOCKED = {
  once: ['View-once message', 'It is deleted from this device after you open it.', 'Open'],
  other: ['Protected message', 'Its deletion timer starts when you open it.', 'Open'],
};

function Bubble({ m, copy, open, attachment, close }) {
  if (m.notice !== null && m.notice !== undefined) return <div class="notice">{m.notice}</div>;
  const shown = copy || m;
  const noCopy = !m.outgoing && shown.policy && shown.policy.no_copy;
  let content;
  if (m.expired && !copy) {
    content = (
      <div class="tomb">
        <Trash2 size={14} />
        {m.outgoing && m.plenked
          ? `Ultra-Plenked message sent (${m.plenked_total} lines). No copy is kept.`
          : 'This message was deleted as the sender asked.'}
      </div>
    );
  } else if (m.locked && !copy) {
    let title;
    let line;
    let button;
    if (m.plenked) {
      title = `Ultra-Plenked · ${m.plenked_total - m.plenked_revealed} of ${m.plenked_total} lines left`;
      line = 'Each line disappears when you reveal the next.';
      button = 'Read';
    } else {
      [title, line, button] = m.policy && m.policy.read_once ? LOCKED.once : LOCKED.other;
    }
    content = (
      <div class="locked-msg">
        <Lock size={18} />
        <div class="grow">
          <b>{title}</b>
          <div class="faint" style={{ color: 'inherit', opacity: 0.75 }}>{line}</div>
        </div>
        <button class="btn sm" onClick={() => open(m)}>
          <Eye size={14} /> {button}
        </button>
      </div>
    );
  } else {
    content = (
      <>
        {shown.text ? <div class="text">{shown.text}</div> : null}
        {(shown.attachments || []).map((a, i) => (
          <button key={i} class="attach" onClick={() => attachment(m, shown, a, i)}>
            {noCopy ? <Eye size={15} /> : <FileDown size={15} />}
            <span class="grow ellipsis">{a.name}</span>
            <span class="faint" style={{ color: 'inherit' }}>{sizeLabel(a.size)}</span>
          </button>
        ))}
        {m.expired && copy && (
          <button class="btn sm" style={{ marginTop: '8px' }} onClick={close}>
            <X size={14} /> Close — it can't be opened again
          </button>
        )}
      </>
    );
  }
  const props = noCopy ? { class: 'bubble nocopy', ...copyGuard } : { class: m.outgoing ? 'bubble out' : 'bubble' };
  return (
    <div {...props}>
      {content}
      <PolicyBadges policy={m.policy} plenked={m.plenked} />
      <div class="meta">
        <LevelTag level={m.level} />
        <span>
          {m.outgoing ? 'You' : m.from} · {timeLabel(m.at)}
          {!m.outgoing && m.sender_state !== 'verified' ? ' · not verified' : ''}
        </span>
        {sendMark(m) ? <span class="pill bad">{sendMark(m)}</span> : null}
      </div>
    </div>
  );
}

function Composer({ conv, state: s, attach, send }) {
  if ((conv.kind === 'group' || conv.kind === 'channel') && !conv.member) {
    return <div class="composer muted center">You are no longer a member of this {conv.kind}.</div>;
  }
  if (conv.kind === 'channel' && !conv.owner) {
    return (
      <div class="composer muted center">
        <Megaphone size={14} /> Only the channel owner can post here.
      </div>
    );
  }
  const p = s.options.plenked;
  const rulesOn = anyRuleOn(s.options);
  const sendEnabled = !s.busy && !s.paused;
  return (
    <>
      <div class="composer-tools">
        <LevelSelector value={s.effective} onChange={(l) => !p && s.setLevel(l)} />
        <button class={rulesOn ? 'btn sm primary' : 'btn sm'} aria-expanded={s.panel ? 'true' : 'false'} onClick={() => s.setPanel(!s.panel)}>
          <SlidersHorizontal size={14} /> {rulesOn ? 'Rules on' : 'Message rules'}
        </button>
        {p && <span class="faint">Ultra-Plenked is always sent at Ultra.</span>}
      </div>
      {s.panel && <OptionsPanel options={s.options} set={s.setOptions} hasFiles={s.files.length > 0} />}
      <div class="composer">
        {s.files.length > 0 && <div class="faint composer-files ellipsis">{s.files.map(baseName).join(', ')}</div>}
        <div class="composer-row">
          <button class="btn ghost" aria-label="Attach file" disabled={p} onClick={attach}>
            <Paperclip size={17} />
          </button>
          <textarea
            class="input grow"
            rows={p ? 3 : 1}
            aria-label="Message"
            placeholder={s.paused ? 'Re-verify to continue' : p ? 'Write the lines to reveal one by one (Shift+Enter for a new line)' : 'Write a message'}
            disabled={s.paused}
            value={s.text}
            onInput={(e) => s.setText(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                if (sendEnabled) send();
              }
            }}
          />
          <button class="btn primary" aria-label="Send" disabled={!sendEnabled} onClick={send}>
            <Send size={16} />
          </button>
        </div>
      </div>
    </>
  );
}

function Reader({ reader, setReader, conv, busy, run, refresh }) {
  const m = reader.msg;
  const total = m.plenked_total;
  const line = reader.line;
  const close = () => setReader(null);
  const reveal = async () => {
    const r = await run(() => call('reveal_line', { conv: conv.id, id: m.id }));
    if (r === undefined) return;
    if (r.done) setReader((x) => x && { ...x, line: null, done: true });
    else setReader((x) => x && { ...x, line: { n: r.n, total: r.total, line: r.line } });
    refresh();
  };
  const bars = Array.from({ length: total }, (_, i) => {
    const k = i + 1;
    let cls;
    if (reader.done || (line && k < line.n) || (!line && k <= m.plenked_revealed)) cls = 'done';
    if (line && k === line.n) cls = 'now';
    return <span key={k} class={cls} />;
  });
  let label = 'Reveal first line';
  if (line) label = line.n < line.total ? 'Next line' : 'Finish';
  return (
    <Modal onClose={close} label="Ultra-Plenked message">
      <div class="plenk-reader nocopy" {...copyGuard}>
        <h2>
          <Lock size={16} /> Ultra-Plenked message
        </h2>
        <div class="plenk-progress" aria-hidden="true">{bars}</div>
        <div class="plenk-line" aria-live="polite">
          {reader.done ? (
            <span class="muted">That was the last line. Nothing remains on this device.</span>
          ) : line ? (
            line.line
          ) : (
            <span class="muted">Each line is shown once. When you reveal the next one, the current line is destroyed.</span>
          )}
        </div>
        {line && !reader.done && <div class="faint">Line {line.n} of {line.total}</div>}
        <div class="row" style={{ justifyContent: 'center', marginTop: '16px' }}>
          {reader.done ? (
            <button class="btn primary" onClick={close}>Close</button>
          ) : (
            <>
              <button class="btn" onClick={close}>Stop here</button>
              <button class="btn primary" disabled={busy} onClick={reveal}>{label}</button>
            </>
          )}
        </div>
      </div>
    </Modal>
  );
}
