// AI settings saved from the page, with the key in the system key store, outlive a restart:
// the restarted server makes their provider before anyone asks for it, and the assistant
// lists it by name and answers through it. The provider is the scripted stand-in of the
// server's acceptance tests (server/tests/acceptance/fake_openai.py); no AI variables are
// set, so only the stored settings can name it.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startScriptedAi } from './agent_walk.mjs';

// The first frame the chat socket sends, read by the page itself.
function firstChatFrame(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/api/ws/ai-chat`);
    const timer = setTimeout(() => { ws.close(); resolve('no frame within 10 s'); }, 10000);
    ws.onmessage = (ev) => { clearTimeout(timer); ws.close(); resolve(String(ev.data)); };
    ws.onclose = (ev) => { clearTimeout(timer); resolve(`closed ${ev.code}`); };
  }));
}

// ctx: page, step, skip, shot, startServer, stopServer, origins, waitForWorkspace, noteSlowest, repo
export async function aiSettingsWalk(ctx) {
  const { page, step, skip, shot, startServer, stopServer, origins, waitForWorkspace, noteSlowest, repo } = ctx;
  const name = 'keeps the AI settings across a restart and answers through them';
  const ai = await startScriptedAi(repo);
  if (!ai) return skip(name, 'the scripted AI stand-in did not start (python3)');
  const dataDir = mkdtempSync(join(tmpdir(), 'lumvex-e2e-settings-'));
  // Nothing from the walk's own environment may name a provider.
  const noAiEnv = { LUMVEXDB_AI_PROVIDER: '', LUMVEXDB_AI_API_KEY: '', LUMVEXDB_AI_MODEL: '', LUMVEXDB_AI_BASE_URL: '' };
  let server = await startServer(noAiEnv, dataDir);
  const open = async () => {
    origins.add(new URL(server.launchUrl).origin);
    await noteSlowest();
    await page.goto(server.launchUrl);
    await page.getByTestId('demo').click();
    await waitForWorkspace();
  };
  try {
    await open();
    const settings = await page.evaluate(async () => (await (await fetch('/api/settings/ai')).json()).data);
    if (!settings?.has_secret_store) {
      skip(name, 'the server has no key store (run it with --keyring under auth/tests/with_keyring.sh)');
      return;
    }
    await step(name, async () => {
      await page.getByTestId('ai-toggle').click();
      await page.getByTestId('ai-off').waitFor({ timeout: 15000 });
      await page.getByTestId('ai-toggle').click();

      await page.evaluate(() => window.dispatchEvent(new CustomEvent('lumvexdb-open-settings', { detail: { section: 'ai' } })));
      await page.getByTestId('ai-settings').waitFor();
      await page.getByTestId('ai-provider').selectOption('openai-generic');
      await page.getByTestId('ai-model').fill('fake-model');
      await page.getByTestId('ai-base-url').fill(`http://127.0.0.1:${ai.port}/v1`);
      await page.getByTestId('ai-api-key').fill('settings-walk-key');
      await page.getByTestId('ai-save').click();
      await page.getByTestId('ai-key-state').filter({ hasText: 'A key is stored' }).waitFor();
      await page.getByTestId('settings-done').click();

      await stopServer(server.child);
      server = await startServer(noAiEnv, dataDir);
      await open();
      // Before anything asks for the providers: the start-up made the stored one already.
      const first = await firstChatFrame(page);
      if (first !== '{"type":"status","state":"ready"}') throw new Error(`the restarted server's chat socket opens with ${first}`);

      await page.getByTestId('ai-toggle').click();
      await page.getByTestId('ai-link').filter({ hasText: 'OpenAI-compatible' }).waitFor({ timeout: 15000 });
      if (await page.getByTestId('ai-off').count()) throw new Error(`the panel says: ${await page.getByTestId('ai-off').innerText()}`);
      await page.getByTestId('ai-input').fill('run exactly: SELECT count(*) FROM Genre');
      await page.getByTestId('ai-send').click();
      const answer = page.getByTestId('ai-msg-assistant').filter({ hasText: 'Running it:' });
      await answer.getByTestId('ai-insert').waitFor({ timeout: 20000 });
      const meta = await answer.getByTestId('ai-meta').innerText();
      if (!meta.startsWith('OpenAI-compatible')) throw new Error(`the answer is signed ${meta}`);
      await shot('08g-assistant-after-restart');
      await page.getByTestId('ai-toggle').click();
    });
  } finally {
    await stopServer(server.child);
    ai.stop();
    rmSync(dataDir, { recursive: true, force: true });
  }
}
