import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Splash } from "./Splash";
import "./index.css";

import { invoke, listen } from "./ipc/transport";
import { app, mainWindow } from "./ipc/builtins";

// The transport on the window, frozen, for the browser checks that drive the page.
Object.defineProperty(window, "nuvrel", { value: Object.freeze({ invoke, listen, app, mainWindow }) });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Splash />
  </StrictMode>,
);
