// Native message boxes stand in for the webview's alert and confirm.
// confirm answers asynchronously: a promise of true for OK.
(() => {
  const invoke = window.__MORVEX_INTERNALS__.invoke;
  window.alert = (message) => {
    invoke('plugin:dialog|message', { message: String(message) }).catch(() => {});
  };
  window.confirm = (message) =>
    invoke('plugin:dialog|message', { message: String(message), buttons: 'OkCancel' }).then(
      (answer) => answer === 'Ok',
      () => false,
    );
})();
