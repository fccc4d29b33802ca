// The page's one catalogue cache. Every fact is kept under the connection it was read
// from: a connect, a disconnect or a database switch starts a new connection key and
// drops everything read before, so one database's tables never show under another's.
import { schema as schemaApi } from '../api';
import type { Column, Table } from '../api/types';
import { CatalogueCache } from './catalogue';

export interface CatalogueSource {
  tables: (s: string) => Promise<Table[]>;
  columns: (s: string, t: string) => Promise<Column[]>;
}

export function makeCatalogue(source: CatalogueSource) {
  const tables = new CatalogueCache<Table[]>();
  const columns = new CatalogueCache<Column[]>();
  const listeners = new Set<() => void>();
  let connection = '';
  const colKey = (s: string, t: string) => `${connection}\u0001${s}\u0000${t}`;
  const clear = () => {
    tables.clear();
    columns.clear();
    listeners.forEach((l) => l());
  };
  return {
    tables: (s: string) => tables.get(`${connection}\u0001${s}`, () => source.tables(s)),
    columns: (s: string, t: string) => columns.get(colKey(s, t), () => source.columns(s, t)),
    peekColumns: (s: string, t: string) => columns.peek(colKey(s, t)),
    // Reload and DDL: the same connection, read again.
    clear,
    // A connection starts or ends (connect, disconnect, database switch, session lost).
    setConnection(key: string) {
      connection = key;
      clear();
    },
    connection: () => connection,
    onClear(l: () => void) {
      listeners.add(l);
      return () => void listeners.delete(l);
    },
  };
}

export const catalogue = makeCatalogue({
  tables: (s) => schemaApi.tables(s).then((r) => r.tables),
  columns: (s, t) => schemaApi.columns(s, t).then((r) => r.columns),
});

// Each connect gets a key of its own, even to the same server and database.
let connectionSeq = 0;
export function newConnectionKey(info: { host: string | null; database: string | null } | null): string {
  connectionSeq++;
  return info ? `${connectionSeq}\u0002${info.host ?? ''}\u0002${info.database ?? ''}` : `${connectionSeq}\u0002none`;
}
