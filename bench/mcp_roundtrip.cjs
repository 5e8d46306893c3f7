// Drives both servers with the SDK client: warm-up, then rounds of memory_read calls taking turns,
// so load on the machine falls on both alike. Prints the total times and their ratio.
const path = require("node:path");
const { createRequire } = require("node:module");
const peers = createRequire(path.join(__dirname, "..", "tests", "peers", "package.json"));
const { Client } = peers("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = peers("@modelcontextprotocol/sdk/client/stdio.js");

const [nuvrel, port] = process.argv.slice(2);
const calls = 500, rounds = 5, target = 0.9;
const env = { ...process.env, NUVREL_API_PORT: port, NUVREL_API_TOKEN: "nvrn_" + "5".repeat(64), NUVREL_AGENT_NS: "bench" };

async function open(command, args) {
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(new StdioClientTransport({ command, args, env, stderr: "ignore" }));
  return client;
}

async function run(client, n) {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) {
    const r = await client.callTool({ name: "memory_read", arguments: { title: "a/b" } });
    if (r.isError || r.structuredContent?.etag !== "2026-01-02T03:04:05Z")
      throw new Error(`unexpected reply: ${JSON.stringify(r)}`);
  }
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

(async () => {
  const ours = await open(nuvrel, ["--mcp"]);
  const peer = await open(process.execPath, [path.join(__dirname, "mcp_sdk_server.cjs")]);
  await run(ours, 20);
  await run(peer, 20);
  let a = 0, b = 0;
  for (let i = 0; i < rounds; i++) {
    a += await run(ours, calls / rounds);
    b += await run(peer, calls / rounds);
  }
  await ours.close();
  await peer.close();
  const ratio = a / b;
  // The result line of bench/bench_result.hpp, which tools/bench reads.
  console.log(`result: ${calls} memory_read calls, nuvrel --mcp / SDK McpServer; ours ${a.toFixed(3)} ms; ` +
              `peer ${b.toFixed(3)} ms; ratio ${ratio.toFixed(3)}; target <= ${target.toFixed(2)}; ` +
              `${ratio <= target ? "met" : "NOT met"}`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
