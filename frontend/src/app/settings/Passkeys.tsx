import { CommandView } from "./common";

export function Passkeys() {
  return <CommandView cmd="list_passkeys" empty="No passkeys stored." />;
}
