// A fake of the desktop program's message handler. "ovra" calls go to a
// backend (recorded fixtures or the live bridge host); the program's own
// commands are answered here and recorded.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { record } from './declared.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const fixture = (name) => JSON.parse(fs.readFileSync(path.join(here, 'fixtures', `${name}.json`), 'utf8'));

// Recorded answers. `answers` maps a command to a value, a function of
// (args, n) giving {ok} or {error}, or a list of such answered in turn.
export class Recorded {
  constructor(answers = {}) {
    this.answers = answers;
    this.calls = [];
  }
  async call(cmd, args, at) {
    const n = this.calls.filter((c) => c.cmd === cmd).length;
    this.calls.push({ cmd, args, at });
    let a = this.answers[cmd];
    if (Array.isArray(a) && a.isSequence) a = a[Math.min(n, a.length - 1)];
    if (typeof a === 'function') return a(args, n);
    if (a === undefined) return { error: `unknown command ${cmd}` };
    return a;
  }
  of(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

export const ok = (v) => ({ ok: v });
export const err = (text) => ({ error: text });
export const seq = (...items) => Object.assign(items, { isSequence: true });

// As the program does: the channel's id and the message as JSON text.
const deliver = (page, ch, message) =>
  page.evaluate(([id, json]) => window.__MORVEX_INTERNALS__.deliver(id, json), [ch.__channel, JSON.stringify(message)]);

export function program(backend, { updater = {}, dialogs = {} } = {}) {
  const p = {
    dialogs,
    log: [],
    listeners: new Map(),
    screen: [],
    nextEvent: 1,
    async handle(msg, at, page) {
      const { cmd, args } = msg;
      p.log.push({ cmd, args, at });
      if (cmd === 'ovra') {
        record(args.cmd, args.args);
        return backend.call(args.cmd, args.args, at);
      }
      if (cmd === 'screen_protect') {
        p.screen.push(args.on);
        return ok(null);
      }
      if (cmd === 'plugin:event|listen') {
        const id = p.nextEvent++;
        p.listeners.set(id, { event: args.event, channel: args.handler });
        return ok(id);
      }
      if (cmd === 'plugin:event|unlisten') {
        p.listeners.delete(args.eventId);
        return ok(null);
      }
      if (cmd === 'plugin:updater|check') return updater.check ? updater.check() : ok(null);
      if (cmd === 'plugin:updater|download_and_install') {
        for (const e of updater.events || []) {
          await deliver(page, args.onEvent, e);
          if (updater.between) await updater.between(e, page);
        }
        return updater.install ? updater.install() : ok(null);
      }
      if (cmd === 'plugin:process|restart') return updater.restart ? updater.restart() : ok(null);
      if (cmd === 'plugin:dialog|save' || cmd === 'plugin:dialog|open') {
        const answer = p.dialogs[cmd];
        return ok(typeof answer === 'function' ? answer(args) : answer ?? null);
      }
      if (cmd === 'plugin:dialog|message') return ok(p.dialogs.message ?? 'Ok');
      return err(`Command ${cmd} not found`);
    },
    // Delivers a file drop to every drop listener the page holds.
    async drop(page, paths) {
      for (const { event, channel } of [...p.listeners.values()]) {
        if (event === 'drag-drop') await deliver(page, channel, { event, payload: { paths, position: { x: 10, y: 10 } } });
      }
    },
  };
  p.fn = (msg, at, page) => p.handle(msg, at, page);
  return p;
}
