// Runs every browser test file in this one process, one after another, so that
// only one chromium runs at a time on Node 18 and 20 alike.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { declarationFile, loadDeclaration, mismatches, namedInSources, recorded } from './declared.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const only = process.argv.slice(2);
const files = fs
  .readdirSync(here)
  .filter((f) => f.endsWith('.test.js'))
  .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
  .sort();
for (const f of files) await import(pathToFileURL(path.join(here, f)).href);

// Registered after every test file, so it runs last: every command the page
// sent during the tests above, and every command its sources name, is one the
// bridge declares, and every key sent is one of that command's arguments, of
// the declared kind.
const declared = declarationFile();
test('the page sends only commands and arguments the bridge declares', {
  skip: declared ? false : 'OVRA_BUILD_DIR does not name a native build',
}, (t) => {
  assert.ok(fs.existsSync(declared), `no bridge declaration at ${declared}: build the native side first`);
  const table = loadDeclaration(declared);
  assert.deepEqual(mismatches(table), []);
  const unknown = [...namedInSources()].filter((name) => !table.has(name));
  assert.deepEqual(unknown, [], 'commands named in the page that the bridge does not declare');
  if (only.length === 0) assert.ok(recorded().size > 0, 'no bridge call was recorded');
  const unseen = [...namedInSources()].filter((name) => !recorded().has(name));
  if (unseen.length > 0) t.diagnostic(`named in the page but not sent in these tests: ${unseen.sort().join(', ')}`);
});
