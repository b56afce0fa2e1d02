// Drives the shell from inside its page: every check records what the page
// saw, shows it, and reports it through the bridge command "fixture_report",
// which the window tests' bridge prints.
const shell = window.__MORVEX_INTERNALS__;
const results = {};
const violations = [];

document.addEventListener('securitypolicyviolation', (e) => {
  violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, policy: e.originalPolicy });
});

function show(name, value) {
  results[name] = value;
  const row = document.createElement('tr');
  const a = document.createElement('td');
  const b = document.createElement('td');
  a.textContent = name;
  b.textContent = JSON.stringify(value);
  b.className = value && value.pass === false ? 'bad' : 'ok';
  row.append(a, b);
  document.querySelector('#checks tbody').append(row);
}

async function outcome(promise) {
  try {
    return { ok: await promise };
  } catch (e) {
    return { error: typeof e === 'string' ? e : String(e) };
  }
}

const call = (cmd, args) => shell.invoke(cmd, args);
const report = (stage) =>
  call('ovra', { cmd: 'fixture_report', args: { stage, results, violations, href: location.href } }).catch(() => {});

async function run() {
  show('internals', typeof shell === 'object' && typeof shell.invoke === 'function');
  const dropped = shell.channel(async (e) => {
    show('dropped', e.payload.paths);
    await report('dropped');
    // Native boxes show page text as plain text: no markup, no format.
    show('confirm', await confirm('<b>not bold</b> 100% %s %n'));
    await report('confirm');
    const title = 'Save <i>as</i>';
    show('save', await outcome(call('plugin:dialog|save', { options: { title, defaultPath: '/etc/../x/report.pdf' } })));
    await report('save');
    // The engine's own prompts and confirmations come in the program's boxes.
    show('prompt', prompt('Folder (optional)', ''));
    await report('prompt');
    show('prompt_preset', prompt('Folder (optional)', 'inbox'));
    await report('prompt_preset');
    show('prompt_closed', prompt('Folder (optional)', 'inbox'));
    await report('prompt_closed');
    // The shell's confirm stands in for the top frame's only.
    const frame = document.createElement('iframe');
    document.body.append(frame);
    show('frame_confirm', frame.contentWindow.confirm('Remove <b>it</b>?'));
    frame.remove();
    await report('frame_confirm');
  });
  show('listen', await outcome(call('plugin:event|listen', { event: 'drag-drop', handler: dropped })));
  show('status', await outcome(call('ovra', { cmd: 'status', args: {} })));
  show('window_close', await outcome(call('plugin:window|close', {})));
  show('image_from_path', await outcome(call('plugin:image|from_path', { path: '/etc/passwd' })));
  show('Ovra', await outcome(call('Ovra', { cmd: 'status', args: {} })));
  show('unknown', await outcome(call('ovra', { cmd: 'xyz', args: {} })));
  show('ovra_no_cmd', await outcome(call('ovra', { args: {} })));
  show('protect_on', await outcome(call('screen_protect', { on: true })));
  show('protect_off', await outcome(call('screen_protect', { on: false })));
  show('protect_bad', await outcome(call('screen_protect', {})));

  let frozen = false;
  try {
    Object.prototype.polluted = 1;
  } catch (e) {
    frozen = e instanceof TypeError;
  }
  show('prototype_frozen', frozen && !('polluted' in {}));

  const order = [];
  const slow = call('ovra', { cmd: 'sync', args: {} }).then(
    (v) => order.push(['sync', { ok: v }]),
    (e) => order.push(['sync', { error: e }]),
  );
  const fast = call('ovra', { cmd: 'xyz', args: {} }).then(
    (v) => order.push(['xyz', { ok: v }]),
    (e) => order.push(['xyz', { error: e }]),
  );
  await Promise.all([slow, fast]);
  show('answer_order', order);

  show('blocked_fetch', await outcome(fetch('http://127.0.0.1:1430/rpc/status').then((r) => r.status)));
  await report('checks');

  // Try to leave the app: the window must stay on its own page.
  window.open('https://example.com/', '_blank');
  location.href = 'https://example.com/';
  setTimeout(() => {
    show('still_here', location.href);
    report('after_navigation');
  }, 1500);
}

run();
