import { defineConfig } from "vitest/config";

// The built page is served from an app scheme in the window and from a loopback
// test host, both under a strict Content-Security-Policy: one module bundle and
// one style sheet with fixed names, a relative base, nothing inline, no chunks
// loaded later, and a language level the window's web engine parses.
//
// The in-page fake backend (with its copy of the catalogue and a sample video)
// serves the browser tests and the dev server only: the page the programs
// embed leaves it out. `vite build --mode fake` builds the test page into
// dist-fake/.
export default defineConfig(({ mode }) => ({
  base: "./",
  define: {
    __WITH_FAKE__: JSON.stringify(mode !== "production"),
  },
  esbuild: {
    jsx: "automatic",
    jsxImportSource: "preact",
  },
  build: {
    outDir: mode === "fake" ? "dist-fake" : "dist",
    emptyOutDir: true,
    target: "es2020",
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: "assets/app.js",
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css")) ? "assets/app.css" : "assets/[name][extname]",
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
    pool: "threads",
    poolOptions: { threads: { maxThreads: 4, minThreads: 1 } },
  },
}));
