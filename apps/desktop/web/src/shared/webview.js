// File drag-and-drop events of the page's own webview.
import { invoke, channel, release } from './shell.js';

const EVENTS = ['drag-enter', 'drag-over', 'drag-drop', 'drag-leave'];

async function listen(event, fn) {
  const handler = channel(fn);
  try {
    const eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Webview', label: 'main' }, handler });
    return () => {
      release(handler);
      invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
    };
  } catch (e) {
    release(handler);
    throw e;
  }
}

const dropped = (msg) => {
  const paths = msg && msg.payload && msg.payload.paths;
  return Array.isArray(paths) ? paths.filter((p) => typeof p === 'string') : [];
};

// Calls onDrop with the dropped absolute paths; answers a function that ends
// all four subscriptions.
export async function listenDrops(onDrop) {
  const ends = [];
  for (const event of EVENTS) {
    const fn = event === 'drag-drop' ? (msg) => onDrop(dropped(msg)) : () => {};
    try {
      ends.push(await listen(event, fn));
    } catch {
      // An event the program cannot deliver is simply not heard.
    }
  }
  return () => ends.forEach((end) => end());
}
