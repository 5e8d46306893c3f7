// `nuvrel --mcp` judged by the MCP SDK's own client over stdio: once against the dev host's real
// local API, once against a recording stand-in that shows every request made.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const nuvrel = process.env.NUVREL_BIN;
const devhost = process.env.NUVREL_DEVHOST;
const source = process.env.NUVREL_SOURCE_DIR;
const work = mkdtempSync(path.join(tmpdir(), "mcp-sdk-"));
const home = {
  HOME: path.join(work, "home"),
  XDG_CONFIG_HOME: path.join(work, "config"),
  XDG_DATA_HOME: path.join(work, "data"),
};
mkdirSync(home.HOME, { recursive: true });
const baseEnv = { ...process.env, ...home, NUVREL_AGENT_NS: "my-proj" };
delete baseEnv.NUVREL_API_TOKEN;
delete baseEnv.NUVREL_API_PORT;
delete baseEnv.DBUS_SESSION_BUS_ADDRESS;

const catalogue = [
  "vault_status", "list_pages", "read_page", "create_page", "update_page", "search", "list_folders",
  "generate_password", "check_password_strength", "generate_bulk", "memory_upsert", "memory_append",
  "memory_search", "memory_compact", "memory_verify", "memory_list", "memory_read", "memory_delete",
  "memory_bulk_upsert", "memory_guide", "bootstrap_project", "store_secret", "find_secrets", "rotation_due",
  "browser_login", "audit_secrets", "read_secret",
];
const token = "nvrs_" + "7".repeat(64);
const otherNamespaceError = "Error: namespace must be 'my-proj' (this project) or 'global', got 'other'";

async function connect(port) {
  const transport = new StdioClientTransport({
    command: nuvrel,
    args: ["--mcp"],
    env: { ...baseEnv, NUVREL_API_TOKEN: token, NUVREL_API_PORT: String(port) },
    stderr: "pipe",
  });
  const client = new Client({ name: "nuvrel-tests", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

function textOf(result) {
  return result.content[0].text;
}

async function mcpErrorCode(promise) {
  try {
    await promise;
  } catch (e) {
    assert.ok(e instanceof McpError, String(e));
    return e.code;
  }
  assert.fail("expected an MCP error");
}

// One line from a child's stdout.
function firstLine(child) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`ended before answering: ${code}`)));
  });
}

after(() => rmSync(work, { recursive: true, force: true }));

describe("against the dev host", () => {
  const vault = path.join(work, "vault");
  const password = "pass phrase for tests";
  let host, client, port;

  before(async () => {
    execFileSync(devhost, ["call", "--vault", vault, "--password", password, "touch_activity", "{}"], {
      env: baseEnv, stdio: "ignore",
    });
    const registry = {
      version: 1,
      clients: [{
        id: "c-ai", name: "AI tool", scope: "Secrets",
        token_hash: createHash("sha256").update(token).digest("hex"), hint: token.slice(-4),
        created_at: "2026-01-01T00:00:00Z", namespaces: [],
      }],
    };
    writeFileSync(path.join(vault, ".securenotes", "clients.json"), JSON.stringify(registry, null, 2));
    const configPath = path.join(vault, ".securenotes", "config.json");
    const config = JSON.parse(readFileSync(configPath, "utf8"));
    Object.assign(config, { local_api_enabled: true, local_api_port: 0 });
    writeFileSync(configPath, JSON.stringify(config, null, 2));
    host = spawn(devhost, ["call", "--vault", vault, "--password", password, "--stdin"], {
      env: baseEnv, stdio: ["pipe", "pipe", "inherit"],
    });
    host.stdin.write("local_api_status {}\n");
    port = JSON.parse(await firstLine(host)).port;
    assert.ok(port > 0);
    client = await connect(port);
  });

  after(async () => {
    await client?.close();
    if (host) {
      const ended = new Promise((resolve) => host.once("exit", resolve));
      host.stdin.end();
      await ended;
    }
  });

  test("lists the whole catalogue, resources and prompts", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), catalogue);
    const { prompts } = await client.listPrompts();
    assert.deepEqual(prompts.map((p) => p.name), ["start-session", "end-session", "review-memory"]);
    const { resources } = await client.listResources();
    assert.equal(resources[0].uri, "nuvrel://memory-guide");
  });

  test("a memory written is read back with its etag, as a tool and as a resource", async () => {
    const put = await client.callTool({ name: "memory_upsert", arguments: { title: "a/b", content: "remembered" } });
    assert.ok(!put.isError, textOf(put));
    const read = await client.callTool({ name: "memory_read", arguments: { title: "a/b" } });
    assert.ok(!read.isError, textOf(read));
    assert.ok(read.structuredContent.etag);
    assert.equal(read.structuredContent.etag, read.structuredContent.meta.updated_at);
    assert.match(read.structuredContent.content, /remembered/);
    const again = await client.callTool({
      name: "memory_upsert",
      arguments: { title: "a/b", content: "changed", if_match: read.structuredContent.etag },
    });
    assert.ok(!again.isError, textOf(again));
    const stale = await client.callTool({
      name: "memory_upsert",
      arguments: { title: "a/b", content: "lost", if_match: read.structuredContent.etag },
    });
    assert.equal(stale.isError, true);
    const { resources } = await client.listResources();
    const uri = resources.map((r) => r.uri).find((u) => u.startsWith("nuvrel://memory/my-proj/"));
    assert.equal(uri, "nuvrel://memory/my-proj/a%2Fb");
    const { contents } = await client.readResource({ uri });
    assert.match(contents[0].text, /changed/);
  });

  test("the namespace rule and the argument errors", async () => {
    const other = await client.callTool({ name: "memory_upsert", arguments: { namespace: "other", title: "t", content: "c" } });
    assert.equal(other.isError, true);
    assert.equal(textOf(other), otherNamespaceError);
    assert.equal(await mcpErrorCode(client.readResource({ uri: "nuvrel://memory/other-proj/x" })), -32002);
    assert.equal(await mcpErrorCode(client.getPrompt({ name: "end-session", arguments: {} })), -32602);
  });

  test("a token the vault does not know gets the start-up line and refused calls", async () => {
    const stranger = "nvrs_" + "8".repeat(64);
    const transport = new StdioClientTransport({
      command: nuvrel, args: ["--mcp"], stderr: "pipe",
      env: { ...baseEnv, NUVREL_API_TOKEN: stranger, NUVREL_API_PORT: String(port) },
    });
    let stderr = "";
    transport.stderr.on("data", (d) => (stderr += d));
    const refused = new Client({ name: "nuvrel-tests", version: "1.0.0" });
    await refused.connect(transport);
    const status = await refused.callTool({ name: "vault_status", arguments: {} });
    await refused.close();
    assert.equal(status.isError, true);
    assert.match(textOf(status), /^Error: API error 401/);
    assert.match(stderr, /^\[mcp\] Token nvrs_…8888 is not one the vault open in Nuvrel knows; /);
  });

  test("a stored secret is read back by its reference", async () => {
    const stored = await client.callTool({
      name: "store_secret",
      arguments: { service: "build-db", label: "main db", fields: { user: "ann", password: "Zebra-Lamp-42" } },
    });
    assert.ok(!stored.isError, textOf(stored));
    const byPage = await client.callTool({ name: "read_secret", arguments: { page: stored.structuredContent.path } });
    assert.ok(!byPage.isError, textOf(byPage));
    const reference = JSON.stringify(byPage.structuredContent).match(/nuvrel:\/\/secret\/[^"]*#password/)[0];
    const byRef = await client.callTool({ name: "read_secret", arguments: { reference } });
    assert.deepEqual(byRef.structuredContent, { reference, value: "Zebra-Lamp-42" });
  });

  test("read_secret with a label returns only that block of the page", async () => {
    const store = (label, password) =>
      client.callTool({ name: "store_secret", arguments: { service: "two-dbs", label, fields: { password } } });
    const first = await store("primary", "Pw-Primary-1");
    const second = await store("replica", "Pw-Replica-2");
    assert.ok(!first.isError && !second.isError, textOf(first) + textOf(second));
    const page = first.structuredContent.path;
    assert.equal(second.structuredContent.path, page);
    const all = await client.callTool({ name: "read_secret", arguments: { page } });
    assert.deepEqual(all.structuredContent.items.map((i) => i.label), ["primary", "replica"]);
    const one = await client.callTool({ name: "read_secret", arguments: { page, label: "replica" } });
    assert.ok(!one.isError, textOf(one));
    assert.deepEqual(one.structuredContent.items.map((i) => [i.label, i.fields]), [["replica", { password: "Pw-Replica-2" }]]);
    assert.ok(!JSON.stringify(one).includes("Pw-Primary-1"));
    const none = await client.callTool({ name: "read_secret", arguments: { page, label: "standby" } });
    assert.equal(none.isError, true);
    assert.equal(textOf(none), `Error: page ${page} has no secret block 'standby'`);
  });
});

describe("against the recording stand-in", () => {
  const log = path.join(work, "requests.log");
  const routes = path.join(work, "routes.json");
  const portFile = path.join(work, "port");
  let standin, client;
  const requests = () =>
    existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];
  const ok = (body) => ({ status: 200, body: JSON.stringify(body) });

  before(async () => {
    writeFileSync(routes, JSON.stringify({
      "GET /api/status": ok({ unlocked: true }),
      "GET /api/memory/my-proj/a%2Fb": ok({ content: "remembered", meta: { title: "a/b", updated_at: "2026-01-02T03:04:05Z" } }),
      "GET /api/pages/two/secret": ok({ items: [{ label: "a", fields: { password: "1" } }, { label: "b", fields: { password: "2" } }] }),
      "GET /api/pages/db/secret": ok({ items: [{ label: "main db", fields: { user: "ann", password: "pw", n: 5 } }] }),
      "GET /api/pages/shared/secret": ok({ items: [{ label: "x", fields: { redacted: true } }] }),
    }));
    standin = spawn("/usr/bin/python3", [path.join(source, "tests/standins/routed_api.py"), portFile, log, routes], {
      stdio: "ignore",
    });
    const start = Date.now();
    while (!existsSync(portFile)) {
      assert.ok(Date.now() - start < 30000, "the stand-in never listened");
      await new Promise((r) => setTimeout(r, 20));
    }
    client = await connect(Number(readFileSync(portFile, "utf8")));
  });

  after(async () => {
    await client?.close();
    standin?.kill();
  });

  test("memory_read sends one GET with the bearer token and returns the etag", async () => {
    const before = requests().length;
    const read = await client.callTool({ name: "memory_read", arguments: { title: "a/b" } });
    assert.equal(read.structuredContent.etag, "2026-01-02T03:04:05Z");
    const sent = requests().slice(before).map((r) => [r.method, r.path, r.auth]);
    assert.deepEqual(sent, [["GET", "/api/memory/my-proj/a%2Fb", `Bearer ${token}`]]);
  });

  test("a refused namespace sends nothing", async () => {
    const before = requests().length;
    const other = await client.callTool({ name: "memory_upsert", arguments: { namespace: "other", title: "t", content: "c" } });
    assert.equal(textOf(other), otherNamespaceError);
    assert.equal(await mcpErrorCode(client.readResource({ uri: "nuvrel://memory/other-proj/x" })), -32002);
    assert.equal(requests().length, before);
  });

  test("read_secret by reference, and by page and label", async () => {
    const cases = [
      // The reference wins over the page; it is written out again in its own form.
      [{ reference: "nuvrel://secret/%64b?block=main%20db#user", page: "two" },
        { structured: { reference: "nuvrel://secret/db?block=main%20db#user", value: "ann" } }, "/api/pages/db/secret"],
      [{ reference: "nuvrel://secret/two#password", page: "db" },
        { error: "Error: page two has 2 secret blocks; add ?block=<label> to choose one of: a, b" }, "/api/pages/two/secret"],
      [{ reference: "nuvrel://secret/db#n" },
        { error: "Error: secret block 'main db' on db has no field 'n' (fields: password, user)" }, "/api/pages/db/secret"],
      [{ reference: "nuvrel://secret/shared#k" },
        { error: "Error: this token has Notes scope; a secret reference needs a Secrets-scope token" }, "/api/pages/shared/secret"],
      [{ reference: "nuvrel://secret/db" }, { error: "Error: reference has no #field: nuvrel://secret/db" }, null],
      [{ reference: "nuvrel://secret/db?x=1#f" }, { error: "Error: unknown reference option 'x=1' in nuvrel://secret/db?x=1#f" }, null],
      // Without a reference, the page's blocks of that label only.
      [{ page: "two", label: "b" }, { structured: { items: [{ label: "b", fields: { password: "2" } }] } }, "/api/pages/two/secret"],
      [{ page: "two", label: "c" }, { error: "Error: page two has no secret block 'c'" }, "/api/pages/two/secret"],
    ];
    for (const [args, want, sentPath] of cases) {
      const before = requests().length;
      const r = await client.callTool({ name: "read_secret", arguments: args });
      if (want.error) {
        assert.equal(r.isError, true, JSON.stringify(args));
        assert.equal(textOf(r), want.error);
      } else {
        assert.ok(!r.isError, textOf(r));
        assert.deepEqual(r.structuredContent, want.structured);
      }
      assert.deepEqual(requests().slice(before).map((q) => q.path), sentPath ? [sentPath] : [], JSON.stringify(args));
    }
  });
});
