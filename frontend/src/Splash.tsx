import { useEffect, useState } from "react";
import darkSplash from "./assets/logo-dark-splash.png";
import darkSplash2x from "./assets/logo-dark-splash@2x.png";
import lightSplash from "./assets/logo-light-splash.png";
import lightSplash2x from "./assets/logo-light-splash@2x.png";
import { app } from "./ipc/builtins";

// Shown while the interface starts.
export function Splash() {
  const [version, setVersion] = useState<string>("");
  useEffect(() => {
    app.getVersion().then(setVersion, () => setVersion(""));
  }, []);
  const light = document.documentElement.dataset.theme === "light";
  return (
    <main className="splash">
      <img
        className="splash-logo"
        width={96}
        height={96}
        alt="Nuvrel"
        src={light ? lightSplash : darkSplash}
        srcSet={`${light ? lightSplash2x : darkSplash2x} 2x`}
      />
      <h1 className="splash-title">Nuvrel</h1>
      <p className="splash-version" data-testid="version">
        {version && `v${version}`}
      </p>
    </main>
  );
}
