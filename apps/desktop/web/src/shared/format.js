// Small text helpers shared by the screens. Pure functions: the clock and the
// platform strings are passed in where they matter, so they can be tested.

// "—", "just now", "{m} min ago", a time of day, or a month and day.
export function timeLabel(t, nowMs = Date.now()) {
  if (!t) return '—';
  const age = nowMs / 1000 - t;
  if (age < 60) return 'just now';
  if (age < 3600) return `${Math.floor(age / 60)} min ago`;
  const d = new Date(t * 1000);
  if (age < 86400) return d.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  return d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function sizeLabel(s) {
  if (s === undefined || s === null) return '—';
  let v = Number(s);
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u += 1;
  }
  const text = v < 10 && u > 0 ? v.toFixed(1) : v.toFixed(0);
  return `${text} ${UNITS[u]}`;
}

// At most two characters: the name up to its first "@".
export function initials(name) {
  if (!name) return '';
  const at = name.indexOf('@');
  const head = at >= 0 ? name.slice(0, at) : name;
  return Array.from(head).slice(0, 2).join('');
}

// "45s", "2m", "1h", "7d"; halves round up.
export function shortDuration(s) {
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60 + 0.5)}m`;
  if (s < 86400) return `${Math.floor(s / 3600 + 0.5)}h`;
  return `${Math.floor(s / 86400 + 0.5)}d`;
}

// The name a new device gets unless the person types another one.
export function defaultDeviceName(platform, userAgent, touchEnd) {
  const p = platform || '';
  const ua = userAgent || '';
  if (p.includes('iPhone') || ua.includes('iPhone')) return 'My iPhone';
  if (p.includes('iPad') || (p.includes('Mac') && touchEnd)) return 'My iPad';
  if (ua.includes('Android')) return 'My phone';
  if (p.startsWith('Mac')) return 'My Mac';
  if (p.startsWith('Win')) return 'My PC';
  return 'My computer';
}

export function greeting(hour) {
  if (hour < 12) return 'Good morning';
  if (hour < 18) return 'Good afternoon';
  return 'Good evening';
}

// Percentage of a download: nearest whole number, halves up, at most 100.
export function downloadPercent(received, total) {
  if (!total) return null;
  return Math.min(100, Math.floor((received / total) * 100 + 0.5));
}

// Last component of a path, split at "/" or "\".
export function baseName(path) {
  const parts = String(path).split(/[/\\]/);
  return parts[parts.length - 1];
}

// Length limits count UTF-16 code units as typed.
export const units = (s) => (s || '').length;

// Unicode White_Space, the characters the core counts as no text; String's
// trim() takes another set (it keeps U+0085 and removes U+FEFF).
const WHITE_SPACE = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$/u;

// Whether a text holds something besides white space, as the core judges it.
export function hasText(text) {
  return typeof text === 'string' && !WHITE_SPACE.test(text);
}
