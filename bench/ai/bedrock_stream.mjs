// Times one ConverseStream read to its end with AWS's JavaScript client (process start
// excluded). Arguments: the interop folder holding node_modules, the endpoint, the model.
import { createRequire } from 'node:module';

const [interop, endpoint, modelId] = process.argv.slice(2);
const require = createRequire(`${interop}/package.json`);
const { BedrockRuntimeClient, ConverseStreamCommand } = require('@aws-sdk/client-bedrock-runtime');
const { NodeHttpHandler } = require('@smithy/node-http-handler');

const client = new BedrockRuntimeClient({
  region: 'eu-central-1', endpoint, maxAttempts: 1, requestHandler: new NodeHttpHandler(),
  credentials: { accessKeyId: 'AKIDJSONKEYS', secretAccessKey: 'json-secret' },
});
const started = process.hrtime.bigint();
const out = await client.send(new ConverseStreamCommand({
  modelId, messages: [{ role: 'user', content: [{ text: 'hi' }] }], system: [{ text: '' }],
}));
let pieces = 0;
let bytes = 0;
for await (const ev of out.stream) {
  const t = ev.contentBlockDelta?.delta?.text;
  if (t) { pieces += 1; bytes += t.length; }
}
const ms = Number(process.hrtime.bigint() - started) / 1e6;
console.log(`${ms} ${pieces} ${bytes}`);
