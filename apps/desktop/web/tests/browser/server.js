// Serves the built page the way the desktop program serves its embedded files:
// the same path rules, and the configured security policy on every HTML answer.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

export const SERVER_ORIGIN = 'https://morvex.example';
export const IPC_ORIGIN = 'http://ipc.localhost';

export const POLICY = [
  ["default-src", "'self'"],
  ["script-src", "'self'"],
  ["worker-src", "'self'"],
  ["style-src", "'self' 'unsafe-inline'"],
  ["img-src", "'self' data:"],
  ["media-src", "'self' mediastream: blob:"],
  ["connect-src", `'self' ipc: ${IPC_ORIGIN} ${SERVER_ORIGIN}`],
]
  .map(([d, s]) => `${d} ${s};`)
  .join(' ');

const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };

function lookup(dist, p) {
  const tries = [p, `${p}.html`, `${p}/index.html`, 'index.html'];
  for (const t of tries) {
    const file = path.join(dist, t);
    if (file.startsWith(dist + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile()) return file;
  }
  return null;
}

// Serves `dist`; `policy` false leaves out the header, as a plain web server would.
export function serve(dist, { policy = true } = {}) {
  const root = path.resolve(dist);
  const server = http.createServer((req, res) => {
    let p = req.url.split(/[?#]/)[0];
    if (p.endsWith('/')) p = p.slice(0, -1);
    try {
      p = decodeURIComponent(p);
    } catch {
      p = '';
    }
    p = p === '' ? 'index.html' : p.replace(/^\//, '');
    const file = lookup(root, p);
    if (!file) {
      res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(`asset not found: ${p}`);
      return;
    }
    const headers = { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' };
    if (file.endsWith('.html') && policy) headers['content-security-policy'] = POLICY;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}
