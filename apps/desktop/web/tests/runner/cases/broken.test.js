// Does not load.
import { test } from 'node:test';

throw new Error('this file does not load');
test('never registered', () => {});
