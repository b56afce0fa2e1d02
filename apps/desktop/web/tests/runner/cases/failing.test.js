// One test fails beside one that passes.
import assert from 'node:assert/strict';
import { test } from 'node:test';

test('passes', () => {});
test('fails', () => assert.equal(1, 2));
