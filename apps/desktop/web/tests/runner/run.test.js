// The browser test runner's own checks, run on whichever Node.js runs this
// file: each case file of ./cases is run through tests/browser/run.js, which
// must count its tests and fail the run exactly when a file does not load,
// registers no test, leaves a test without a result, fails or (in a strict
// run) skips one.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const runner = path.resolve(here, '../browser/run.js');
const cases = path.join(here, 'cases');

function runCases(only, env = {}) {
  // Run as a plain command: neither a strict run nor a child of this test run.
  const base = { ...process.env };
  delete base.OVRA_BUILD_DIR;
  delete base.NODE_TEST_CONTEXT;
  const r = spawnSync(process.execPath, [runner, '--dir', cases, ...only], {
    env: { ...base, ...env },
    encoding: 'utf8',
  });
  const lines = r.stdout.split('\n').filter((l) => l.startsWith('# ') && /^# ([\w.-]+\.test\.js: |FAULT )/.test(l));
  return { status: r.status, lines };
}

const COUNTED = '# counted.test.js: 3 passed, 0 failed, 1 skipped, 0 never ended';

const table = [
  { file: 'counted', status: 0, lines: [COUNTED] },
  {
    file: 'empty',
    status: 1,
    lines: ['# empty.test.js: 0 passed, 0 failed, 0 skipped, 0 never ended', '# FAULT empty.test.js: no test ran'],
  },
  {
    file: 'broken',
    status: 1,
    lines: ['# broken.test.js: 0 passed, 1 failed, 0 skipped, 0 never ended', '# FAULT broken.test.js: 1 failed'],
  },
  {
    file: 'failing',
    status: 1,
    lines: ['# failing.test.js: 1 passed, 1 failed, 0 skipped, 0 never ended', '# FAULT failing.test.js: 1 failed'],
  },
  {
    file: 'cut',
    status: 1,
    lines: [
      '# cut.test.js: 1 passed, 0 failed, 0 skipped, 2 never ended',
      '# FAULT cut.test.js: never ended: cut short',
      '# FAULT cut.test.js: never ended: after',
    ],
  },
];

for (const c of table) {
  test(`a run of ${c.file}.test.js alone`, () => {
    const r = runCases([c.file]);
    assert.deepEqual(r.lines, c.lines);
    assert.equal(r.status, c.status);
  });
}

test('a run of every case file counts each file apart', () => {
  const r = runCases([]);
  const counts = r.lines.filter((l) => !l.startsWith('# FAULT'));
  const faults = r.lines.filter((l) => l.startsWith('# FAULT'));
  const byName = (a, b) => a.localeCompare(b);
  assert.deepEqual(counts.sort(byName), table.map((c) => c.lines[0]).sort(byName));
  assert.deepEqual(faults.sort(byName), table.flatMap((c) => c.lines.slice(1)).sort(byName));
  assert.equal(r.status, 1);
});

test('a strict run fails on a skipped test', () => {
  const r = runCases(['counted'], { OVRA_BUILD_DIR: path.join(here, 'no-build') });
  assert.ok(r.lines.includes(COUNTED));
  assert.ok(r.lines.includes('# FAULT counted.test.js: skipped put off: not today'), r.lines.join('\n'));
  assert.equal(r.status, 1);
});

test('a filter that matches no file fails the run', () => {
  const r = runCases(['no-such-file']);
  assert.deepEqual(r.lines, ['# FAULT no test file matches']);
  assert.equal(r.status, 1);
});
