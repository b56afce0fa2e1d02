import { render } from 'preact';
import './style.css';
import { modes } from './shared/modes.js';
import { ToastProvider } from './shared/ui.jsx';
import { Gate } from './shell/Gate.jsx';

void modes;

function applyTheme() {
  try {
    const t = window.localStorage.getItem('ovra-theme');
    if (t === 'light' || t === 'dark') document.documentElement.setAttribute('data-theme', t);
  } catch {
    // The colours follow the system.
  }
}

const FIELDS = ['INPUT', 'TEXTAREA', 'SELECT'];
const centerFocused = () => {
  const el = document.activeElement;
  if (el && FIELDS.includes(el.tagName)) el.scrollIntoView({ behavior: 'smooth', block: 'center' });
};

function trackViewport() {
  const vv = window.visualViewport;
  if (vv) {
    const set = () => document.documentElement.style.setProperty('--app-height', `${Math.round(vv.height)}px`);
    set();
    vv.addEventListener('resize', () => {
      set();
      centerFocused();
    });
    vv.addEventListener('scroll', set);
  }
  document.addEventListener('focusin', (e) => {
    if (FIELDS.includes(e.target.tagName)) setTimeout(centerFocused, 320);
  });
}

applyTheme();
trackViewport();
render(
  <ToastProvider>
    <Gate />
  </ToastProvider>,
  document.getElementById('root'),
);
