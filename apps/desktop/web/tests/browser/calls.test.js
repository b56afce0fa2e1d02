// Calls between two pages of one chromium with fake camera and microphone,
// over a test broker that stands in for the two cores' call commands.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { browserSuite, clean, open, signedIn } from './setup.js';
import { Recorded, ok, err } from './program.js';
import { Live, liveBuild, liveServer, needs } from './live.js';
import { createAccount } from './flows.js';

const build = liveBuild();

const MEDIA = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'];
const key = () => crypto.randomBytes(32).toString('base64url');

// Keeps the pages' RTCPeerConnections reachable for the test's statistics.
const WATCH_PC = `
  (() => {
    const Base = window.RTCPeerConnection;
    if (!Base) return;
    const all = [];
    Object.defineProperty(window, '__pcs', { value: all });
    window.RTCPeerConnection = class extends Base {
      constructor(cfg) { super(cfg); all.push(this); }
    };
  })();
`;
// Keeps the page's captured streams and workers reachable, and can hold a
// capture until the test lets it finish (the stream is live meanwhile).
const WATCH_MEDIA = `
  (() => {
    const md = navigator.mediaDevices;
    const real = md.getUserMedia.bind(md);
    const streams = [];
    let gate = null;
    let open = () => {};
    Object.defineProperty(window, '__media', {
      value: {
        streams,
        hold() { gate = new Promise((r) => (open = r)); },
        go() { open(); },
      },
    });
    md.getUserMedia = async (c) => {
      const s = await real(c);
      streams.push(s);
      if (gate) await gate;
      return s;
    };
    const Base = window.Worker;
    const workers = [];
    Object.defineProperty(window, '__workers', { value: workers });
    window.Worker = class extends Base {
      constructor(...a) { super(...a); this.ended = false; workers.push(this); }
      terminate() { this.ended = true; super.terminate(); }
    };
  })();
`;
// What a page made for calls and what of it still runs.
const running = (page) =>
  page.evaluate(() => ({
    made: [window.__media.streams.length, window.__pcs.length, window.__workers.length],
    live: [
      window.__media.streams.flatMap((s) => s.getTracks()).filter((t) => t.readyState !== 'ended').length,
      window.__pcs.filter((pc) => pc.signalingState !== 'closed').length,
      window.__workers.filter((w) => !w.ended).length,
    ],
  }));
async function waitUntil(page, cond) {
  for (let i = 0; i < 200 && !cond(); i++) await page.waitForTimeout(50);
  assert.ok(cond(), 'the awaited state never came');
}
// A recorded answer held until the test lets it go.
function held(answer) {
  let go;
  const gate = new Promise((r) => (go = r));
  return { fn: () => gate.then(() => answer), go: () => go() };
}

// A webview without either frame facility.
const NO_TRANSFORMS = `
  delete window.RTCRtpScriptTransform;
  if (window.RTCRtpSender) delete window.RTCRtpSender.prototype.createEncodedStreams;
`;

// The calls of two cores: what one side starts rings on the other. `wrong`
// hands the callee keys that do not match the caller's.
class Broker {
  constructor({ wrong = false } = {}) {
    this.calls = new Map();
    this.wrong = wrong;
  }
  side(name, other, over = {}) {
    const b = this;
    const record = (c) => ({
      id: c.id, peer: other, peer_name: c.names[name], peer_state: 'verified', outgoing: c.caller === name, video: c.video,
      status: c.status, level: c.level, offer_sdp: c.caller === name ? null : c.offer, answer_sdp: c.caller === name ? c.answer : null, started: 1,
    });
    const keysFor = (c) => {
      const [a, z] = c.keys;
      if (c.caller === name) return { send_key: a, recv_key: z, sas: '042 917' };
      return b.wrong ? { send_key: key(), recv_key: key(), sas: '042 917' } : { send_key: z, recv_key: a, sas: '042 917' };
    };
    return new Recorded(
      signedIn({
        ice_servers: ok({ ice_servers: [] }),
        calls: () => ok([...b.calls.values()].map(record)),
        call_start: (a) => {
          const id = crypto.randomUUID();
          b.calls.set(id, { id, caller: name, names: { [name]: 'bob', [other]: 'alice' }, video: a.video === true, level: a.level, offer: a.sdp, answer: null, status: 'ringing', keys: [key(), key()] });
          return ok({ call_id: id });
        },
        call_answer: (a) => {
          const c = b.calls.get(a.id);
          if (!c) return err('not found: call');
          c.answer = a.sdp;
          c.status = 'active';
          return ok(keysFor(c));
        },
        call_keys: (a) => {
          const c = b.calls.get(a.id);
          return c ? ok(c.answer ? keysFor(c) : null) : err('not found: call');
        },
        call_end: (a) => (b.calls.delete(a.id) ? ok({}) : err('not found: call')),
        ...over,
      }),
    );
  }
}

async function openSide(env, backend, query = '') {
  const p = await open(env, {}, { backend, url: query, route: (page) => page.addInitScript(WATCH_PC) });
  await p.page.getByRole('heading', { name: /^Good / }).waitFor();
  return p;
}

async function placeCall(a, video = true) {
  await a.page.getByRole('button', { name: 'Messages' }).click();
  await a.page.locator('.conv', { hasText: 'bob' }).first().click();
  await a.page.getByRole('button', { name: video ? 'Video call' : 'Voice call' }).click();
}

// Decoded video frames and received audio energy of a page's connections.
async function received(page) {
  return page.evaluate(async () => {
    let frames = 0;
    let energy = 0;
    for (const pc of window.__pcs || []) {
      const stats = await pc.getStats();
      stats.forEach((s) => {
        if (s.type !== 'inbound-rtp') return;
        if (s.kind === 'video') frames += s.framesDecoded || 0;
        if (s.kind === 'audio') energy += s.totalAudioEnergy || 0;
      });
    }
    return { frames, energy };
  });
}

async function settle(page, want) {
  let r = { frames: 0, energy: 0 };
  for (let i = 0; i < 40; i++) {
    r = await received(page);
    if (want(r)) break;
    await page.waitForTimeout(250);
  }
  return r;
}

async function connect(env, broker, [qa, qb]) {
  const a = await openSide(env, broker.side('a', 'b'), qa);
  const b = await openSide(env, broker.side('b', 'a'), qb);
  await placeCall(a);
  await a.page.getByText('Ringing…').waitFor({ timeout: 15000 });
  const card = b.page.getByRole('alertdialog', { name: 'Incoming call' });
  await card.waitFor({ timeout: 10000 });
  return { a, b, card };
}

describe('calls', () => {
  const env = browserSuite({ before, after }, MEDIA);

  for (const [mode, queries] of [
    ['streams', ['', '']],
    ['script', ['?e2ee=script', '?e2ee=script']],
    ['mixed', ['', '?e2ee=script']],
  ]) {
    it(`connects with the same code on both sides and decodes frames (${mode})`, async () => {
      const { a, b, card } = await connect(env, new Broker(), queries);
      try {
        assert.match(await card.innerText(), /alice\s+Incoming video call · \s*Strong/);
        await card.getByRole('button', { name: 'Accept' }).click();
        for (const p of [a, b]) await p.page.locator('.call-sas').waitFor({ timeout: 15000 });
        assert.equal(await a.page.locator('.call-sas b').innerText(), '042 917');
        assert.equal(await b.page.locator('.call-sas b').innerText(), '042 917');
        // Audio must reach both sides in every mode. Video is required in
        // streams mode only: Debian's chromium offers script transformers no
        // generateKeyFrame, so a video key frame lost while the other side
        // still waits for its keys may not be sent again.
        const video = mode === 'streams';
        for (const p of [a, b]) {
          const r = await settle(p.page, (x) => x.energy > 0 && (!video || x.frames > 5));
          assert.ok(r.energy > 0 && (!video || r.frames > 5), `${mode}: decoded ${JSON.stringify(r)}`);
        }
        if (mode === 'mixed') {
          await a.shot('call-active');
          await b.shot('call-active-script');
        }
        await b.page.getByRole('button', { name: 'Hang up' }).click();
        await b.page.getByRole('dialog', { name: 'Call' }).waitFor({ state: 'detached' });
        await a.page.getByRole('status').filter({ hasText: 'Call ended.' }).waitFor({ timeout: 10000 });
        await a.page.getByRole('dialog', { name: 'Call' }).waitFor({ state: 'detached' });
        await clean(a);
        await clean(b);
      } finally {
        await a.close();
        await b.close();
      }
    });
  }

  it('decodes nothing under wrong keys', async () => {
    const { a, b, card } = await connect(env, new Broker({ wrong: true }), ['', '']);
    try {
      await card.getByRole('button', { name: 'Accept' }).click();
      await b.page.locator('.call-sas').waitFor({ timeout: 15000 });
      await a.page.locator('.call-sas').waitFor({ timeout: 15000 });
      await a.page.waitForTimeout(4000);
      for (const p of [a, b]) assert.deepEqual(await received(p.page), { frames: 0, energy: 0 });
      await clean(a);
      await clean(b);
    } finally {
      await a.close();
      await b.close();
    }
  });

  it('tells the caller "No answer." when the call is declined', async () => {
    const { a, b, card } = await connect(env, new Broker(), ['', '']);
    try {
      await b.shot('call-incoming');
      await card.getByRole('button', { name: 'Decline' }).click();
      await card.waitFor({ state: 'detached' });
      await a.page.getByRole('status').filter({ hasText: 'No answer.' }).waitFor({ timeout: 10000 });
      assert.equal(await a.page.getByRole('dialog', { name: 'Call' }).count(), 0);
      assert.equal(await a.page.evaluate(() => window.__pcs.map((pc) => pc.connectionState).join()), 'closed');
      await clean(a);
      await clean(b);
    } finally {
      await a.close();
      await b.close();
    }
  });

  // Hanging up while the call is set up: a step that finishes afterwards
  // (the ICE server list, or the capture) must not leave capture, peer
  // connection or worker running.
  for (const [side, step] of [
    ['outgoing', 'ice_servers'],
    ['outgoing', 'capture'],
    ['incoming', 'ice_servers'],
    ['incoming', 'capture'],
  ]) {
    it(`releases what the ${side} call makes after a hang-up during ${step === 'capture' ? 'the capture' : 'its ICE servers'}`, async () => {
      const broker = new Broker();
      const ice = held(ok({ ice_servers: [] }));
      const back = broker.side('b', 'a', step === 'ice_servers' ? { ice_servers: ice.fn } : {});
      const route = (page) => page.addInitScript(WATCH_PC + WATCH_MEDIA);
      const me = await open(env, {}, { backend: back, url: '?e2ee=script', route });
      const other = side === 'incoming' ? await openSide(env, broker.side('a', 'b')) : null;
      const { page } = me;
      try {
        await page.getByRole('heading', { name: /^Good / }).waitFor();
        if (step === 'capture') await page.evaluate(() => window.__media.hold());
        if (side === 'outgoing') {
          await placeCall(me);
        } else {
          await placeCall(other);
          await other.page.getByText('Ringing…').waitFor({ timeout: 15000 });
          const card = page.getByRole('alertdialog', { name: 'Incoming call' });
          await card.waitFor({ timeout: 10000 });
          await card.getByRole('button', { name: 'Accept' }).click();
        }
        await page.getByText('Connecting…').waitFor();
        if (step === 'capture') await page.waitForFunction(() => window.__media.streams.length === 1);
        else await waitUntil(page, () => back.of('ice_servers').length === 1);
        await page.getByRole('button', { name: 'Hang up' }).click();
        await page.getByRole('dialog', { name: 'Call' }).waitFor({ state: 'detached' });
        if (step === 'capture') await page.evaluate(() => window.__media.go());
        else ice.go();
        // Two polls later the steps under way have long run their course.
        const polls = back.of('calls').length;
        await waitUntil(page, () => back.of('calls').length >= polls + 2);
        const r = await running(page);
        assert.deepEqual(r.live, [0, 0, 0], `still running of ${r.made}: ${r.live}`);
        if (step === 'capture') assert.deepEqual(r.made, [1, 1, 1]);
        assert.equal(back.of('call_start').length, 0, 'no call started at the core');
        assert.equal(back.of('call_answer').length, 0, 'no call answered at the core');
        assert.equal(await page.locator('.toast.err').count(), 0, 'no error after a hang-up');
        if (side === 'incoming') assert.equal(back.of('call_end').length, 1);
        await clean(me);
      } finally {
        await me.close();
        if (other) await other.close();
      }
    });
  }

  it('without frame transforms disables the call buttons and declines an incoming call with its notice', async () => {
    const broker = new Broker();
    const a = await openSide(env, broker.side('a', 'b'));
    const bare = broker.side('b', 'a');
    const b = await open(env, {}, { backend: bare, route: (page) => page.addInitScript(NO_TRANSFORMS) });
    try {
      await b.page.getByRole('heading', { name: /^Good / }).waitFor();
      await placeCall(a, false);
      const card = b.page.getByRole('alertdialog', { name: 'Incoming call' });
      await card.waitFor({ timeout: 10000 });
      await card.getByRole('button', { name: 'Accept' }).click();
      await b.page.getByRole('status').filter({ hasText: "Calls need frame encryption this device can't provide; the call was declined." }).waitFor();
      assert.equal(bare.of('call_end').length, 1);
      await a.page.getByRole('status').filter({ hasText: 'No answer.' }).waitFor({ timeout: 10000 });
      await b.page.getByRole('button', { name: 'Messages' }).click();
      await b.page.locator('.conv', { hasText: 'bob' }).first().click();
      for (const name of ['Voice call', 'Video call']) {
        const button = b.page.getByRole('button', { name });
        assert.equal(await button.isDisabled(), true);
        assert.equal(await button.getAttribute('title'), "Calls need frame encryption this device can't provide");
      }
      await clean(a);
      await clean(b);
    } finally {
      await a.close();
      await b.close();
    }
  });
});

describe('calls through the live backend', { skip: build ? false : 'the bridge host and the account server are not built' }, () => {
  const env = browserSuite({ before, after }, MEDIA);
  const live = liveServer({ before, after });

  it('rings, shows the same code on both sides, decodes frames and ends; a declined call gets no answer', async (t) => {
    const alice = new Live(build, live.server.url);
    const bob = new Live(build, live.server.url);
    const a = await open(env, {}, { backend: alice, route: (page) => page.addInitScript(WATCH_PC) });
    const b = await open(env, {}, { backend: bob, route: (page) => page.addInitScript(WATCH_PC) });
    try {
      await createAccount(a, 'callie');
      await createAccount(b, 'dario');
      if (!(await needs(t, alice, 'call_start', 'start_direct'))) return;
      assert.ok((await alice.call('add_contact', { username: 'dario' })).ok);
      assert.ok((await bob.call('add_contact', { username: 'callie' })).ok);
      await a.page.getByRole('button', { name: 'People', exact: true }).click();
      await a.page.locator('.item', { hasText: 'dario' }).getByRole('button', { name: 'Message' }).click();
      await a.page.locator('.chat-head', { hasText: 'dario' }).waitFor({ timeout: 30000 });
      await a.page.getByRole('button', { name: 'Video call' }).click();
      const card = b.page.getByRole('alertdialog', { name: 'Incoming call' });
      await card.waitFor({ timeout: 60000 });
      await card.getByRole('button', { name: 'Accept' }).click();
      for (const p of [a, b]) await p.page.locator('.call-sas').waitFor({ timeout: 60000 });
      const codes = [await a.page.locator('.call-sas b').innerText(), await b.page.locator('.call-sas b').innerText()];
      assert.match(codes[0], /^\d{3} \d{3}$/);
      assert.equal(codes[1], codes[0]);
      for (const p of [a, b]) {
        const r = await settle(p.page, (x) => x.energy > 0 && x.frames > 5);
        assert.ok(r.energy > 0 && r.frames > 5, `decoded ${JSON.stringify(r)}`);
      }
      await b.shot('live-call-active');
      await a.page.getByRole('button', { name: 'Hang up' }).click();
      await b.page.getByRole('status').filter({ hasText: 'Call ended.' }).waitFor({ timeout: 30000 });
      // A second call, declined.
      await a.page.getByRole('button', { name: 'Voice call' }).click();
      await card.waitFor({ timeout: 60000 });
      await card.getByRole('button', { name: 'Decline' }).click();
      await a.page.getByRole('status').filter({ hasText: 'No answer.' }).waitFor({ timeout: 30000 });
      await clean(a);
      await clean(b);
    } finally {
      await a.close();
      await b.close();
      await alice.close();
      await bob.close();
    }
  });
});
