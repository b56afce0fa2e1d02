// The people screen's dialogs: own code, nickname, verification and changed
// credentials.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../shared/bridge.js';
import { noticeBox } from '../shared/files.js';
import { Modal, plainText, useRun } from '../shared/ui.jsx';

export const MISMATCH = "The codes don't match. Don't share sensitive information until this is resolved.";

export function MyCodeDialog({ account, onClose }) {
  return (
    <Modal onClose={onClose} label="Your verification code">
      <h2>Your verification code</h2>
      <p class="muted">Share this with a contact over a channel you trust, or let them scan it in person.</p>
      <dl class="kv">
        <dt>Identity fingerprint</dt>
        <dd class="mono">{account.fingerprint}</dd>
      </dl>
      <div class="code" style={{ fontSize: '12px', marginTop: '12px', overflowWrap: 'anywhere' }}>
        {account.verification_uri}
      </div>
      <button class="btn" style={{ marginTop: '14px' }} onClick={onClose}>
        Done
      </button>
    </Modal>
  );
}

export function NicknameDialog({ contact, onClose }) {
  const [name, setName] = useState(contact.display_name || '');
  const [busy, run] = useRun();
  const input = useRef(null);
  useEffect(() => input.current && input.current.focus(), []);
  const save = async () => {
    const r = await run(() => call('rename_contact', { account_id: contact.account_id, name }));
    if (r !== undefined) onClose();
  };
  return (
    <Modal onClose={onClose} label={`Nickname for ${contact.username}`}>
      <h2>Nickname for {contact.username}</h2>
      <p class="muted">A name only you see. Leave it empty to show their username ({contact.username}).</p>
      <div class="field" style={{ marginTop: '14px' }}>
        <input
          ref={input}
          class="input"
          aria-label="Nickname"
          maxLength={64}
          placeholder={contact.username}
          value={name}
          onInput={(e) => setName(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !busy) save();
          }}
          {...plainText}
        />
      </div>
      <div class="row">
        <button class="btn" onClick={onClose}>
          Cancel
        </button>
        <button class="btn primary" disabled={busy} onClick={save}>
          Save
        </button>
      </div>
    </Modal>
  );
}

export function VerifyDialog({ contact, onClose }) {
  const [number, setNumber] = useState('');
  const [code, setCode] = useState('');
  const [busy, run] = useRun();
  useEffect(() => {
    let live = true;
    call('safety_number', { account_id: contact.account_id })
      .then((r) => live && r && typeof r.safety_number === 'string' && setNumber(r.safety_number))
      .catch(() => {});
    return () => (live = false);
  }, []);
  const check = async () => {
    const r = await run(() => call('verify_contact', { account_id: contact.account_id, code: code !== '' ? code : number }));
    if (!r) return;
    if (r.verified === true) onClose();
    else noticeBox(MISMATCH);
  };
  return (
    <Modal onClose={onClose} label={`Verify ${contact.username}`}>
      <h2>Verify {contact.username}</h2>
      <p class="muted">
        Compare these numbers with the ones on {contact.username}'s screen — in person or on a call. If they match, your conversation can't be intercepted.
      </p>
      <div class="safety" aria-label="Safety number">
        {number.split(' ').map((g, i) => (
          <span key={i}>{g}</span>
        ))}
      </div>
      <div class="field" style={{ marginTop: '14px' }}>
        <label for="verify-code">Or paste their code / scanned QR link</label>
        <input
          id="verify-code"
          class="input mono"
          placeholder="ovra://verify?… or 60 digits"
          value={code}
          onInput={(e) => setCode(e.currentTarget.value)}
          {...plainText}
        />
      </div>
      <div class="row">
        <button class="btn" onClick={onClose}>
          Cancel
        </button>
        <button class="btn primary" disabled={busy} onClick={check}>
          {code !== '' ? 'Check code' : 'They match'}
        </button>
      </div>
    </Modal>
  );
}

export function ChangedDialog({ contact, onClose }) {
  const [busy, run] = useRun();
  const accept = async () => {
    const r = await run(() => call('accept_identity', { account_id: contact.account_id }), 'New credentials accepted — verify them next');
    if (r !== undefined) onClose();
  };
  return (
    <Modal onClose={onClose} label={`${contact.username}'s security credentials changed`}>
      <h2>{contact.username}'s security credentials changed</h2>
      <p class="muted">
        This can happen if they recovered their account or reinstalled — or if someone is trying to impersonate them. Contact them another way before continuing.
      </p>
      <div class="row" style={{ marginTop: '16px' }}>
        <button class="btn" onClick={onClose}>
          Not now
        </button>
        <button class="btn danger" disabled={busy} onClick={accept}>
          I've confirmed with them — accept
        </button>
      </div>
    </Modal>
  );
}
