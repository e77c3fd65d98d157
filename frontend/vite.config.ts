// Build and development server of the page. The back end serves dist/ itself; in development Vite
// serves the page on 5173 and hands the API and the live channels to the back end on 8000.
import { defineConfig } from "vitest/config";

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // The preload helper would be inlined as a script, which the page's policy forbids.
    modulePreload: { polyfill: false },
    // The API viewer is a page of its own, so the main page's first load does not carry it.
    rollupOptions: { input: { main: "index.html", docs: "docs.html" } },
  },
  server: {
    port: 5173,
    proxy: {
      "/api": "http://127.0.0.1:8000",
      "/ws": { target: "ws://127.0.0.1:8000", ws: true },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
  },
});
