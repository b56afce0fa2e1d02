// The bridge client: one command name and argument object in, the command's
// JSON result or its error sentence out.
import { insideShell, invoke } from './shell.js';
import { devToken } from './modes.js';

export const NO_BRIDGE =
  'The web version cannot hold private keys yet. Use the Morvex desktop or mobile app.';
const DEV_ORIGIN = 'http://127.0.0.1:1430';

export async function call(cmd, args = {}) {
  if (insideShell) {
    try {
      return await invoke('ovra', { cmd, args });
    } catch (e) {
      throw typeof e === 'string' ? new Error(e) : e;
    }
  }
  const token = devToken();
  if (!token) throw new Error(NO_BRIDGE);
  const res = await fetch(`${DEV_ORIGIN}/rpc/${cmd}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
    body: JSON.stringify(args),
  });
  const body = await res.json();
  if (res.status < 200 || res.status > 299) {
    const err = body && body.error !== undefined && body.error !== null ? body.error : 'Request failed';
    throw new Error(String(err));
  }
  return body;
}
