import { defineConfig } from 'vite';

// The default account server's origin (https, no path) and the plain-HTTP
// form of the desktop program's command channel, both fixed at build time.
const server = process.env.MORVEX_SERVER || 'https://morvex.example';
const ipc = process.env.MORVEX_IPC || 'http://ipc.localhost';

// The desktop program freezes Object.prototype before the page runs. Preact
// copies a vnode, whose own "constructor" is undefined, into a fresh object by
// assignment, which a frozen prototype refuses; define that one key instead.
const ASSIGN = 'function m(n,l){for(var u in l)n[u]=l[u];return n}';
const ASSIGN_OWN =
  'function m(n,l){for(var u in l)"constructor"==u?Object.defineProperty(n,u,{value:l[u],writable:!0,enumerable:!0,configurable:!0}):n[u]=l[u];return n}';

const frozenPrototype = {
  name: 'morvex-frozen-prototype',
  transform(code, id) {
    if (!/node_modules\/preact\/dist\/preact\.(mjs|module\.js)$/.test(id)) return null;
    if (!code.includes(ASSIGN)) throw new Error('preact: copy helper not found; check the frozen-prototype patch');
    return { code: code.replace(ASSIGN, ASSIGN_OWN), map: null };
  },
};

export default defineConfig({
  base: '/',
  define: { __MORVEX_SERVER__: JSON.stringify(server) },
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  plugins: [
    frozenPrototype,
    {
      name: 'morvex-policy',
      transformIndexHtml: (html) => html.replace('%MORVEX_IPC%', ipc).replace('%MORVEX_SERVER%', server),
    },
  ],
  test: { include: ['tests/unit/**/*.test.js'], environment: 'node' },
});
