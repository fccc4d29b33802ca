// A cache of catalogue reads (tables of a schema, columns of a table) shared by
// the tree, the data view and completion. Only successful reads are kept: a
// failed or cancelled read is dropped so the next caller asks again, and a read
// that was still running when the cache was cleared never lands in it.
export class CatalogueCache<T> {
  private done = new Map<string, T>();
  private inflight = new Map<string, Promise<T>>();
  private generation = 0;

  peek(key: string): T | undefined {
    return this.done.get(key);
  }

  get(key: string, load: () => Promise<T>): Promise<T> {
    if (this.done.has(key)) return Promise.resolve(this.done.get(key)!);
    const running = this.inflight.get(key);
    if (running) return running;
    const gen = this.generation;
    const p = load().then(
      (v) => {
        if (this.generation === gen) {
          this.done.set(key, v);
          this.inflight.delete(key);
        }
        return v;
      },
      (e) => {
        if (this.generation === gen) this.inflight.delete(key);
        throw e;
      },
    );
    this.inflight.set(key, p);
    return p;
  }

  // Everything (Reload, DDL, another database), or the keys starting with a prefix.
  clear(prefix?: string) {
    if (prefix === undefined) {
      this.generation++;
      this.done.clear();
      this.inflight.clear();
      return;
    }
    for (const k of [...this.done.keys()]) if (k.startsWith(prefix)) this.done.delete(k);
    for (const k of [...this.inflight.keys()]) if (k.startsWith(prefix)) this.inflight.delete(k);
  }
}

// The schema the tree opens and the workspace starts in: the session's database where it is
// listed as a schema (MySQL and MariaDB list databases so), else the first listed.
export function homeSchema(database: string | null, schemas: readonly string[]): string | null {
  if (database !== null && schemas.includes(database)) return database;
  return schemas[0] ?? null;
}

// The schemas whose tables a search should read next, with at most `limit` reads running:
// `state` holds each schema's tables once asked for ('loading' while the read runs).
export function schemasToRead(schemas: readonly string[], state: Readonly<Record<string, unknown>>, limit: number): string[] {
  const running = schemas.filter((s) => state[s] === 'loading').length;
  const room = Math.max(0, limit - running);
  return room ? schemas.filter((s) => state[s] === undefined).slice(0, room) : [];
}
