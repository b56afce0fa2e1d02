// File pickers, the drop listener and the two message boxes, for every mode.
import { insideShell } from './shell.js';
import { modes } from './modes.js';
import { baseName } from './format.js';

const promptPath = (title, preset) => {
  const answer = window.prompt(`${title} (dev bridge: enter an absolute path)`, preset);
  return answer ? answer : null;
};

export async function pickFile(title = 'Choose a file') {
  if (insideShell) {
    try {
      return await (await import('./dialog.js')).openDialog(title);
    } catch {
      return null;
    }
  }
  return modes.devBridge ? promptPath(title, '') : null;
}

// The suggested name may come from a peer: only its last component is
// offered, so that a name such as "../../x" cannot steer the dialog elsewhere.
export async function pickSave(name, title = 'Save as') {
  const suggested = baseName(name || '');
  if (insideShell) {
    try {
      return await (await import('./dialog.js')).saveDialog(title, suggested);
    } catch {
      return null;
    }
  }
  return modes.devBridge ? promptPath(title, `/tmp/${suggested}`) : null;
}

export async function onFileDrop(handler) {
  if (!insideShell) return () => {};
  return (await import('./webview.js')).listenDrops(handler);
}

// The program's dialog start-up script stands the native message box in for
// the webview's confirm and alert; its confirm answers a promise.
export async function confirmBox(text) {
  try {
    return (await window.confirm(text)) === true;
  } catch {
    return false;
  }
}

export function noticeBox(text) {
  window.alert(text);
}
