// The page's side of the desktop program's script interface.
//
// The program places its internal entry point on every page it hosts, as
// `window.__MORVEX_INTERNALS__`: `invoke(cmd, args)` answers a promise that
// settles once, with the command's JSON value or a rejection carrying the
// error text; `channel(fn)` makes a channel object that is passed as a command
// argument (updater progress, drop events) and whose messages the program
// delivers to `fn`; `release(channel)` forgets it. Application commands are
// "ovra" ({cmd, args}) and "screen_protect" ({on}); the program's own
// commands are named "plugin:{plugin}|{command}".

function internals() {
  try {
    const i = window.__MORVEX_INTERNALS__;
    return i && typeof i.invoke === 'function' ? i : null;
  } catch {
    return null;
  }
}

export const insideShell = internals() !== null;

export function invoke(cmd, args = {}) {
  const i = internals();
  if (!i) return Promise.reject(new Error('not inside the desktop program'));
  return i.invoke(cmd, args);
}

export function channel(fn) {
  return internals().channel(fn);
}

export function release(ch) {
  const i = internals();
  if (i) i.release(ch);
}

// The text of a failure: its message, else its whole text.
export function failureText(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string' && e.message) return e.message;
  return String(e);
}
