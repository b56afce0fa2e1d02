// The call provider's context. Until this device can encrypt call frames the
// provider offers no calls; screens read `supported` and `start` from here.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

const CallContext = createContext({ supported: false, start: () => {} });

export function CallProvider({ children }) {
  return <CallContext.Provider value={{ supported: false, start: () => {} }}>{children}</CallContext.Provider>;
}

export const useCalls = () => useContext(CallContext);
