import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { schema as schemaApi } from '../api';
import type { Column, ForeignKey, Index, Table } from '../api/types';
import { formatCount, Icon } from './ui';
import { catalogue } from '../lib/catalogueStore';
import { schemasToRead } from '../lib/catalogue';

// Table lists read at once while a search reads every schema.
const SEARCH_READS = 4;

type Node =
  | { kind: 'schema'; key: string; depth: number; schema: string }
  | { kind: 'table'; key: string; depth: number; schema: string; table: Table }
  | { kind: 'group'; key: string; depth: number; schema: string; table: string; group: 'cols' | 'idx' | 'fks'; count?: number }
  | { kind: 'column'; key: string; depth: number; column: Column }
  | { kind: 'index'; key: string; depth: number; index: Index }
  | { kind: 'fk'; key: string; depth: number; fk: ForeignKey }
  | { kind: 'info'; key: string; depth: number; text: string }
  | { kind: 'retry'; key: string; depth: number; text: string; schema: string; table?: string };

interface Details {
  columns?: Column[];
  indexes?: Index[];
  fks?: ForeignKey[];
  // The column read failed: shown with a retry, never as "no columns".
  failed?: string;
}

export function SchemaTree(props: {
  schemas: string[];
  currentSchema: string | null;
  selected: { schema: string; table: string } | null;
  supportsForeignKeys: boolean;
  reloadKey: number;
  // Exact counts by "schema\0table", shown instead of the estimate.
  rowCounts?: Record<string, number>;
  onOpenTable: (schema: string, table: Table) => void;
  onColumns: (schema: string, table: string, columns: Column[]) => void;
  onTables: (schema: string, tables: Table[]) => void;
}) {
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set(props.currentSchema ? [`s:${props.currentSchema}`] : []));
  const [tables, setTables] = useState<Record<string, Table[] | 'loading' | { failed: string }>>({});
  const [details, setDetails] = useState<Record<string, Details>>({});
  const detailsRef = useRef(details);
  detailsRef.current = details;
  const loadingDetails = useRef(new Set<string>());
  const [filter, setFilter] = useState('');
  const [focus, setFocus] = useState(0);
  const treeRef = useRef<HTMLDivElement>(null);
  const { onTables, onColumns } = props;

  const loadTables = useCallback(
    async (s: string) => {
      setTables((t) => ({ ...t, [s]: 'loading' }));
      try {
        const r = await catalogue.tables(s);
        setTables((t) => (t[s] === 'loading' ? { ...t, [s]: r } : t));
        onTables(s, r);
      } catch (e) {
        setTables((t) => (t[s] === 'loading' ? { ...t, [s]: { failed: e instanceof Error ? e.message : String(e) } } : t));
      }
    },
    [onTables],
  );

  // Reload after DDL, on schema changes and from the Reload button: everything
  // expanded is read again.
  const reload = useCallback(() => {
    catalogue.clear();
  }, []);
  useEffect(() => {
    if (props.reloadKey) reload();
  }, [props.reloadKey, reload]);
  useEffect(
    () =>
      catalogue.onClear(() => {
        setTables({});
        setDetails({});
        loadingDetails.current.clear();
      }),
    [],
  );

  useEffect(() => {
    if (props.currentSchema) setExpanded((e) => new Set(e).add(`s:${props.currentSchema}`));
  }, [props.currentSchema]);

  useEffect(() => {
    for (const key of expanded) {
      if (key.startsWith('s:')) {
        const s = key.slice(2);
        if (tables[s] === undefined && props.schemas.includes(s)) void loadTables(s);
      }
    }
  }, [expanded, tables, props.schemas, loadTables]);

  // A search covers every schema: those not read yet are read a few at a time.
  const searching = filter.trim() !== '';
  useEffect(() => {
    if (!searching) return;
    for (const s of schemasToRead(props.schemas, tables, SEARCH_READS)) void loadTables(s);
  }, [searching, tables, props.schemas, loadTables]);

  const loadDetails = useCallback(
    async (s: string, t: string, force = false) => {
      const k = `${s}.${t}`;
      const have = detailsRef.current[k];
      if (loadingDetails.current.has(k) || (have && !force && !have.failed)) return;
      loadingDetails.current.add(k);
      setDetails((d) => ({ ...d, [k]: {} }));
      const [cols, idx, fks] = await Promise.allSettled([
        catalogue.columns(s, t),
        schemaApi.indexes(s, t),
        props.supportsForeignKeys ? schemaApi.foreignKeys(s, t) : Promise.resolve({ foreign_keys: [] as ForeignKey[] }),
      ]);
      const d: Details =
        cols.status === 'fulfilled'
          ? {
              columns: cols.value,
              indexes: idx.status === 'fulfilled' ? idx.value.indexes : [],
              fks: fks.status === 'fulfilled' ? fks.value.foreign_keys : [],
            }
          : { failed: cols.reason instanceof Error ? cols.reason.message : String(cols.reason) };
      loadingDetails.current.delete(k);
      // A reload while this was running has cleared the entry: drop the late answer.
      setDetails((x) => (x[k] ? { ...x, [k]: d } : x));
      if (d.columns?.length) onColumns(s, t, d.columns);
    },
    [props.supportsForeignKeys, onColumns],
  );

  // Expanded tables read their details again after a reload cleared them.
  useEffect(() => {
    for (const key of expanded) {
      if (!key.startsWith('t:')) continue;
      const rest = key.slice(2);
      for (const s of props.schemas) {
        if (!rest.startsWith(s + '.')) continue;
        const t = rest.slice(s.length + 1);
        const ts = tables[s];
        if (Array.isArray(ts) && ts.some((x) => x.name === t) && details[`${s}.${t}`] === undefined) void loadDetails(s, t);
      }
    }
  }, [expanded, tables, details, props.schemas, loadDetails]);

  const toggle = (key: string, open?: boolean) => {
    setExpanded((e) => {
      const n = new Set(e);
      const willOpen = open ?? !n.has(key);
      if (willOpen) n.add(key);
      else n.delete(key);
      return n;
    });
  };

  const nodes = useMemo(() => {
    const out: Node[] = [];
    const f = filter.trim().toLowerCase();
    // While searching, a schema shows only when some of its tables match; those still being
    // read are counted below them.
    let unread = 0;
    for (const s of props.schemas) {
      const sk = `s:${s}`;
      const ts = tables[s];
      const shown = Array.isArray(ts) ? (f ? ts.filter((t) => t.name.toLowerCase().includes(f)) : ts) : null;
      if (f && (ts === undefined || ts === 'loading')) {
        unread++;
        continue;
      }
      if (f && shown && !shown.length) continue;
      out.push({ kind: 'schema', key: sk, depth: 0, schema: s });
      if (!expanded.has(sk) && !f) continue;
      if (ts === 'loading') out.push({ kind: 'info', key: `${sk}:l`, depth: 1, text: 'Loading…' });
      if (ts && !Array.isArray(ts) && ts !== 'loading') out.push({ kind: 'retry', key: `${sk}:f`, depth: 1, text: `Could not list the tables: ${ts.failed}`, schema: s });
      if (!shown) continue;
      if (!shown.length) out.push({ kind: 'info', key: `${sk}:e`, depth: 1, text: 'No tables' });
      for (const t of shown) {
        const tk = `t:${s}.${t.name}`;
        out.push({ kind: 'table', key: tk, depth: 1, schema: s, table: t });
        if (!expanded.has(tk)) continue;
        const d = details[`${s}.${t.name}`];
        if (d?.failed) {
          out.push({ kind: 'retry', key: `${tk}:f`, depth: 2, text: `Could not read the columns: ${d.failed}`, schema: s, table: t.name });
          continue;
        }
        if (!d?.columns) {
          out.push({ kind: 'info', key: `${tk}:l`, depth: 2, text: 'Loading…' });
          continue;
        }
        const groups: ['cols' | 'idx' | 'fks', number][] = [['cols', d.columns.length], ['idx', d.indexes?.length ?? 0]];
        if (props.supportsForeignKeys) groups.push(['fks', d.fks?.length ?? 0]);
        for (const [g, count] of groups) {
          const gk = `g:${s}.${t.name}.${g}`;
          out.push({ kind: 'group', key: gk, depth: 2, schema: s, table: t.name, group: g, count });
          if (!expanded.has(gk)) continue;
          if (g === 'cols') d.columns.forEach((c) => out.push({ kind: 'column', key: `${gk}.${c.name}`, depth: 3, column: c }));
          if (g === 'idx') d.indexes?.forEach((ix) => out.push({ kind: 'index', key: `${gk}.${ix.name}`, depth: 3, index: ix }));
          if (g === 'fks') d.fks?.forEach((fk, i) => out.push({ kind: 'fk', key: `${gk}.${fk.name}.${i}`, depth: 3, fk }));
        }
      }
    }
    if (f && unread) out.push({ kind: 'info', key: 'search:l', depth: 0, text: `Searching ${unread === 1 ? '1 more schema' : `${unread} more schemas`}…` });
    else if (f && !out.length) out.push({ kind: 'info', key: 'search:e', depth: 0, text: 'No match' });
    return out;
  }, [props.schemas, expanded, tables, details, filter, props.supportsForeignKeys]);

  const focusIdx = Math.min(focus, Math.max(0, nodes.length - 1));

  useEffect(() => {
    treeRef.current?.querySelector(`[data-idx="${focusIdx}"]`)?.scrollIntoView({ block: 'nearest' });
  }, [focusIdx]);

  const activate = (n: Node, viaKey = false) => {
    if (n.kind === 'schema') toggle(n.key);
    else if (n.kind === 'table') {
      props.onOpenTable(n.schema, n.table);
      if (!viaKey) {
        toggle(n.key);
        void loadDetails(n.schema, n.table.name);
      }
    } else if (n.kind === 'group') toggle(n.key);
    else if (n.kind === 'retry') {
      if (n.table) void loadDetails(n.schema, n.table, true);
      else void loadTables(n.schema);
    }
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    const n = nodes[focusIdx];
    if (!n) return;
    const expandable = n.kind === 'schema' || n.kind === 'table' || n.kind === 'group';
    if (e.key === 'Tab') return;
    if (e.key === 'ArrowDown') setFocus(Math.min(nodes.length - 1, focusIdx + 1));
    else if (e.key === 'ArrowUp') setFocus(Math.max(0, focusIdx - 1));
    else if (e.key === 'ArrowRight' && expandable) {
      if (!expanded.has(n.key)) {
        toggle(n.key, true);
        if (n.kind === 'table') void loadDetails(n.schema, n.table.name);
      } else setFocus(focusIdx + 1);
    } else if (e.key === 'ArrowLeft') {
      if (expandable && expanded.has(n.key)) toggle(n.key, false);
      else {
        for (let i = focusIdx - 1; i >= 0; i--) if (nodes[i].depth < n.depth) return setFocus(i);
      }
    } else if (e.key === 'Enter') activate(n, true);
    else return;
    e.preventDefault();
  };

  return (
    <>
      <div className="tree-head">
        <div className="search">
          <Icon name="search" small />
          <input className="input" placeholder="Filter tables" value={filter} onChange={(e) => setFilter(e.target.value)} aria-label="Filter tables"
            onKeyDown={(e) => {
              if (e.key === 'ArrowDown') {
                e.preventDefault();
                treeRef.current?.focus();
              }
            }} />
        </div>
        <button className="btn ghost icon-only" title="Reload" aria-label="Reload schema" onClick={reload}>
          <Icon name="refresh" small />
        </button>
      </div>
      <div className="tree" tabIndex={0} ref={treeRef} onKeyDown={onKeyDown} role="tree" aria-label="Schema" data-testid="schema-tree">
        {nodes.map((n, i) => (
          <TreeRow key={n.key} n={n} idx={i} focused={i === focusIdx} open={expanded.has(n.key)}
            rows={n.kind === 'table' ? props.rowCounts?.[`${n.schema}\u0000${n.table.name}`] ?? n.table.row_count_estimate : null}
            active={n.kind === 'table' && props.selected?.schema === n.schema && props.selected.table === n.table.name}
            onClick={() => { setFocus(i); activate(n); }} />
        ))}
        {!props.schemas.length && <div className="empty">No schemas</div>}
      </div>
    </>
  );
}

function TreeRow({ n, idx, focused, open, active, rows, onClick }: { n: Node; idx: number; focused: boolean; open: boolean; active: boolean; rows: number | null; onClick: () => void }) {
  const pad = { paddingLeft: 8 + n.depth * 14 };
  const twist = (show: boolean) => (show ? <Icon name={open ? 'chevron-down' : 'chevron-right'} className="twist" /> : <span className="twist" />);
  let body: React.ReactNode;
  switch (n.kind) {
    case 'schema':
      body = <>{twist(true)}<Icon name="schema" small className="i-schema" /><span className="label">{n.schema}</span></>;
      break;
    case 'table':
      body = (
        <>
          {twist(true)}
          <Icon name={n.table.table_type === 'view' ? 'view' : 'table'} small className={n.table.table_type === 'view' ? 'i-view' : 'i-table'} />
          <span className="label">{n.table.name}</span>
          {rows !== null && <span className="meta">{formatCount(rows)}</span>}
        </>
      );
      break;
    case 'group':
      body = <>{twist(true)}<span className="label">{{ cols: 'Columns', idx: 'Indexes', fks: 'Foreign keys' }[n.group]}</span><span className="meta">{n.count}</span></>;
      break;
    case 'column':
      body = (
        <>
          {twist(false)}
          <Icon name={n.column.is_primary_key ? 'key' : 'column'} small className={n.column.is_primary_key ? 'i-key' : 'i-col'} />
          <span className="label">{n.column.name}</span>
          <span className="meta">{n.column.data_type}{n.column.nullable ? '' : ' ·nn'}</span>
        </>
      );
      break;
    case 'index':
      body = <>{twist(false)}<Icon name="index" small className="i-idx" /><span className="label">{n.index.name}</span><span className="meta">{n.index.is_unique ? 'unique ' : ''}({n.index.columns.join(', ')})</span></>;
      break;
    case 'fk':
      body = <>{twist(false)}<Icon name="link" small className="i-fk" /><span className="label">{n.fk.column}</span><span className="meta">→ {n.fk.referenced_table}.{n.fk.referenced_column}</span></>;
      break;
    case 'info':
      return <div className="empty" style={pad}>{n.text}</div>;
    case 'retry':
      return (
        <div className={`node retry${focused ? ' focused' : ''}`} style={pad} data-idx={idx} role="treeitem" onClick={onClick} data-testid="tree-retry">
          <Icon name="warning" small /><span className="label">{n.text}</span><span className="meta">Retry</span>
        </div>
      );
  }
  return (
    <div className={`node${focused ? ' focused' : ''}${active ? ' active' : ''}${n.kind === 'group' ? ' group' : ''}`} style={pad} data-idx={idx}
      role="treeitem" aria-expanded={n.kind === 'column' || n.kind === 'index' || n.kind === 'fk' ? undefined : open} onClick={onClick}>
      {body}
    </div>
  );
}
