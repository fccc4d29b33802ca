// Runs statements one at a time: one outcome per statement, the first failure
// ends the run (later statements are left "skipped"), a statement the server
// wants confirmed waits for the user and a refusal ends the run as well.
import type { StatementSpan } from './sql';

export type StepState = 'pending' | 'running' | 'done' | 'error' | 'cancelled' | 'skipped';

export interface Step<R> {
  span: StatementSpan;
  state: StepState;
  result?: R;
  error?: unknown;
}

export type ExecOutcome<R> =
  | { kind: 'done'; result: R }
  | { kind: 'confirm'; operations: string[]; token: string }
  | { kind: 'error'; error: unknown };

export interface RunHooks<R> {
  exec: (sql: string) => Promise<ExecOutcome<R>>;
  execConfirmed: (sql: string, token: string) => Promise<ExecOutcome<R>>;
  // Resolves true to run the statement, false to stop.
  askConfirm: (step: number, operations: string[]) => Promise<boolean>;
  onChange: (steps: Step<R>[], current: number) => void;
}

export async function runStatements<R>(spans: StatementSpan[], hooks: RunHooks<R>): Promise<Step<R>[]> {
  const steps: Step<R>[] = spans.map((span) => ({ span, state: 'pending' }));
  const publish = (i: number) => hooks.onChange(steps.map((s) => ({ ...s })), i);
  for (let i = 0; i < steps.length; i++) {
    steps[i].state = 'running';
    publish(i);
    let out = await hooks.exec(steps[i].span.text);
    if (out.kind === 'confirm') {
      const ok = await hooks.askConfirm(i, out.operations);
      if (!ok) {
        steps[i].state = 'cancelled';
        for (let j = i + 1; j < steps.length; j++) steps[j].state = 'skipped';
        publish(i);
        return steps;
      }
      out = await hooks.execConfirmed(steps[i].span.text, out.token);
      if (out.kind === 'confirm') out = { kind: 'error', error: new Error('The server asked again for a confirmation it was given.') };
    }
    if (out.kind === 'error') {
      steps[i].state = 'error';
      steps[i].error = out.error;
      for (let j = i + 1; j < steps.length; j++) steps[j].state = 'skipped';
      publish(i);
      return steps;
    }
    steps[i].state = 'done';
    steps[i].result = out.result;
    publish(i);
  }
  return steps;
}

// The page runs one statement at a time across all its tabs (the session has
// one connection); a run queued behind another one knows whose turn it is.
export class RunQueue {
  private tail: Promise<void> = Promise.resolve();
  private owners: string[] = [];

  // Who runs now, when `owner` would have to wait; null when it would start at once.
  blocker(): string | null {
    return this.owners[0] ?? null;
  }

  run<T>(owner: string, job: () => Promise<T>): Promise<T> {
    this.owners.push(owner);
    const go = this.tail.then(job);
    this.tail = go.then(
      () => undefined,
      () => undefined,
    ).finally(() => {
      this.owners.shift();
    });
    return go;
  }
}
