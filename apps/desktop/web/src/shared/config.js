// Fixed at build time.
export const DEFAULT_SERVER = __MORVEX_SERVER__;
export const BUILD = 'dev';
export const serverHost = () => new URL(DEFAULT_SERVER).host;
