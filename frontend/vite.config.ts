/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { captureCredentials } from './src/lib/credentials.ts';

// The credentials capture must run before any module loads, so it goes into
// the page as an inline script built from the same tested function.
function inlineCredentialCapture(): Plugin {
  return {
    name: 'lumvex-inline-credentials',
    transformIndexHtml(html) {
      return html.replace('/*CAPTURE_CREDENTIALS*/', `(${captureCredentials.toString()})(window);`);
    },
  };
}

export default defineConfig({
  plugins: [react(), inlineCredentialCapture()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    chunkSizeWarningLimit: 1200,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
