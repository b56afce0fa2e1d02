// Screens whose full form comes with a later build.
import { Wrench } from 'lucide-preact';
import { Empty } from '../shared/ui.jsx';

const TITLES = { send: 'Send', vault: 'Vault', people: 'People', devices: 'Devices', settings: 'Settings' };

export function Placeholder({ route }) {
  return (
    <div class="page">
      <div class="page-head">
        <h1>{TITLES[route] || route}</h1>
      </div>
      <div class="card">
        <Empty icon={Wrench} title="Not available in this build" body="This screen arrives with the next update." />
      </div>
    </div>
  );
}
