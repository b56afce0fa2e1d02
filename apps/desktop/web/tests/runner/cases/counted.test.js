// Three tests pass and one is skipped.
import { describe, it, test } from 'node:test';

test('first', () => {});
test('second', async () => {});
describe('a suite', () => {
  it('third', () => {});
  it('put off', { skip: 'not today' }, () => {});
});
