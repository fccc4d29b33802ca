// Reads the fake's scenario answers with the vendors' own clients; fails on any difference
// from what our providers read (see scenario_interop_test.cpp).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

let OpenAI, Anthropic, GoogleAuth;
try {
  OpenAI = (await import('openai')).default;
  Anthropic = (await import('@anthropic-ai/sdk')).default;
  ({ GoogleAuth } = await import('google-auth-library'));
} catch (e) {
  console.log('interop clients not installed (scripts/setup installs them): ' + e.message);
  process.exit(77);
}

const dir = mkdtempSync(join(tmpdir(), 'lumvex-ai-interop-'));
const fake = spawn(process.argv[2], [dir], { stdio: ['pipe', 'pipe', 'inherit'] });
const port = await new Promise((resolve) => createInterface({ input: fake.stdout }).once('line', resolve));
const base = `http://127.0.0.1:${port}`;
const want = 'H\u00e9llo';
const failures = [];
const expect = (what, got, wanted) => {
  if (JSON.stringify(got) !== JSON.stringify(wanted)) failures.push(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(wanted)}`);
};

try {
  const openai = new OpenAI({ apiKey: 'k', baseURL: `${base}/v1`, maxRetries: 0 });
  const done = await openai.chat.completions.create({ model: 'm', messages: [{ role: 'user', content: 'hi' }] });
  expect('openai content', done.choices[0].message.content, want);
  expect('openai usage', done.usage.total_tokens, 7);
  const stream = await openai.chat.completions.create({ model: 'm', messages: [{ role: 'user', content: 'hi' }], stream: true, stream_options: { include_usage: true } });
  let text = '';
  let usage = null;
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? '';
    if (chunk.usage) usage = chunk.usage;
  }
  expect('openai stream', text, want);
  expect('openai stream usage', usage?.total_tokens, 7);

  const anthropic = new Anthropic({ apiKey: 'k', baseURL: base, maxRetries: 0 });
  const msg = await anthropic.messages.create({ model: 'm', max_tokens: 4096, messages: [{ role: 'user', content: 'hi' }] });
  expect('anthropic content', msg.content[0].text, want);
  let atext = '';
  let out = null;
  const astream = await anthropic.messages.create({ model: 'm', max_tokens: 4096, messages: [{ role: 'user', content: 'hi' }], stream: true });
  for await (const ev of astream) {
    if (ev.type === 'content_block_delta') atext += ev.delta.text ?? '';
    if (ev.type === 'message_delta') out = ev.usage.output_tokens;
  }
  expect('anthropic stream', atext, want);
  expect('anthropic stream usage', out, 40);

  const auth = new GoogleAuth({ keyFile: join(dir, 'service-account.json'), scopes: ['https://www.googleapis.com/auth/cloud-platform'] });
  const client = await auth.getClient();
  // The client always posts to Google's host: send that request to the fake instead.
  client.transporter.interceptors.request.add({
    resolved: async (config) => {
      const url = String(config.url);
      if (!url.startsWith(base)) config.url = `${base}${new URL(url).pathname}`;
      return config;
    },
  });
  const token = await client.getAccessToken();
  expect('google token', token.token, 'scenario-token');
} catch (e) {
  failures.push('client failed: ' + (e.stack || e));
} finally {
  fake.stdin.end();
  rmSync(dir, { recursive: true, force: true });
}
if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log('interop: all clients read the same answers');
