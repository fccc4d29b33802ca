// The page's one catalogue cache. Reload and DDL clear it; the tree, the data
// view and completion read through it.
import { schema as schemaApi } from '../api';
import type { Column, Table } from '../api/types';
import { CatalogueCache } from './catalogue';

const tables = new CatalogueCache<Table[]>();
const columns = new CatalogueCache<Column[]>();
const listeners = new Set<() => void>();

export const catalogue = {
  tables: (s: string) => tables.get(s, () => schemaApi.tables(s).then((r) => r.tables)),
  columns: (s: string, t: string) => columns.get(`${s}\u0000${t}`, () => schemaApi.columns(s, t).then((r) => r.columns)),
  peekColumns: (s: string, t: string) => columns.peek(`${s}\u0000${t}`),
  clear() {
    tables.clear();
    columns.clear();
    listeners.forEach((l) => l());
  },
  onClear(l: () => void) {
    listeners.add(l);
    return () => void listeners.delete(l);
  },
};
