import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent as ReactMouseEvent } from 'react';
import { elementScroll, observeElementOffset, observeElementRect, useVirtualizer, Virtualizer, type Range, type VirtualizerOptions } from '@tanstack/react-virtual';
import type { CellValue, Column, Row, TypeDefinition } from '../api/types';
import { bytesToBase64, bytesToText, cellKind, cellText, displayCell, isBinaryColumn, toTsv } from '../lib/cells';
import { Icon, toast } from './ui';
import { columnCategory } from '../lib/filters';
import { nextSort, sortOrder, type SortState } from '../lib/sortRows';
import { GridBody } from './gridBody';
import { steadyWindow } from '../lib/slots';

const ROW_H = 24;
const HEAD_H = 28;
const GUTTER = 52;

interface Pos {
  r: number;
  c: number;
}
interface Sel {
  anchor: Pos;
  focus: Pos;
}

export interface GridProps {
  columns: Column[];
  rows: Row[];
  types: readonly TypeDefinition[];
  rowOffset?: number;
  editable?: boolean;
  // Rows are named by their index in `rows`, whatever order the grid shows them in.
  onEditCell?: (row: number, col: number) => void;
  onDeleteRows?: (rows: number[]) => void;
  // Told when the user sorts by a column or clears the sort.
  onSortChange?: (sort: SortState | null) => void;
  // A sort its owner applies (a table sorted by the server): the grid shows its arrow,
  // reports header clicks and keeps the rows in the order they came.
  sort?: SortState | null;
  testId?: string;
}

// SQLite reports a column without a declared type as "NULL"; that is no type.
export function shownType(t: string): string {
  return !t || t.toUpperCase() === 'NULL' ? '' : t;
}

function initialWidths(columns: Column[], rows: Row[], binary: boolean[]): number[] {
  const sample = rows.slice(0, 60);
  return columns.map((col, c) => {
    let chars = col.name.length + Math.min(shownType(col.data_type).length, 14) * 0.85 + (col.is_primary_key ? 3 : 0) + 2;
    for (const row of sample) {
      const v = row[c];
      const len = displayCell(v, cellKind(v, binary[c])).length;
      if (len > chars) chars = len;
    }
    return Math.max(64, Math.min(380, Math.round(chars * 7.3 + 22)));
  });
}

type RowOptions = Omit<VirtualizerOptions<HTMLDivElement, Element>, 'observeElementRect' | 'observeElementOffset' | 'scrollToFn' | 'onChange'>;

// The rows' virtualizer, without a React render each time the rows in view change: GridBody
// draws them (`onChange` hears of it). Mounted the way useVirtualizer mounts its own.
function useRowVirtualizer(options: RowOptions, onChange: (sync: boolean) => void) {
  const changed = useRef(onChange);
  changed.current = onChange;
  const held = useRef<Virtualizer<HTMLDivElement, Element> | null>(null);
  // As many rows as the viewport can touch, plus the overscan on both sides, whatever the offset.
  const extract = useCallback((r: Range) => {
    const height = held.current?.scrollRect?.height ?? 0;
    return steadyWindow(r, Math.ceil(height / ROW_H) + 1 + 2 * r.overscan);
  }, []);
  const full: VirtualizerOptions<HTMLDivElement, Element> = {
    observeElementRect,
    observeElementOffset,
    scrollToFn: elementScroll,
    rangeExtractor: extract,
    ...options,
    onChange: (_v, sync) => changed.current(sync),
  };
  const [v] = useState(() => new Virtualizer(full));
  held.current = v;
  v.setOptions(full);
  useLayoutEffect(() => v._didMount(), [v]);
  useLayoutEffect(() => v._willUpdate());
  return v;
}

// The items the viewport shows, without those kept ready past its edges.
function inView<T extends { index: number }>(items: T[], range: { startIndex: number; endIndex: number } | null): T[] {
  return range ? items.filter((it) => it.index >= range.startIndex && it.index <= range.endIndex) : items;
}

async function copyText(text: string) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const ta = document.createElement('textarea');
    ta.value = text;
    document.body.appendChild(ta);
    ta.select();
    document.execCommand('copy');
    ta.remove();
  }
}

function bounds(sel: Sel) {
  return {
    r0: Math.min(sel.anchor.r, sel.focus.r),
    r1: Math.max(sel.anchor.r, sel.focus.r),
    c0: Math.min(sel.anchor.c, sel.focus.c),
    c1: Math.max(sel.anchor.c, sel.focus.c),
  };
}

export const ResultGrid = memo(function ResultGrid(props: GridProps) {
  const { columns, types } = props;
  const scrollRef = useRef<HTMLDivElement>(null);
  const binary = useMemo(() => columns.map((c) => isBinaryColumn(c, types)), [columns, types]);
  const numeric = useMemo(() => columns.map((c) => columnCategory(c, types) === 'numeric'), [columns, types]);
  const [ownSort, setSortState] = useState<SortState | null>(null);
  const outside = props.sort !== undefined;
  const sort = outside ? props.sort ?? null : ownSort;
  const onSortChange = props.onSortChange;
  const setSort = useCallback((s: SortState | null) => {
    if (!outside) setSortState(s);
    onSortChange?.(s);
  }, [onSortChange, outside]);
  // The order shown: indices into props.rows (null while unsorted, or sorted by the owner).
  const order = useMemo(() => (!outside && sort && sort.column < columns.length ? sortOrder(props.rows, sort, numeric[sort.column]) : null), [props.rows, sort, numeric, columns.length, outside]);
  const rows = useMemo(() => (order ? order.map((i) => props.rows[i]) : props.rows), [order, props.rows]);
  const source = useCallback((r: number) => (order ? order[r] : r), [order]);
  const [widths, setWidths] = useState(() => initialWidths(columns, rows, binary));
  const [sel, setSel] = useState<Sel | null>(null);
  const [drawer, setDrawer] = useState(() => localStorage.getItem('lumvexdb.cellDrawer.open') === 'true');
  const [resizing, setResizing] = useState<number | null>(null);

  useEffect(() => {
    setWidths(initialWidths(columns, rows, binary));
    setSel(null);
    setSortState(null);
    // Only a new column set resets widths; paging keeps them.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [columns]);

  // A scroll's own change is drawn by the scroll listener below, once every listener has read
  // the new offset; any other (a resize, the end of scrolling) is drawn at once.
  const paint = useRef(() => {});
  const rowV = useRowVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_H,
    overscan: 6,
    paddingStart: HEAD_H,
    scrollPaddingStart: HEAD_H,
  }, (sync) => {
    if (!sync) paint.current();
  });
  const colV = useVirtualizer({
    horizontal: true,
    count: columns.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: (i) => widths[i] ?? 120,
    overscan: 2,
    paddingStart: GUTTER,
    scrollPaddingStart: GUTTER,
    useFlushSync: false,
  });
  useLayoutEffect(() => colV.measure(), [widths, colV]);

  // Lets the performance check see when a new result reached the screen.
  useLayoutEffect(() => {
    requestAnimationFrame(() => performance.mark('lumvex-grid-painted'));
  }, [rows]);

  const setDrawerOpen = (open: boolean) => {
    setDrawer(open);
    localStorage.setItem('lumvexdb.cellDrawer.open', String(open));
  };

  const moveTo = useCallback(
    (p: Pos, extend: boolean) => {
      const r = Math.max(0, Math.min(rows.length - 1, p.r));
      const c = Math.max(0, Math.min(columns.length - 1, p.c));
      setSel((s) => (extend && s ? { anchor: s.anchor, focus: { r, c } } : { anchor: { r, c }, focus: { r, c } }));
      rowV.scrollToIndex(r);
      colV.scrollToIndex(c);
    },
    [rows.length, columns.length, rowV, colV],
  );

  const selectionText = (withHeaders: boolean) => {
    if (!sel) return '';
    const { r0, r1, c0, c1 } = bounds(sel);
    const out: string[][] = [];
    for (let r = r0; r <= r1; r++) {
      const line: string[] = [];
      for (let c = c0; c <= c1; c++) line.push(cellText(rows[r][c], cellKind(rows[r][c], binary[c])));
      out.push(line);
    }
    return toTsv(withHeaders ? columns.slice(c0, c1 + 1).map((c) => c.name) : null, out);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (!rows.length || !columns.length) return;
    const f = sel?.focus ?? { r: 0, c: 0 };
    const mod = e.ctrlKey || e.metaKey;
    const page = Math.max(1, Math.floor((scrollRef.current?.clientHeight ?? 400) / ROW_H) - 2);
    const keys: Record<string, () => void> = {
      ArrowDown: () => moveTo({ r: mod ? rows.length - 1 : f.r + 1, c: f.c }, e.shiftKey),
      ArrowUp: () => moveTo({ r: mod ? 0 : f.r - 1, c: f.c }, e.shiftKey),
      ArrowRight: () => moveTo({ r: f.r, c: mod ? columns.length - 1 : f.c + 1 }, e.shiftKey),
      ArrowLeft: () => moveTo({ r: f.r, c: mod ? 0 : f.c - 1 }, e.shiftKey),
      PageDown: () => moveTo({ r: f.r + page, c: f.c }, e.shiftKey),
      PageUp: () => moveTo({ r: f.r - page, c: f.c }, e.shiftKey),
      Home: () => moveTo({ r: mod ? 0 : f.r, c: 0 }, e.shiftKey),
      End: () => moveTo({ r: mod ? rows.length - 1 : f.r, c: columns.length - 1 }, e.shiftKey),
    };
    // Tab is left to the browser: it moves the focus out of the grid.
    if (keys[e.key]) {
      e.preventDefault();
      keys[e.key]();
    } else if (mod && e.key.toLowerCase() === 'a') {
      e.preventDefault();
      setSel({ anchor: { r: 0, c: 0 }, focus: { r: rows.length - 1, c: columns.length - 1 } });
    } else if (mod && e.key.toLowerCase() === 'c' && sel) {
      e.preventDefault();
      const withHeaders = e.shiftKey || localStorage.getItem('lumvexdb.copy.includeHeaders') === 'true';
      void copyText(selectionText(withHeaders)).then(() => {
        const { r0, r1, c0, c1 } = bounds(sel);
        toast('ok', 'Copied', `${(r1 - r0 + 1) * (c1 - c0 + 1)} cell(s)${withHeaders ? ' with headers' : ''}`);
      });
    } else if (e.key === 'Enter' && sel && !mod) {
      e.preventDefault();
      if (props.editable && props.onEditCell) props.onEditCell(source(f.r), f.c);
      else setDrawerOpen(true);
    } else if (e.key === 'F2' && sel && props.editable && props.onEditCell) {
      e.preventDefault();
      props.onEditCell(source(f.r), f.c);
    } else if (e.key === ' ' && sel) {
      e.preventDefault();
      setDrawerOpen(!drawer);
    } else if (e.key === 'Delete' && sel && props.editable && props.onDeleteRows) {
      e.preventDefault();
      const { r0, r1 } = bounds(sel);
      props.onDeleteRows(Array.from({ length: r1 - r0 + 1 }, (_, i) => source(r0 + i)));
    } else if (e.key === 'Escape' && drawer) {
      setDrawerOpen(false);
    }
  };

  const cellFromEvent = (e: ReactMouseEvent): Pos | null => {
    const el = (e.target as HTMLElement).closest('[data-c]') as HTMLElement | null;
    if (!el) return null;
    return { r: Number(el.dataset.r), c: Number(el.dataset.c) };
  };

  const onMouseDown = (e: ReactMouseEvent) => {
    const head = (e.target as HTMLElement).closest('[data-hc]') as HTMLElement | null;
    if (head) {
      const c = Number(head.dataset.hc);
      // A plain click sorts; Ctrl (or Shift, to extend) selects the column.
      if (!e.shiftKey && !e.ctrlKey && !e.metaKey) {
        if (e.button === 0) setSort(nextSort(sort, c));
        return;
      }
      if (rows.length) setSel((s) => (e.shiftKey && s ? { anchor: { r: 0, c: s.anchor.c }, focus: { r: rows.length - 1, c } } : { anchor: { r: 0, c }, focus: { r: rows.length - 1, c } }));
      return;
    }
    const gut = (e.target as HTMLElement).closest('[data-gr]') as HTMLElement | null;
    if (gut) {
      const r = Number(gut.dataset.gr);
      setSel((s) =>
        e.shiftKey && s ? { anchor: { r: s.anchor.r, c: 0 }, focus: { r, c: columns.length - 1 } } : { anchor: { r, c: 0 }, focus: { r, c: columns.length - 1 } },
      );
      return;
    }
    const p = cellFromEvent(e);
    if (!p) return;
    setSel((s) => (e.shiftKey && s ? { anchor: s.anchor, focus: p } : { anchor: p, focus: p }));
  };

  const onDoubleClick = (e: ReactMouseEvent) => {
    const p = cellFromEvent(e);
    if (!p) return;
    if (props.editable && props.onEditCell) props.onEditCell(source(p.r), p.c);
    else setDrawerOpen(true);
  };

  const startResize = (c: number, e: ReactMouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const x0 = e.clientX;
    const w0 = widths[c];
    setResizing(c);
    const move = (ev: MouseEvent) => setWidths((ws) => ws.map((w, i) => (i === c ? Math.max(40, w0 + ev.clientX - x0) : w)));
    const up = () => {
      setResizing(null);
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  const b = sel ? bounds(sel) : null;
  const vcols = colV.getVirtualItems();
  const totalW = colV.getTotalSize();
  const colsKey = vcols.length ? `${vcols[0].index}:${vcols[vcols.length - 1].index}:${totalW}` : '';
  const focus = sel?.focus;
  // The rows themselves are drawn by GridBody: after every render, and while scrolling in the
  // scroll event itself, after the virtualizers' listeners (which come first) have read the new
  // offset, so that the frame lays the rows out once with everything else instead of a read
  // forcing it early. A new result first gets only the cells in view, so that its first frame
  // lays out no more than it shows; the rows and columns kept ready past the edges follow two
  // frames later, or with the next scroll.
  const bodyRef = useRef<HTMLDivElement>(null);
  const body = useRef<GridBody | null>(null);
  const inViewOnly = useRef(false);
  const later = useRef(0);
  const drawn = useRef<[number, number]>([0, -1]);
  const holdEdges = () => {
    inViewOnly.current = true;
    cancelAnimationFrame(later.current);
    later.current = requestAnimationFrame(() => {
      later.current = requestAnimationFrame(() => {
        inViewOnly.current = false;
        paint.current();
      });
    });
  };
  const rowOffset = props.rowOffset ?? 0;
  useLayoutEffect(() => {
    if (!bodyRef.current) return;
    const gb = (body.current ??= new GridBody(bodyRef.current));
    if (!gb.shows(rows, columns)) holdEdges();
    const fixed = { columns, rows, binary, numeric, rowOffset, sel: b, focus: focus ?? null };
    paint.current = () => {
      const vrows = rowV.getVirtualItems();
      const vcols = colV.getVirtualItems();
      const shown = inViewOnly.current ? inView(vrows, rowV.range) : vrows;
      drawn.current = shown.length ? [shown[0].index, shown[shown.length - 1].index] : [0, -1];
      gb.update({ ...fixed, vrows: shown, vcols: inViewOnly.current ? inView(vcols, colV.range) : vcols, width: colV.getTotalSize() });
    };
    paint.current();
  });
  useEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    // A jump past every row drawn (the scroll bar dragged, Ctrl+End) refills them all, and is
    // held to the rows in view like a new result; a scroll that keeps some rows is drawn whole.
    const onScroll = () => {
      const items = rowV.getVirtualItems();
      const [first, last] = drawn.current;
      if (items.length && (items[0].index > last || items[items.length - 1].index < first)) holdEdges();
      else inViewOnly.current = false;
      paint.current();
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      el.removeEventListener('scroll', onScroll);
      cancelAnimationFrame(later.current);
    };
  }, []);
  const selC0 = b ? b.c0 : -1;
  const selC1 = b ? b.c1 : -2;
  // The header changes only with its columns.
  const head = useMemo(
    () => (
      <div className="grid-head" style={{ width: totalW }}>
        <div className="gutter-h" style={{ left: 0 }} />
        {vcols.map((vc) => {
          const col = columns[vc.index];
          const dir = sort?.column === vc.index ? sort.dir : null;
          return (
            <div key={vc.key} data-hc={vc.index} className={`gh${vc.index >= selC0 && vc.index <= selC1 ? ' sel' : ''}${numeric[vc.index] ? ' num' : ''}`} style={{ left: vc.start, width: vc.size }}
              title={`${col.name}${shownType(col.data_type) ? ' · ' + col.data_type : ''}${col.nullable ? '' : ' · not null'} — click to sort, Ctrl+click to select`}
              role="columnheader" aria-colindex={vc.index + 1} aria-sort={dir === 'asc' ? 'ascending' : dir === 'desc' ? 'descending' : 'none'}>
              {col.is_primary_key && <Icon name="key" small className="pk" />}
              <span className="nm">{col.name}</span>
              {shownType(col.data_type) && <span className="ty">{shownType(col.data_type)}</span>}
              {dir && <span className="sort" data-testid="sort-arrow" aria-hidden="true">{dir === 'asc' ? '▲' : '▼'}</span>}
              <span className={`rz${resizing === vc.index ? ' active' : ''}`} onMouseDown={(e) => startResize(vc.index, e)} />
            </div>
          );
        })}
      </div>
    ),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [colsKey, sort, selC0, selC1, resizing, numeric, columns, widths],
  );

  return (
    <div className="grid-wrap">
      <div
        className="grid"
        ref={scrollRef}
        tabIndex={0}
        data-grid=""
        data-testid={props.testId ?? 'grid'}
        role="grid"
        aria-rowcount={rows.length}
        aria-colcount={columns.length}
        onKeyDown={onKeyDown}
        onMouseDown={onMouseDown}
        onDoubleClick={onDoubleClick}
      >
        <div className="grid-inner" style={{ width: totalW, height: rowV.getTotalSize() }}>
          {head}
          <div ref={bodyRef} />
        </div>
        {!rows.length && <div className="grid-empty" data-testid="no-rows">No rows returned</div>}
      </div>
      {drawer && (
        <CellDrawer
          column={focus ? columns[focus.c] : undefined}
          value={focus ? rows[focus.r]?.[focus.c] : undefined}
          binary={focus ? binary[focus.c] : false}
          onClose={() => setDrawerOpen(false)}
        />
      )}
    </div>
  );
});

function CellDrawer(props: { column?: Column; value: CellValue | undefined; binary: boolean; onClose: () => void }) {
  const [bytesView, setBytesView] = useState<'hex' | 'base64' | 'text'>('hex');
  const v = props.value;
  const kind = v === undefined ? null : cellKind(v, props.binary);
  let body: React.ReactNode = <div className="muted">Select a cell to see its full value.</div>;
  let text = '';
  if (kind === 'null') body = <div className="gc nul" style={{ position: 'static', border: 0 }}><span>NULL</span></div>;
  else if (kind === 'bytes') {
    const bytes = v as number[];
    const t = bytesToText(bytes);
    text = bytesView === 'hex' ? cellText(v!, 'bytes') : bytesView === 'base64' ? bytesToBase64(bytes) : (t ?? '');
    body = (
      <>
        <div className="drawer-meta">
          <span className="badge">{bytes.length} bytes</span>
          <div className="seg">
            {(['hex', 'base64', 'text'] as const).map((m) => (
              <button key={m} aria-pressed={bytesView === m} onClick={() => setBytesView(m)} disabled={m === 'text' && t === null}>{m}</button>
            ))}
          </div>
        </div>
        <pre className="hex">{text}</pre>
      </>
    );
  } else if (kind) {
    text = cellText(v!, kind, true);
    body = <pre>{text}</pre>;
  }
  return (
    <aside className="drawer" data-testid="cell-drawer">
      <div className="drawer-head">
        <b>{props.column?.name ?? 'Cell'}</b>
        {props.column && <span className="badge">{props.column.data_type}</span>}
        {kind && <span className="badge accent">{kind}</span>}
        <span className="spacer" />
        <button className="btn ghost icon-only sm" aria-label="Copy value" disabled={!text} onClick={() => void copyText(text).then(() => toast('ok', 'Copied'))}>
          <Icon name="copy" small />
        </button>
        <button className="btn ghost icon-only sm" aria-label="Close viewer" onClick={props.onClose}><Icon name="close" small /></button>
      </div>
      <div className="drawer-body">{body}</div>
    </aside>
  );
}
