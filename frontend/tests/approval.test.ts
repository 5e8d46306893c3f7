// What each answer to a secret-access request says it grants, per action, as the requests arrive
// from the local API ("action path") and the SSH agent: "always" names the client, the act and
// the target it is kept for; "session" names the answering client alone.
import { describe, expect, test } from "vitest";
import { approvalChoiceTexts, requestAction } from "../src/lib/approval";

const asked = (tool_name: string, target: string, client_name = "Agent A") => ({ client_name, tool_name, target, page_path: target });

describe("the answers to a request", () => {
  test.each([
    ["page.read /api/pages/a.md", "a.md", "page.read", "read the page a.md with its secrets"],
    ["page.write /api/pages/a.md", "a.md", "page.write", "overwrite the page a.md, its secrets included"],
    ["secret.read /api/pages/a.md/secret", "a.md", "secret.read", "read the secrets of a.md"],
    ["secret.write /api/pages/a.md/secret", "a.md", "secret.write", "change the secrets of a.md"],
    ["secret.delete /api/pages/a.md/secret", "a.md", "secret.delete", "delete secrets of a.md"],
    ["secret.rename /api/pages/a.md/secret/rename", "a.md", "secret.rename", "rename secrets of a.md"],
    ["memory.read /api/memory/work/plan", "/api/memory/work/plan", "memory.read", "read the memory work/plan"],
    ["memory.write /api/memory/work", "/api/memory/work", "memory.write", "write the memory work"],
    ["browser.login /api/browser/login/web/bank.md", "web/bank.md", "browser.login", "sign in with the login of web/bank.md"],
    ["passkey.register /api/passkeys/shop.example/register", "passkeys/shop.example", "passkey.register", "register a passkey for shop.example"],
    ["passkey.authenticate /api/passkeys/shop.example/authenticate", "passkeys/shop.example", "passkey.authenticate", "sign in with a passkey for shop.example"],
    ["ssh signature with 'deploy key'", "keys/deploy.md", "ssh.sign", "sign with the SSH key of keys/deploy.md"],
  ])("%s", (tool, target, action, grant) => {
    const r = asked(tool, target);
    expect(requestAction(r)).toBe(action);
    const t = approvalChoiceTexts(r);
    expect(t.once).toBe("Just this once");
    expect(t.always).toBe(`Always allow Agent A to ${grant}, and nothing more (until revoked in Settings)`);
    expect(t.session).toBe("Allow Agent A every request it makes, on any page, until the master key is cleared (Key Lock); other clients are still asked");
  });

  test("no answer offers more than the answering client", () => {
    const t = approvalChoiceTexts(asked("secret.read /api/pages/a.md/secret", "a.md", "SSH agent"));
    for (const text of Object.values(t)) expect(text).not.toMatch(/every client|every secret/);
    expect(t.session).toContain("SSH agent");
  });
});
