// Reads the scripted stand-in of the server's acceptance tests and page walks
// (server/tests/acceptance/fake_openai.py) with the vendor's own client: what the assistant
// shows in those tests is what a real client makes of the same bytes.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

let OpenAI;
try {
  OpenAI = (await import('openai')).default;
} catch (e) {
  console.log('interop clients not installed (scripts/setup installs them): ' + e.message);
  process.exit(77);
}

const dir = mkdtempSync(join(tmpdir(), 'lumvex-ai-scripted-'));
const fake = spawn(process.env.LUMVEX_PYTHON3 || 'python3', [process.argv[2], dir], { stdio: ['ignore', 'pipe', 'inherit'] });
const port = await new Promise((resolve) => createInterface({ input: fake.stdout }).once('line', resolve));
const openai = new OpenAI({ apiKey: 'k', baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });
const failures = [];
const expect = (what, got, wanted) => {
  if (JSON.stringify(got) !== JSON.stringify(wanted)) failures.push(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(wanted)}`);
};
const ask = (content, system) => [...(system ? [{ role: 'system', content: system }] : []), { role: 'user', content }];

async function streamed(messages) {
  const stream = await openai.chat.completions.create({ model: 'm', messages, stream: true });
  let text = '';
  let usage = null;
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? '';
    if (chunk.usage) usage = chunk.usage.total_tokens;
  }
  return { text, usage };
}

const cases = [
  { says: "run exactly: UPDATE Genre SET Name = 'x' WHERE GenreId = 1", answer: "Running it:\n```sql\nUPDATE Genre SET Name = 'x' WHERE GenreId = 1\n```" },
  { says: 'answer plainly: SELECT count(*) FROM Genre', answer: 'SELECT count(*) FROM Genre' },
  { says: '[Query executed successfully. 1 row(s) affected in 3ms.]', answer: 'The row is updated.' },
  { says: '[The user DENIED execution of that query.]', answer: 'Understood, nothing changed.' },
  { says: 'anything else', answer: "Sure:\n```python\nprint('hi')\n```" },
  { says: 'q', system: 'You are a SQL expert. Output only valid SQL, no explanation.', answer: 'SELECT count(*) FROM kept' },
];

try {
  for (const c of cases) {
    const done = await openai.chat.completions.create({ model: 'm', messages: ask(c.says, c.system) });
    expect(`answer to ${c.says}`, done.choices[0].message.content, c.answer);
    expect(`usage of ${c.says}`, done.usage.total_tokens, 16);
    const s = await streamed(ask(c.says, c.system));
    expect(`streamed answer to ${c.says}`, s.text, c.answer);
    expect(`streamed usage of ${c.says}`, s.usage, 16);
  }
  // The slow stream: its first pieces arrive while the answer goes on.
  const slow = await openai.chat.completions.create({ model: 'm', messages: ask('slow stream'), stream: true });
  let pieces = 0;
  for await (const chunk of slow) {
    expect('slow piece', chunk.choices[0]?.delta?.content, 'word ');
    if (++pieces === 3) break;
  }
  slow.controller.abort();
} catch (e) {
  failures.push(`client failed: ${e.message}`);
} finally {
  fake.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}

if (failures.length) {
  console.log(failures.join('\n'));
  console.log(`0 passed, ${failures.length} failed`);
  process.exit(1);
}
console.log(`${cases.length + 1} passed, 0 failed`);
