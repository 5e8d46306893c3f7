// What each answer to a secret-access request grants, in words. "always" keeps a grant for this
// client, this target and this action alone; "session" approves every later request of the
// answering client until the key lock clears the master key; neither reaches another client.

export interface AccessRequest {
  client_name: string;
  tool_name?: string; // the action first, then the path, as the local API asks; the agent's own text
  target?: string;
  page_path?: string | null;
}

// The SSH agent names its act in words; the local API leads with the action.
const AGENT_SIGNATURE = "ssh signature with ";

export function requestAction(r: AccessRequest): string {
  const tool = r.tool_name ?? "";
  if (tool.startsWith(AGENT_SIGNATURE)) return "ssh.sign";
  return tool.split(" ", 1)[0];
}

// The act a grant allows, on its target.
function act(action: string, target: string): string {
  const site = target.replace(/^passkeys\//, "");
  const memory = target.replace(/^\/api\/memory\//, "");
  switch (action) {
    case "page.read":
      return `read the page ${target} with its secrets`;
    case "page.write":
      return `overwrite the page ${target}, its secrets included`;
    case "secret.read":
      return `read the secrets of ${target}`;
    case "secret.write":
      return `change the secrets of ${target}`;
    case "secret.delete":
      return `delete secrets of ${target}`;
    case "secret.rename":
      return `rename secrets of ${target}`;
    case "memory.read":
      return `read the memory ${memory}`;
    case "memory.write":
      return `write the memory ${memory}`;
    case "browser.login":
      return `sign in with the login of ${target}`;
    case "passkey.register":
      return `register a passkey for ${site}`;
    case "passkey.authenticate":
      return `sign in with a passkey for ${site}`;
    case "ssh.sign":
      return `sign with the SSH key of ${target}`;
    default:
      return `repeat “${action}” on ${target}`;
  }
}

export function approvalChoiceTexts(r: AccessRequest): { once: string; always: string; session: string } {
  const target = r.target ?? r.page_path ?? "";
  const who = r.client_name;
  return {
    once: "Just this once",
    always: `Always allow ${who} to ${act(requestAction(r), target)}, and nothing more (until revoked in Settings)`,
    session: `Allow ${who} every request it makes, on any page, until the master key is cleared (Key Lock); other clients are still asked`,
  };
}
