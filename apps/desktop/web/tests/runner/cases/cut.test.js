// The process ends in the middle of a test, with success, so that the test
// has no result and the one after it never starts.
import { test } from 'node:test';

test('before', () => {});
test('cut short', async () => {
  await new Promise((resolve) => setTimeout(resolve, 50));
  process.exit(0);
});
test('after', () => {});
