// The grid's rows, drawn straight into the document. While a result scrolls, the rows and
// columns in view change every frame; rebuilding them through React cost more script per
// frame than a frame has to spare. Here each row and cell keeps its element while in view,
// and one that scrolls out is refilled with what scrolls in: a few texts and attributes a
// frame, no elements made or dropped.
import type { Row } from '../api/types';
import { cellKind, displayCell, type CellKind } from '../lib/cells';
import { SlotPool } from '../lib/slots';

const KIND_CLASS: Record<CellKind, string> = { null: 'nul', bool: 'b', number: 'n', text: 's', json: 'j', bytes: 'x' };

export interface BodyItem {
  index: number;
  start: number;
  size: number;
}

export interface BodyState {
  // Another column set starts the body afresh.
  columns: unknown;
  rows: readonly Row[];
  vrows: readonly BodyItem[];
  vcols: readonly BodyItem[];
  width: number;
  binary: readonly boolean[];
  numeric: readonly boolean[];
  rowOffset: number;
  // The selected block (rows r0..r1, columns c0..c1) and the focused cell, if any.
  sel: { r0: number; r1: number; c0: number; c1: number } | null;
  focus: { r: number; c: number } | null;
}

interface CellEl {
  el: HTMLDivElement;
  c: number;
  // What the cell shows now.
  v: unknown;
  kind: CellKind | null;
  r: number;
  left: number;
  width: number;
  cls: string;
}

interface RowEl {
  el: HTMLDivElement;
  gutter: HTMLDivElement;
  r: number;
  top: number;
  width: number;
  cls: string;
  label: number;
  cells: (CellEl | undefined)[];
  // What the row was last filled from: when all of it is the same, the row is left alone.
  row: Row | null;
  vcols: readonly BodyItem[] | null;
  selKey: string;
  focusC: number;
}

export class GridBody {
  private readonly rowSlots = new SlotPool();
  private readonly colSlots = new SlotPool();
  private rowEls: (RowEl | undefined)[] = [];
  private rowsOf: readonly Row[] | null = null;
  private columnsOf: unknown = null;
  private binaryOf: readonly boolean[] | null = null;
  private numericOf: readonly boolean[] | null = null;

  constructor(private readonly box: HTMLElement) {}

  update(s: BodyState): void {
    // A new row set (another result, page or order) starts the row slots afresh, so a fresh
    // result lies in the document in row order; another column set starts everything afresh.
    if (s.columns !== this.columnsOf) {
      this.clear();
      this.columnsOf = s.columns;
    }
    if (s.binary !== this.binaryOf || s.numeric !== this.numericOf) {
      // The column types came or changed: every row is filled again.
      for (const re of this.rowEls) if (re) re.row = null;
      this.binaryOf = s.binary;
      this.numericOf = s.numeric;
    }
    if (s.rows !== this.rowsOf) {
      this.rowSlots.clear();
      this.rowsOf = s.rows;
    }
    const vrows = s.vrows.filter((v) => v.index < s.rows.length);
    const rowSlots = this.rowSlots.assign(vrows.map((v) => v.index));
    const colSlots = this.colSlots.assign(s.vcols.map((v) => v.index));
    const usedCols = new Set(colSlots);
    const used = new Set(rowSlots);
    for (let slot = 0; slot < this.rowEls.length; slot++) {
      const re = this.rowEls[slot];
      if (re && !used.has(slot)) {
        re.el.remove();
        this.rowEls[slot] = undefined;
      }
    }
    for (let i = 0; i < vrows.length; i++) {
      const slot = rowSlots[i];
      const re = this.rowEls[slot] ?? this.makeRow(slot);
      this.fillRow(re, vrows[i], s, colSlots, usedCols);
    }
  }

  // Whether the body was last drawn from this very row set and column set.
  shows(rows: readonly Row[], columns: unknown): boolean {
    return rows === this.rowsOf && columns === this.columnsOf;
  }

  clear(): void {
    for (const re of this.rowEls) re?.el.remove();
    this.rowEls = [];
    this.rowSlots.clear();
    this.colSlots.clear();
    this.rowsOf = null;
  }

  private makeRow(slot: number): RowEl {
    const el = document.createElement('div');
    el.setAttribute('role', 'row');
    const gutter = document.createElement('div');
    gutter.className = 'gutter';
    el.appendChild(gutter);
    const re: RowEl = { el, gutter, r: -1, top: NaN, width: NaN, cls: '', label: NaN, cells: [], row: null, vcols: null, selKey: '', focusC: -1 };
    // Elements keep slot order in the document, so none ever has to move.
    let next: RowEl | undefined;
    for (let k = slot + 1; k < this.rowEls.length && !next; k++) next = this.rowEls[k];
    this.box.insertBefore(el, next ? next.el : null);
    this.rowEls[slot] = re;
    return re;
  }

  private fillRow(re: RowEl, vr: BodyItem, s: BodyState, colSlots: readonly number[], usedCols: ReadonlySet<number>): void {
    const r = vr.index;
    const row = s.rows[r];
    const inRows = s.sel !== null && r >= s.sel.r0 && r <= s.sel.r1;
    const selKey = inRows ? `${s.sel!.c0}:${s.sel!.c1}` : '';
    const focusC = s.focus && s.focus.r === r ? s.focus.c : -1;
    const label = s.rowOffset + r + 1;
    if (re.r === r && re.row === row && re.vcols === s.vcols && re.top === vr.start && re.width === s.width && re.selKey === selKey && re.focusC === focusC && re.label === label) return;
    re.row = row;
    re.vcols = s.vcols;
    re.selKey = selKey;
    re.focusC = focusC;
    const cls = `gr${r % 2 ? ' alt' : ''}${inRows ? ' sel' : ''}`;
    if (re.cls !== cls) re.el.className = re.cls = cls;
    if (re.top !== vr.start) {
      re.top = vr.start;
      re.el.style.top = `${vr.start}px`;
    }
    if (re.width !== s.width) {
      re.width = s.width;
      re.el.style.width = `${s.width}px`;
    }
    if (re.r !== r) {
      re.r = r;
      re.el.setAttribute('aria-rowindex', String(r + 2));
      re.gutter.setAttribute('data-gr', String(r));
    }
    if (re.label !== label) {
      re.label = label;
      re.gutter.textContent = String(label);
    }
    for (let slot = 0; slot < re.cells.length; slot++) {
      const ce = re.cells[slot];
      if (ce && !usedCols.has(slot)) {
        ce.el.remove();
        re.cells[slot] = undefined;
      }
    }
    for (let i = 0; i < s.vcols.length; i++) {
      const vc = s.vcols[i];
      const slot = colSlots[i];
      const ce = re.cells[slot] ?? this.makeCell(re, slot);
      const c = vc.index;
      if (ce.c !== c) {
        ce.c = c;
        ce.el.setAttribute('data-c', String(c));
        ce.el.setAttribute('aria-colindex', String(c + 1));
      }
      if (ce.r !== r) {
        ce.r = r;
        ce.el.setAttribute('data-r', String(r));
      }
      const v = row[c];
      const kind = cellKind(v, s.binary[c]);
      if (ce.v !== v || ce.kind !== kind) {
        ce.v = v;
        ce.kind = kind;
        if (kind === 'null') {
          ce.el.textContent = '';
          const tag = document.createElement('span');
          tag.textContent = 'NULL';
          ce.el.appendChild(tag);
        } else {
          const text = displayCell(v, kind);
          const t = ce.el.firstChild;
          if (t && t === ce.el.lastChild && t.nodeType === Node.TEXT_NODE) t.nodeValue = text;
          else ce.el.textContent = text;
        }
      }
      // Numeric types the wire carries as text (decimals) line up with the integers.
      const k = kind === 'text' && s.numeric[c] ? 'n' : KIND_CLASS[kind];
      const inSel = inRows && c >= s.sel!.c0 && c <= s.sel!.c1;
      const cellCls = `gc ${k}${inSel ? ' in-sel' : ''}${focusC === c ? ' cur' : ''}`;
      if (ce.cls !== cellCls) ce.el.className = ce.cls = cellCls;
      if (ce.left !== vc.start) {
        ce.left = vc.start;
        ce.el.style.left = `${vc.start}px`;
      }
      if (ce.width !== vc.size) {
        ce.width = vc.size;
        ce.el.style.width = `${vc.size}px`;
      }
    }
  }

  private makeCell(re: RowEl, slot: number): CellEl {
    const el = document.createElement('div');
    el.setAttribute('role', 'gridcell');
    const ce: CellEl = { el, c: -1, v: undefined, kind: null, r: -1, left: NaN, width: NaN, cls: '' };
    let next: CellEl | undefined;
    for (let k = slot + 1; k < re.cells.length && !next; k++) next = re.cells[k];
    re.el.insertBefore(el, next ? next.el : null);
    re.cells[slot] = ce;
    return ce;
  }
}
