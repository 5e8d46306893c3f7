import { useEffect, useState } from "react";
import { app } from "../../ipc/builtins";
import { commands } from "../../ipc/commands";
import { useVault } from "../vault";

export function About() {
  const v = useVault();
  const [version, setVersion] = useState("");
  const [exe, setExe] = useState("");
  useEffect(() => {
    app.getVersion().then(setVersion, () => {});
    commands.get_exe_path<string>().then(setExe, () => {});
  }, []);
  return (
    <dl className="data">
      <div className="row">
        <dt>Version</dt>
        <dd>v{version}</dd>
      </div>
      <div className="row">
        <dt>Vault folder</dt>
        <dd>{v.vaultDir}</dd>
      </div>
      <div className="row">
        <dt>Program</dt>
        <dd>{exe}</dd>
      </div>
    </dl>
  );
}
