// What the page sends to the bridge, held against the bridge's own
// declaration of its commands (commands.json, written by the native build).
// Every bridge call the page makes during the browser tests is recorded here;
// run.js checks them all once every test file has run.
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
    if (c.ignores_arguments) continue;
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
