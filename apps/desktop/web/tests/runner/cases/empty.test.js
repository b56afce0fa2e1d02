// Loads, but registers no test.
import 'node:test';
