// A poll that never overlaps itself: while one call is still waiting on the server, later
// ticks share it instead of stacking further requests behind a slow answer. A call that
// needs an answer from after it was made (after a change) passes fresh: it runs once more
// when the one in flight settles, and fresh calls made meanwhile share that run.
export function oneAtATime<T>(fn: () => Promise<T>): (fresh?: boolean) => Promise<T> {
  let running: Promise<T> | null = null;
  let queued: Promise<T> | null = null;
  const call = (fresh = false): Promise<T> => {
    if (!running) {
      const p = fn().finally(() => {
        if (running === p) running = null;
      });
      running = p;
      return p;
    }
    if (!fresh) return running;
    if (!queued) {
      queued = running.catch(() => undefined).then(() => {
        queued = null;
        return call();
      });
    }
    return queued;
  };
  return call;
}
