// The peer of the MCP round-trip bench: the SDK's own McpServer over stdio with the one tool the
// bench calls, making the same GET to the local API that `nuvrel --mcp` makes for it.
const path = require("node:path");
const http = require("node:http");
const { createRequire } = require("node:module");
const peers = createRequire(path.join(__dirname, "..", "tests", "peers", "package.json"));
const { McpServer } = peers("@modelcontextprotocol/sdk/server/mcp.js");
const { StdioServerTransport } = peers("@modelcontextprotocol/sdk/server/stdio.js");
const { z } = peers("zod");

const port = Number(process.env.NUVREL_API_PORT);
const token = process.env.NUVREL_API_TOKEN;
const ns = process.env.NUVREL_AGENT_NS;

// One kept connection for the session, as nuvrel's client keeps.
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

function get(target) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port, path: target, agent,
                           headers: { authorization: `Bearer ${token}` } }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", reject);
  });
}

const server = new McpServer({ name: "peer", version: "1.0.0" });
server.registerTool("memory_read", {
  description: "Read one memory",
  inputSchema: { title: z.string(), namespace: z.string().optional() },
}, async ({ title, namespace }) => {
  const r = await get(`/api/memory/${encodeURIComponent(namespace ?? ns)}/${encodeURIComponent(title)}`);
  if (r.status < 200 || r.status > 299)
    return { isError: true, content: [{ type: "text", text: `Error: API error ${r.status}` }] };
  const value = JSON.parse(r.body);
  if (value?.meta?.updated_at !== undefined) value.etag = value.meta.updated_at;
  return { content: [{ type: "text", text: JSON.stringify(value, null, 2) }], structuredContent: value };
});
server.connect(new StdioServerTransport());
