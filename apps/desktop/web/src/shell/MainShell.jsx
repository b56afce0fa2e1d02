// The signed-in layout: sidebar, one screen at a time, and the sync loop that
// raises the unread badge.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { House, MessageSquare, Send, Lock, Users, Laptop, Settings } from 'lucide-preact';
import { call } from '../shared/bridge.js';
import { modes } from '../shared/modes.js';
import { Legal, Mark, Wordmark } from '../shared/ui.jsx';
import { CallProvider } from './calls.jsx';
import { Home } from '../home/Home.jsx';
import { Messages } from '../messages/Messages.jsx';
import { Send as SendScreen } from '../files/Send.jsx';
import { Vault } from '../files/Vault.jsx';
import { People } from '../people/People.jsx';
import { Devices } from '../people/Devices.jsx';
import { Settings as SettingsScreen } from '../settings/Settings.jsx';

export const ROUTES = [
  ['home', 'Home', House],
  ['messages', 'Messages', MessageSquare],
  ['send', 'Send', Send],
  ['vault', 'Vault', Lock],
  ['people', 'People', Users],
  ['devices', 'Devices', Laptop],
  ['settings', 'Settings', Settings],
];

const SYNC_MS = 8000;

// The core stores what a "sync" fetches and counts it once, for whichever
// poll asked: this loop's or the call provider's (every 1.5 s, so it is
// usually first). Both feed the badge through `counted`.
function useSyncLoop(counted) {
  useEffect(() => {
    let live = true;
    const tick = () => {
      call('sync')
        .then((r) => live && counted(r))
        .catch(() => {});
    };
    tick();
    const timer = setInterval(tick, SYNC_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [counted]);
}

function Screen({ route, account, initial, nav, onChange, unread }) {
  switch (route) {
    case 'home':
      return <Home account={account} nav={nav} unread={unread} />;
    case 'messages':
      return <Messages account={account} initial={initial} nav={nav} />;
    case 'send':
      return <SendScreen initial={initial} nav={nav} />;
    case 'vault':
      return <Vault initial={initial} />;
    case 'people':
      return <People account={account} nav={nav} />;
    case 'devices':
      return <Devices account={account} />;
    case 'settings':
      return <SettingsScreen account={account} onChange={onChange} />;
    default:
      return null;
  }
}

export function MainShell({ account, onChange }) {
  const [route, setRoute] = useState('home');
  const [payload, setPayload] = useState(undefined);
  const [unread, setUnread] = useState(0);
  const routeRef = useRef('home');

  const nav = useCallback((key, p) => {
    routeRef.current = key;
    setPayload(p);
    setRoute(key);
    if (key === 'messages') setUnread(0);
  }, []);

  // New messages raise the badge unless Messages is shown when they arrive.
  const counted = useCallback((r) => {
    const n = r && Number(r.new);
    if (n > 0 && routeRef.current !== 'messages') setUnread((u) => u + n);
  }, []);
  useSyncLoop(counted);

  return (
    <CallProvider onSynced={counted}>
      <div class="app">
        <aside class="sidebar">
          <div class="brand">
            <Wordmark height={28} />
            <Mark height={30} glow={unread > 0} />
            <span class="brand-sub">post-quantum</span>
          </div>
          {ROUTES.map(([key, label, Icon]) => (
            <button
              key={key}
              class={route === key ? 'nav active' : 'nav'}
              aria-current={route === key ? 'true' : 'false'}
              title={label}
              onClick={() => nav(key)}
            >
              <Icon size={17} />
              <span class="nav-label">{label}</span>
              {key === 'messages' && unread > 0 && <span class="pill ok badge">{unread}</span>}
            </button>
          ))}
          <div class="sidebar-foot">
            <div class="ellipsis">{account.username}</div>
            <div class="ellipsis">{account.device_name}</div>
            {modes.devBridge && <span class="pill warn">Development bridge</span>}
            <Legal />
          </div>
        </aside>
        <main class="main">
          <Screen key={route} route={route} account={account} initial={payload} nav={nav} onChange={onChange} unread={unread} />
        </main>
      </div>
    </CallProvider>
  );
}
