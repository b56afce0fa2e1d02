// The colour theme: "system", "light" or "dark", kept under "ovra-theme" in
// local storage ("system" is its absence) and set on the root element.
const KEY = 'ovra-theme';

export function storedTheme() {
  try {
    return window.localStorage.getItem(KEY) || 'system';
  } catch {
    return 'system';
  }
}

export function applyTheme(word) {
  try {
    if (word === 'system') window.localStorage.removeItem(KEY);
    else window.localStorage.setItem(KEY, word);
  } catch {
    // The choice still holds for the life of the page.
  }
  const root = document.documentElement;
  if (word === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', word);
}
