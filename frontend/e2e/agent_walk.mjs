// The assistant's agent mode through the page, against a server of its own whose AI provider
// is the scripted stand-in of the server's acceptance tests (server/tests/acceptance/
// fake_openai.py): approvals and denials from the page's own buttons, every answer kept, a
// plain SQL answer, and the provider shown by its name.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

// The stand-in of the repository, run as a program: prints its port, serves until stopped;
// null when it cannot start.
export function startScriptedAi(repo) {
  const script = join(repo, 'server', 'tests', 'acceptance', 'fake_openai.py');
  if (!existsSync(script)) return Promise.resolve(null);
  const dir = mkdtempSync(join(tmpdir(), 'lumvex-e2e-scripted-ai-'));
  return new Promise((resolve) => {
    const proc = spawn(process.env.LUMVEX_PYTHON3 || 'python3', [script, dir], { stdio: ['ignore', 'pipe', 'ignore'] });
    const stop = () => { proc.kill('SIGTERM'); rmSync(dir, { recursive: true, force: true }); };
    const timer = setTimeout(() => { stop(); resolve(null); }, 10000);
    createInterface({ input: proc.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve({ port: Number(line.trim()), stop });
    });
    proc.on('error', () => { clearTimeout(timer); resolve(null); });
  });
}

// ctx: page, step, skip, shot, startServer, stopServer, origins, waitForWorkspace, noteSlowest, repo
export async function agentWalk(ctx) {
  const { page, step, skip, shot, startServer, stopServer, origins, waitForWorkspace, noteSlowest, repo } = ctx;
  const name = 'approves and denies the agent\'s statements from the page';
  const ai = await startScriptedAi(repo);
  if (!ai) return skip(name, 'the scripted AI stand-in did not start (python3)');
  const dataDir = mkdtempSync(join(tmpdir(), 'lumvex-e2e-agent-'));
  const env = { LUMVEXDB_AI_PROVIDER: 'openai-generic', LUMVEXDB_AI_API_KEY: 'agent-walk-key', LUMVEXDB_AI_MODEL: 'fake-model',
    LUMVEXDB_AI_BASE_URL: `http://127.0.0.1:${ai.port}/v1` };
  const server = await startServer(env, dataDir);
  const genre = async (id) => page.evaluate(async (gid) => {
    const r = await fetch('/api/query', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ sql: `SELECT Name FROM Genre WHERE GenreId = ${gid}` }) });
    return (await r.json()).data.rows[0][0];
  }, id);
  const ask = async (text) => {
    await page.getByTestId('ai-input').fill(text);
    await page.getByTestId('ai-send').click();
  };
  const idle = () => page.getByTestId('ai-send').waitFor({ timeout: 20000 });
  try {
    origins.add(new URL(server.launchUrl).origin);
    await step(name, async () => {
      await noteSlowest();
      await page.goto(server.launchUrl);
      await page.getByTestId('demo').click();
      await waitForWorkspace();
      const before = [await genre(1), await genre(2)];
      // The table stays open beside the assistant.
      await page.getByTestId('tab-data').click();
      await page.getByTestId('schema-tree').locator('.node').filter({ has: page.locator('.label', { hasText: /^Genre$/ }) }).first().click();
      await page.getByTestId('data-grid').locator('[role="gridcell"]', { hasText: before[0] }).first().waitFor();
      await page.getByTestId('ai-toggle').click();
      await page.getByTestId('ai-link').filter({ hasNotText: /connecting|offline/ }).waitFor({ timeout: 15000 });
      await page.getByTestId('ai-agent').check();

      // Approved: the row changes, the assistant answers after it, and its first answer stays.
      await ask("run exactly: UPDATE Genre SET Name = 'Walk approved' WHERE GenreId = 1");
      const prompt = page.getByTestId('ai-confirm');
      await prompt.waitFor({ timeout: 20000 });
      await shot('08e-agent-asks');
      await page.getByTestId('ai-approve').click();
      await page.getByTestId('ai-msg-assistant').filter({ hasText: 'The row is updated.' }).waitFor({ timeout: 20000 });
      await idle();
      if ((await genre(1)) !== 'Walk approved') throw new Error(`the approved UPDATE left the row as ${await genre(1)}`);
      if (!(await page.getByTestId('ai-msg-assistant').filter({ hasText: 'Running it:' }).count())) throw new Error('the first answer was replaced by the follow-up');
      if ((await page.getByTestId('ai-query').last().getAttribute('data-state')) !== 'affected') throw new Error('the approved statement shows no affected count');
      await page.getByTestId('data-grid').locator('[role="gridcell"]', { hasText: /^Walk approved$/ }).waitFor({ timeout: 10000 }).catch(async () => {
        throw new Error(`the open Genre table still shows ${await page.getByTestId('data-grid').locator('[role="gridcell"][data-r="0"][data-c="1"]').innerText()}`);
      });

      // Denied: nothing changes and the assistant says so.
      await ask("run exactly: UPDATE Genre SET Name = 'Walk denied' WHERE GenreId = 2");
      await prompt.waitFor({ timeout: 20000 });
      await page.getByTestId('ai-deny').click();
      await page.getByTestId('ai-msg-assistant').filter({ hasText: 'Understood, nothing changed.' }).waitFor({ timeout: 20000 });
      await idle();
      if ((await genre(2)) !== before[1]) throw new Error(`the denied UPDATE changed the row to ${await genre(2)}`);

      // A plain SQL answer: offered to the editor, and said not to have run.
      await ask('answer plainly: SELECT count(*) FROM Genre');
      const plain = page.getByTestId('ai-msg-assistant').filter({ hasText: 'SELECT count(*) FROM Genre' });
      await plain.getByTestId('ai-insert').waitFor({ timeout: 20000 });
      await page.getByTestId('ai-note-warning').filter({ hasText: 'Not run:' }).waitFor();
      await idle();

      const meta = await page.getByTestId('ai-meta').last().innerText();
      if (/openai-generic|`/.test(meta)) throw new Error(`the answer names its provider by an internal id: ${meta}`);
      await shot('08f-agent-answers');
      await page.getByTestId('ai-toggle').click();
    });
  } finally {
    await stopServer(server.child);
    ai.stop();
    rmSync(dataDir, { recursive: true, force: true });
  }
}
