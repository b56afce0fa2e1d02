// Page modes, settled once when the script loads.
import { insideShell } from './shell.js';

const TOKEN_KEY = 'ovra-devbridge';
const TOKEN_RE = /devbridge=([A-Za-z0-9_-]+)/;

export function tokenFromFragment(hash) {
  const m = TOKEN_RE.exec(hash || '');
  return m ? m[1] : null;
}

// Stores a token found in the fragment, then answers the stored token (or null).
export function devToken() {
  try {
    const found = tokenFromFragment(window.location.hash);
    if (found) window.sessionStorage.setItem(TOKEN_KEY, found);
    return window.sessionStorage.getItem(TOKEN_KEY) || null;
  } catch {
    return null;
  }
}

export const modes = {
  insideShell,
  devBridge: !insideShell && devToken() !== null,
};
modes.hasBridge = modes.insideShell || modes.devBridge;
Object.freeze(modes);
