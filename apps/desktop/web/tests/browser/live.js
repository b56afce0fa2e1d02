// The live backend: the bridge host program over a profile directory, talking
// to the local account server, both from a build of the native side. The
// page's default server stands for the local account server of the run.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const DEFAULT_SERVER = 'https://morvex.example';
const SERVER_ARGS = new Set(['create_account', 'begin_enrollment', 'recover']);

export function liveBuild() {
  const dir = process.env.OVRA_BUILD_DIR;
  if (!dir) return null;
  const host = path.join(dir, 'apps/desktop/native/host/ovra-bridge-host');
  const server = path.join(dir, 'tools/account-server/ovra-account-server');
  return fs.existsSync(host) && fs.existsSync(server) ? { host, server } : null;
}

// Ends `child`, then removes `dir`. Removed while the child still ran, the
// directory could gain a file the child was saving and fail to go.
async function endThenRemove(child, dir) {
  if (child.exitCode === null && child.signalCode === null) {
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await ended;
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

function firstLine(child) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    rl.once('line', (l) => resolve(l.trim()));
    child.once('exit', (code) => reject(new Error(`exited with ${code}`)));
  });
}

export async function accountServer(build) {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'morvex-server-'));
  const child = spawn(build.server, ['--data', data, '--port', '0'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const port = await firstLine(child);
  return {
    url: `http://127.0.0.1:${port}`,
    close() {
      return endThenRemove(child, data);
    },
  };
}

// One profile: answers each call with {ok} or {error}, like the recorded backend.
export class Live {
  constructor(build, serverUrl) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvex-profile-'));
    this.profile = path.join(this.dir, 'profile');
    this.build = build;
    this.serverUrl = serverUrl;
    this.next = 1;
    this.calls = [];
    this.start();
  }
  start() {
    this.child = spawn(this.build.host, ['--profile', this.profile, '--light-keys'], {
      stdio: ['pipe', 'pipe', 'ignore'],
    });
    const pending = new Map();
    this.pending = pending;
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const answer = JSON.parse(line);
      const done = pending.get(answer.id);
      pending.delete(answer.id);
      if (done) done(answer);
    });
    // A host that ends (crashed, killed, or restarted by the test) answers
    // nothing more: its open calls settle with an error instead of leaving
    // the test waiting for ever.
    const child = this.child;
    child.stdin.on('error', () => {}); // a write to a host that has ended; its 'exit' settles the call
    child.once('exit', (code, signal) => {
      child.ended = `bridge host exited (${signal ?? code})`;
      for (const done of pending.values()) done({ error: child.ended });
      pending.clear();
    });
  }
  // Ends the host and starts it again over the same profile, as closing and
  // opening the program does: nothing is loaded until "unlock".
  async restart() {
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.stdin.end();
    this.child.kill('SIGTERM');
    await exited;
    this.start();
  }
  call(cmd, args = {}, at = Date.now()) {
    this.calls.push({ cmd, args, at });
    const sent = SERVER_ARGS.has(cmd) && args.server === DEFAULT_SERVER ? { ...args, server: this.serverUrl } : args;
    const id = this.next++;
    return new Promise((resolve) => {
      if (this.child.ended) {
        resolve({ error: this.child.ended });
        return;
      }
      this.pending.set(id, (a) => {
        const { id: _id, ...rest } = a;
        resolve(rest);
      });
      this.child.stdin.write(`${JSON.stringify({ cmd, args: sent, id })}\n`);
    });
  }
  of(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
  close() {
    this.child.stdin.end();
    return endThenRemove(this.child, this.dir);
  }
}

// A proxy in front of the account server that passes everything through,
// except that while `status` holds a word, the status of an enrollment
// request is answered with that word, as a server reports a request that
// has changed since.
export async function enrollmentProxy(target) {
  const proxy = { status: null };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const headers = { ...req.headers, host: new URL(target).host };
      const out = http.request(`${target}${req.url}`, { method: req.method, headers }, (answer) => {
        const got = [];
        answer.on('data', (c) => got.push(c));
        answer.on('end', () => {
          let text = Buffer.concat(got);
          const polled = req.method === 'GET' && /^\/api\/v1\/enrollments\/[^/?]+\?/.test(req.url);
          if (polled && proxy.status !== null && answer.statusCode === 200) {
            text = Buffer.from(JSON.stringify({ ...JSON.parse(text), status: proxy.status }));
          }
          const h = { ...answer.headers, 'content-length': String(text.length) };
          delete h['transfer-encoding'];
          res.writeHead(answer.statusCode, h);
          res.end(text);
        });
      });
      out.on('error', () => res.destroy());
      out.end(body);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  proxy.url = `http://127.0.0.1:${server.address().port}`;
  proxy.close = () => {
    server.closeAllConnections();
    server.close();
  };
  return proxy;
}

// The bridge host serving the development bridge's HTTP form on a free port.
export async function liveHttp(build, token) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvex-profile-'));
  const child = spawn(build.host, ['--profile', path.join(dir, 'profile'), '--light-keys', '--listen', '127.0.0.1:0', '--token', token], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const port = await firstLine(child);
  return {
    url: `http://127.0.0.1:${port}`,
    close() {
      return endThenRemove(child, dir);
    },
  };
}

const NOT_YET = 'This is not available in this version yet.';

// The local account server of a describe block, started before its tests.
export function liveServer({ before, after }) {
  const box = {};
  before(async () => {
    box.server = await accountServer(liveBuild());
  });
  after(() => box.server && box.server.close());
  return box;
}

// Skips test `t` unless the bridge runs every command named.
export async function needs(t, backend, ...cmds) {
  for (const cmd of cmds) {
    const r = await backend.call(cmd, {});
    if (r.error && (r.error === NOT_YET || r.error.startsWith('unknown command'))) {
      t.skip(`the bridge has no "${cmd}" yet`);
      return false;
    }
  }
  return true;
}
