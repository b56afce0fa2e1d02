import { describe, expect, it } from 'vitest';
import { mergePlain, mismatches, namedInSources, toPlain } from '../browser/declared.js';

// A small declaration in the bridge's exported form.
const arg = (name, kind, required = false) => ({ name, kind, required, default: null, guards: false });
const TABLE = new Map(
  [
    { name: 'status', arguments: [] },
    {
      name: 'send',
      arguments: [arg('to', 'texts'), arg('text', 'text'), arg('no_forward', 'flag'), arg('expire_in', 'int'), arg('index', 'uint')],
    },
    { name: 'messages', arguments: [arg('conv', 'text', true)] },
  ].map((c) => [c.name, c]),
);

// Calls as the recorder keeps them: per command, the kinds seen per key and
// the keys of each call.
const calls = (entries) =>
  new Map(
    Object.entries(entries).map(([cmd, list]) => {
      const keys = new Map();
      for (const args of list) for (const [k, kind] of Object.entries(args)) keys.set(k, new Set([...(keys.get(k) || []), kind]));
      return [cmd, { keys, calls: list.map((args) => new Set(Object.keys(args))) }];
    }),
  );

describe('what the page sends, against the declaration', () => {
  it('accepts declared keys of their kinds and null for optional ones', () => {
    const sent = calls({
      send: [{ to: 'texts', text: 'string', no_forward: 'boolean', expire_in: 'negative', index: 'whole' }, { text: 'null' }],
      messages: [{ conv: 'string' }],
      status: [{}],
    });
    expect(mismatches(TABLE, sent)).toEqual([]);
  });

  it.each([
    [{ send: [{ noforward: 'boolean' }] }, 'send: noforward is not one of its arguments'],
    [{ send: [{ no_forward: 'string' }] }, 'send: no_forward sent as string, declared flag'],
    [{ send: [{ index: 'negative' }] }, 'send: index sent as negative, declared uint'],
    [{ send: [{ to: 'list' }] }, 'send: to sent as list, declared texts'],
    [{ messages: [{ conv: 'string' }, {}] }, 'messages: conv is required but not always sent'],
    [{ messages: [{ conv: 'null' }] }, 'messages: conv sent as null, declared text'],
    [{ sned: [{}] }, 'sned: no such command'],
    [{ status: [{ whatever: 'whole' }] }, 'status: whatever is not one of its arguments'],
  ])('refuses %j', (entries, line) => {
    expect(mismatches(TABLE, calls(entries))).toEqual([line]);
  });

  it('finds the command names in the page sources', () => {
    const names = namedInSources();
    for (const name of ['send', 'unlock', 'status', 'vault_update']) expect(names.has(name)).toBe(true);
  });

  it('keeps what each test process recorded when the calls of several are gathered', () => {
    // Each browser test file records in a process of its own and leaves its
    // calls as JSON; the gathered calls must be judged as if recorded in one.
    const first = calls({ send: [{ to: 'texts', noforward: 'boolean' }], messages: [{ conv: 'string' }] });
    const second = calls({ send: [{ text: 'string' }], messages: [{}] });
    const all = new Map();
    for (const one of [first, second]) mergePlain(all, JSON.parse(JSON.stringify(toPlain(one))));
    expect(mismatches(TABLE, all)).toEqual(['send: noforward is not one of its arguments', 'messages: conv is required but not always sent']);
  });
});
