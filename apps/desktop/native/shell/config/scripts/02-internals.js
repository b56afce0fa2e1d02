// The shell's invoke entry point. Every command goes to the program through
// one of its three message handlers and is answered once, with
// {"ok": value} or {"error": text}; the promise resolves with the value or
// rejects with the text itself.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const own = Object.prototype.hasOwnProperty;
  const channels = new Map();
  let nextChannel = 1;
  const reason = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));
  const settle = (answer) =>
    answer && own.call(answer, 'error') ? Promise.reject(answer.error) : answer && answer.ok;
  const invoke = (cmd, args) => {
    if (args === undefined) args = {};
    if (!handlers) return Promise.reject('the shell is not available');
    let sent;
    try {
      if (cmd === 'ovra') sent = handlers.ovra.postMessage(args);
      else if (cmd === 'screen_protect') sent = handlers.screen_protect.postMessage(args);
      else sent = handlers.invoke.postMessage({ cmd: String(cmd), args });
    } catch (e) {
      return Promise.reject(reason(e));
    }
    return sent.then(settle, (e) => Promise.reject(reason(e)));
  };
  // A channel carries events from the shell to a handler (update progress,
  // file drops). Pass the returned object as a command argument.
  const channel = (onMessage) => {
    const id = nextChannel++;
    channels.set(id, onMessage);
    return Object.freeze({ __channel: id });
  };
  const release = (ch) => {
    if (ch && typeof ch.__channel === 'number') channels.delete(ch.__channel);
  };
  const deliver = (id, json) => {
    const handler = channels.get(id);
    if (handler) handler(JSON.parse(json));
  };
  Object.defineProperty(window, '__MORVEX_INTERNALS__', {
    value: Object.freeze({ invoke, channel, release, deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
