import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build output is embedded into the executable; every image stays a file of its own
// (no data: URLs) so the asset table and the policy hashes cover it.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    sourcemap: false,
  },
  server: { port: 1420, strictPort: true },
});
