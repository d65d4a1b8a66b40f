// One round of an MCP host against the server: initialize, tools/list, transcribe_file, then
// get_transcription_status until the job has finished and get_transcription_result, all through
// the SDK's own client over Streamable HTTP. Prints one JSON line with what it saw; exits 1 on an
// error the SDK raised.
//
//   node round.mjs <endpoint URL> <media file> [seconds to wait for the job]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [endpoint, mediaFile, waitText = "120"] = process.argv.slice(2);
if (!endpoint || !mediaFile) {
  console.error("usage: node round.mjs <endpoint URL> <media file> [seconds]");
  process.exit(2);
}

const structured = (result) => result.structuredContent ?? JSON.parse(result.content[0].text);

const client = new Client({ name: "quorvel-sdk-round", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(new URL(endpoint));
const seen = {};
try {
  await client.connect(transport);
  seen.server = client.getServerVersion();
  seen.protocolVersion = transport.protocolVersion ?? null;
  seen.tools = (await client.listTools()).tools.map((t) => t.name).sort();
  const queued = await client.callTool({ name: "transcribe_file", arguments: { file_path: mediaFile } });
  seen.queued = structured(queued);
  const jobId = seen.queued.job_id;
  const until = Date.now() + Number(waitText) * 1000;
  for (;;) {
    seen.status = structured(await client.callTool({ name: "get_transcription_status", arguments: { job_id: jobId } }));
    if (seen.status.status === "completed" || seen.status.status === "failed" || Date.now() > until) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  const result = await client.callTool({ name: "get_transcription_result", arguments: { job_id: jobId } });
  seen.result = result.isError ? { isError: true, text: result.content[0].text } : structured(result);
  await client.close();
  console.log(JSON.stringify(seen));
} catch (e) {
  seen.error = String(e && e.stack ? e.stack : e);
  console.log(JSON.stringify(seen));
  process.exit(1);
}
