import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App, ErrorBoundary } from "./app/App";
import "./index.css";

import { invoke, listen } from "./ipc/transport";
import { app, mainWindow } from "./ipc/builtins";

// The transport on the window, frozen, for the browser checks that drive the page.
Object.defineProperty(window, "nuvrel", { value: Object.freeze({ invoke, listen, app, mainWindow }) });

window.addEventListener("error", (e) => console.log("uncaught:", e.message));
window.addEventListener("unhandledrejection", (e) => console.log("unhandled rejection:", e.reason));
document.addEventListener("contextmenu", (e) => {
  const t = e.target as HTMLElement | null;
  if (!t?.closest("input, textarea, [contenteditable=true]")) e.preventDefault();
});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorBoundary>
      <App />
    </ErrorBoundary>
  </StrictMode>,
);

// The splash painted by the entry page fades out once the application is there.
requestAnimationFrame(() => {
  const splash = document.getElementById("splash");
  if (!splash) return;
  splash.classList.add("gone");
  setTimeout(() => splash.remove(), 300);
});
