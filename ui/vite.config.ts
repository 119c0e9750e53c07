import { defineConfig, type Plugin } from 'vite';
import preact from '@preact/preset-vite';
import { readFileSync } from 'node:fs';
import { resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// The API documentation page: the viewer's own files from the installed
// package, with our page and initializer beside them, all under "swagger/".
function swaggerPage(): Plugin {
  const fromPackage = ['swagger-ui-bundle.js', 'swagger-ui.css'];
  const ours = ['index.html', 'swagger-initializer.js'];
  return {
    name: 'brisol-swagger-page',
    apply: 'build',
    generateBundle() {
      const pkg = resolve(here, 'node_modules/swagger-ui-dist');
      for (const name of fromPackage) {
        this.emitFile({ type: 'asset', fileName: `swagger/${name}`, source: readFileSync(resolve(pkg, name)) });
      }
      for (const name of ours) {
        this.emitFile({ type: 'asset', fileName: `swagger/${name}`, source: readFileSync(resolve(here, 'swagger', name)) });
      }
    },
  };
}

// BRISOL_UI_OUT puts the built tree into the build directory (CMake sets it).
const outDir = process.env.BRISOL_UI_OUT ? resolve(process.env.BRISOL_UI_OUT) : resolve(here, 'dist');

export default defineConfig({
  // Vite's scratch files stay beside the output, out of the shared source tree.
  cacheDir: process.env.BRISOL_UI_OUT ? resolve(process.env.BRISOL_UI_OUT, '..', '.vite') : undefined,
  plugins: [preact({ prerender: { enabled: false } }), swaggerPage()],
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    sourcemap: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: {
    port: 5173,
    strictPort: true,
    proxy: {
      // Development against a running hub: BRISOL_HUB=http://127.0.0.1:PORT npm run dev
      '/api': { target: process.env.BRISOL_HUB ?? 'http://127.0.0.1:3001', changeOrigin: true },
      '/ws': { target: process.env.BRISOL_HUB ?? 'http://127.0.0.1:3001', ws: true, changeOrigin: true },
      '/snapshots': { target: process.env.BRISOL_HUB ?? 'http://127.0.0.1:3001', changeOrigin: true },
    },
  },
});
