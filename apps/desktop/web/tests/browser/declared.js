// What the page sends to the bridge, held against the bridge's own
// declaration of its commands (commands.json, written by the native build).
// Every bridge call the page makes during the browser tests is recorded here.
// Each test file runs in a process of its own: with OVRA_BRIDGE_CALLS naming a
// directory, a process leaves what it recorded there as it ends, and run.js
// gathers the files and checks them all once every test file has run.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const SRC = path.resolve(here, '../../src');

// One entry per command name and argument key the page sent, with the kinds
// of value seen for it.
const sent = new Map();

const kindOf = (v) => {
  if (v === null) return 'null';
  if (Array.isArray(v)) return v.every((x) => typeof x === 'string') ? 'texts' : 'list';
  if (typeof v === 'number') return Number.isInteger(v) ? (v < 0 ? 'negative' : 'whole') : 'fraction';
  return typeof v;
};

export function record(cmd, args) {
  const c = sent.get(cmd) || { keys: new Map(), calls: [] };
  sent.set(cmd, c);
  if (args === null || typeof args !== 'object' || Array.isArray(args)) {
    c.keys.set('(arguments)', new Set([kindOf(args)]));
    return;
  }
  // undefined members are not sent: JSON leaves them out.
  const present = Object.entries(args).filter(([, value]) => value !== undefined);
  c.calls.push(new Set(present.map(([key]) => key)));
  for (const [key, value] of present) {
    if (!c.keys.has(key)) c.keys.set(key, new Set());
    c.keys.get(key).add(kindOf(value));
  }
}

export const recorded = () => sent;

// The recorded calls as plain JSON, and back.
export const toPlain = (calls) =>
  Object.fromEntries(
    [...calls].map(([cmd, { keys, calls: list }]) => [
      cmd,
      { keys: Object.fromEntries([...keys].map(([k, kinds]) => [k, [...kinds]])), calls: list.map((c) => [...c]) },
    ]),
  );

// Adds calls in their plain form to `into` (a map as record() keeps it).
export function mergePlain(into, plain) {
  for (const [cmd, { keys, calls }] of Object.entries(plain)) {
    const c = into.get(cmd) || { keys: new Map(), calls: [] };
    into.set(cmd, c);
    for (const [k, kinds] of Object.entries(keys)) c.keys.set(k, new Set([...(c.keys.get(k) || []), ...kinds]));
    for (const list of calls) c.calls.push(new Set(list));
  }
  return into;
}

const dropDir = process.env.OVRA_BRIDGE_CALLS;
if (dropDir) {
  process.on('exit', () => {
    if (sent.size === 0) return;
    fs.writeFileSync(path.join(dropDir, `${process.pid}.json`), JSON.stringify(toPlain(sent)));
  });
}

// Every call the test processes left in `dir`.
export function gathered(dir) {
  const all = new Map();
  for (const f of fs.readdirSync(dir)) mergePlain(all, JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8')));
  return all;
}

// The declaration of the build in OVRA_BUILD_DIR, or null when there is none.
export function declarationFile() {
  const dir = process.env.OVRA_BUILD_DIR;
  return dir ? path.join(dir, 'apps/desktop/native/bridge/commands.json') : null;
}

export function loadDeclaration(file) {
  const { commands } = JSON.parse(fs.readFileSync(file, 'utf8'));
  return new Map(commands.map((c) => [c.name, c]));
}

// The JSON kinds a declared argument takes; null is always absent.
const FITS = {
  text: ['string'],
  path: ['string'],
  level: ['string'],
  texts: ['texts'],
  paths: ['texts'],
  flag: ['boolean'],
  int: ['whole', 'negative'],
  uint: ['whole'],
};

// Everything the page sent that the declaration does not take, one line each.
export function mismatches(declared, sentCalls = sent) {
  const out = [];
  for (const [cmd, { keys, calls }] of sentCalls) {
    const c = declared.get(cmd);
    if (!c) {
      out.push(`${cmd}: no such command`);
      continue;
    }
    for (const [key, kinds] of keys) {
      if (key === '(arguments)') {
        out.push(`${cmd}: arguments are not an object`);
        continue;
      }
      const arg = c.arguments.find((a) => a.name === key);
      if (!arg) {
        out.push(`${cmd}: ${key} is not one of its arguments`);
        continue;
      }
      for (const k of kinds) {
        if (k === 'null' && !arg.required) continue;
        if (!FITS[arg.kind].includes(k)) out.push(`${cmd}: ${key} sent as ${k}, declared ${arg.kind}`);
      }
    }
    for (const arg of c.arguments) {
      if (arg.required && calls.some((k) => !k.has(arg.name))) out.push(`${cmd}: ${arg.name} is required but not always sent`);
    }
  }
  return out;
}

// The command names the page's sources pass to call() as literal texts.
export function namedInSources(dir = SRC) {
  const names = new Set();
  for (const f of fs.readdirSync(dir, { recursive: true })) {
    if (!/\.(jsx?|mjs)$/.test(f)) continue;
    const text = fs.readFileSync(path.join(dir, f), 'utf8');
    for (const m of text.matchAll(/\bcall\(\s*'([a-z_]+)'/g)) names.add(m[1]);
  }
  return names;
}
