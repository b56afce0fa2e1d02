// The page's copy of the desktop program's script interface.
//
// The program registers one script message handler with reply, named "morvex",
// on every page it hosts. A call is `postMessage({cmd, args})`; the returned
// promise settles exactly once, with the command's JSON value, or is rejected
// with the command's error text (as an Error whose message is the text, or the
// text itself). Application commands are "ovra" ({cmd, args}) and
// "screen_protect" ({on}); the program's own commands are named
// "plugin:{plugin}|{command}".
//
// Callbacks from the program (events, progress channels) go to a function the
// page puts on its window under "_" followed by a random 32-bit number; the
// page passes that number and the program calls `window["_" + id](payload)`.

function handler() {
  try {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.morvex;
    return h && typeof h.postMessage === 'function' ? h : null;
  } catch {
    return null;
  }
}

export const insideShell = handler() !== null;

export function invoke(cmd, args = {}) {
  const h = handler();
  if (!h) return Promise.reject(new Error('not inside the desktop program'));
  return h.postMessage({ cmd, args });
}

export function callback(fn, once = false) {
  const words = new Uint32Array(1);
  crypto.getRandomValues(words);
  const id = words[0];
  const key = `_${id}`;
  Object.defineProperty(window, key, {
    value: (payload) => {
      if (once) delete window[key];
      return fn(payload);
    },
    writable: false,
    configurable: true,
  });
  return id;
}

export function dropCallback(id) {
  delete window[`_${id}`];
}

// The text of a failure: its message, else its whole text.
export function failureText(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string' && e.message) return e.message;
  return String(e);
}
