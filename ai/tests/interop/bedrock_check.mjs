// Reads the Bedrock fake's answers with AWS's own JavaScript client: the fake must accept
// its signatures and it must decode the same texts and counts our provider reads
// (see bedrock_test.cpp, BedrockInterop).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

let Bedrock, NodeHttpHandler;
try {
  Bedrock = await import('@aws-sdk/client-bedrock-runtime');
  ({ NodeHttpHandler } = await import('@smithy/node-http-handler'));
} catch (e) {
  console.log('interop clients not installed (scripts/setup installs them): ' + e.message);
  process.exit(77);
}
const { BedrockRuntimeClient, ConverseCommand, ConverseStreamCommand } = Bedrock;

const fake = spawn(process.argv[2], [], { stdio: ['pipe', 'pipe', 'inherit'] });
const endpoint = await new Promise((resolve) => createInterface({ input: fake.stdout }).once('line', resolve));
const failures = [];
const expect = (what, got, wanted) => {
  if (JSON.stringify(got) !== JSON.stringify(wanted)) failures.push(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(wanted)}`);
};
const body = { messages: [{ role: 'user', content: [{ text: 'hi' }] }], system: [{ text: '' }] };

try {
  for (const sessionToken of [undefined, 'FwoGZXIvYXdzEJr//token+']) {
    const client = new BedrockRuntimeClient({
      region: 'eu-central-1',
      endpoint,
      maxAttempts: 1,
      // The fake speaks HTTP/1.1; the client's default handler for this service is HTTP/2.
      requestHandler: new NodeHttpHandler(),
      credentials: { accessKeyId: 'AKIDJSONKEYS', secretAccessKey: 'json-secret', sessionToken },
    });
    const done = await client.send(new ConverseCommand({ modelId: 'interop.converse:0', ...body }));
    expect('converse text', done.output.message.content[0].text, 'H\u00e9llo');
    expect('converse usage', [done.usage.inputTokens, done.usage.outputTokens], [10, 5]);

    const streamed = await client.send(new ConverseStreamCommand({ modelId: 'interop.stream:0', ...body }));
    const pieces = [];
    let usage = null;
    for await (const ev of streamed.stream) {
      const t = ev.contentBlockDelta?.delta?.text;
      if (t) pieces.push(t);
      if (ev.metadata?.usage) usage = [ev.metadata.usage.inputTokens, ev.metadata.usage.outputTokens];
    }
    expect('stream pieces', pieces, ['H\u00e9', 'llo']);
    expect('stream usage', usage, [7, 3]);

    const throttled = await client.send(new ConverseStreamCommand({ modelId: 'interop.throttle:0', ...body }));
    const got = [];
    let error = null;
    try {
      for await (const ev of throttled.stream) {
        const t = ev.contentBlockDelta?.delta?.text;
        if (t) got.push(t);
      }
    } catch (e) {
      error = e.name;
    }
    expect('throttle pieces', got, ['SEL', 'ECT']);
    expect('throttle error', error, 'ThrottlingException');
  }
  const problems = await (await fetch(`${endpoint}/__problems`)).text();
  expect('fake signature and body checks', problems, '');
} catch (e) {
  failures.push(`client failed: ${e.name}: ${e.message}`);
} finally {
  fake.stdin.end();
}
if (failures.length) {
  console.log(failures.join('\n'));
  process.exit(1);
}
console.log('bedrock interop checks passed');
