// The desktop program's native file pickers.
import { invoke } from './shell.js';

const onePath = (v) => (typeof v === 'string' && v ? v : null);

export async function openDialog(title) {
  return onePath(await invoke('plugin:dialog|open', { options: { title, multiple: false, directory: false } }));
}

export async function saveDialog(title, defaultPath) {
  return onePath(await invoke('plugin:dialog|save', { options: { title, defaultPath } }));
}
