// Runs every browser test file, one after another, each in a process of its
// own, so that only one chromium runs at a time and a file that ends its
// process early takes no other file with it. The run fails when a file does
// not load, registers no test, or leaves a registered test without a result:
// the test reporter alone lets each of these pass.
//
// With OVRA_BUILD_DIR given (the whole suite), a skipped test or suite fails
// the run as well; without it the live files skip and the run lists them.
import { run } from 'node:test';
import { tap } from 'node:test/reporters';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { declarationFile, gathered, loadDeclaration, mismatches, namedInSources } from './declared.js';

const here = path.dirname(fileURLToPath(import.meta.url));
// Arguments: parts of file names to run (all when none), and `--dir DIR` to
// run the test files of another directory (the runner's own tests do).
const argv = process.argv.slice(2);
const dirAt = argv.indexOf('--dir');
const dir = dirAt >= 0 ? path.resolve(argv[dirAt + 1] ?? '.') : here;
const only = argv.filter((_, i) => dirAt < 0 || (i !== dirAt && i !== dirAt + 1));
const files = fs
  .readdirSync(dir)
  .filter((f) => f.endsWith('.test.js'))
  .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
  .sort()
  .map((f) => path.join(dir, f));
const strict = Boolean(process.env.OVRA_BUILD_DIR);

const key = (d) => `${d.nesting} ${d.name}`;
const count = (map, k, by) => {
  const n = (map.get(k) || 0) + by;
  if (n === 0) map.delete(k);
  else map.set(k, n);
};

// The test processes leave the bridge calls they recorded here.
const callsDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovra-bridge-calls-'));
process.env.OVRA_BRIDGE_CALLS = callsDir;

// Runs one file and counts, for it alone, the tests that passed and failed
// (suites apart), what was skipped, and the tests registered that have not
// ended. Each file gets a run of its own, so that every event of the run is
// this file's: the runners of Node 18 and 20 name an event's file in
// different forms (a URL or a path), and Node 18 leaves some events unnamed.
async function runFile(file) {
  const t = { passed: 0, failed: 0, skipped: [], open: new Map() };
  // The file's own entry (named by its path) stands for the file as a whole:
  // it fails when the file does not load or its process ends badly.
  const url = pathToFileURL(file).href;
  const isFile = (d) => d.nesting === 0 && (d.name === file || d.name === url);
  const stream = run({ files: [file], concurrency: 1 });
  stream.on('test:enqueue', (d) => {
    if (!isFile(d)) count(t.open, key(d), 1);
  });
  stream.on('test:pass', (d) => {
    if (isFile(d)) return;
    count(t.open, key(d), -1);
    if (d.skip !== undefined && d.skip !== false) t.skipped.push(`${d.name}: ${d.skip}`);
    else if (d.details?.type !== 'suite' && !d.todo) t.passed++;
  });
  stream.on('test:fail', (d) => {
    if (!isFile(d)) count(t.open, key(d), -1);
    if (!d.todo) t.failed++;
  });
  const report = stream.compose(tap);
  report.pipe(process.stdout, { end: false });
  await once(report, 'end');
  return t;
}

const tally = new Map();
for (const file of files) tally.set(file, await runFile(file));

const faults = files.length === 0 ? ['no test file matches'] : [];
for (const [file, t] of tally) {
  const name = path.basename(file);
  console.log(`# ${name}: ${t.passed} passed, ${t.failed} failed, ${t.skipped.length} skipped, ${t.open.size} never ended`);
  if (t.failed === 0 && t.passed === 0 && t.skipped.length === 0) faults.push(`${name}: no test ran`);
  for (const k of t.open.keys()) faults.push(`${name}: never ended: ${k.slice(k.indexOf(' ') + 1)}`);
  for (const s of t.skipped) {
    if (strict) faults.push(`${name}: skipped ${s}`);
    else console.log(`# skipped ${name}: ${s}`);
  }
  if (t.failed > 0) faults.push(`${name}: ${t.failed} failed`);
}
faults.push(...declarationFaults());
fs.rmSync(callsDir, { recursive: true, force: true });
for (const f of faults) console.log(`# FAULT ${f}`);
if (faults.length > 0) process.exitCode = 1;

// Every command the page sent during the tests, and every command its sources
// name, is one the bridge declares, and every key sent is one of that
// command's arguments, of the declared kind.
function declarationFaults() {
  const declared = declarationFile();
  if (!declared) {
    console.log('# skipped the declaration check: OVRA_BUILD_DIR does not name a native build');
    return [];
  }
  if (!fs.existsSync(declared)) return [`no bridge declaration at ${declared}: build the native side first`];
  const table = loadDeclaration(declared);
  const sent = gathered(callsDir);
  const out = mismatches(table, sent).map((m) => `declaration: ${m}`);
  const named = namedInSources();
  for (const name of named) if (!table.has(name)) out.push(`declaration: ${name} is named in the page but not declared`);
  if (only.length === 0 && sent.size === 0) out.push('declaration: no bridge call was recorded');
  const unseen = [...named].filter((name) => !sent.has(name));
  if (unseen.length > 0) console.log(`# named in the page but not sent in these tests: ${unseen.sort().join(', ')}`);
  return out;
}
