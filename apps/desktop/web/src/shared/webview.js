// File drag-and-drop events of the page's own webview.
import { invoke, callback, dropCallback } from './shell.js';

const EVENTS = ['drag-enter', 'drag-over', 'drag-drop', 'drag-leave'];

async function listen(event, fn) {
  const handler = callback(fn);
  try {
    const eventId = await invoke('plugin:event|listen', {
      event,
      target: { kind: 'Webview', label: 'main' },
      handler,
    });
    return () => {
      dropCallback(handler);
      invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
    };
  } catch (e) {
    dropCallback(handler);
    throw e;
  }
}

// Calls onDrop with the dropped absolute paths; answers a function that ends
// all four subscriptions.
export async function listenDrops(onDrop) {
  const ends = [];
  for (const event of EVENTS) {
    const fn =
      event === 'drag-drop'
        ? (payload) => {
            const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
            onDrop(paths.filter((p) => typeof p === 'string'));
          }
        : () => {};
    try {
      ends.push(await listen(event, fn));
    } catch {
      // An event the program cannot deliver is simply not heard.
    }
  }
  return () => ends.forEach((end) => end());
}
