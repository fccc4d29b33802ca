// The notebook's stored form and its delayed save.
export type CellType = 'sql' | 'markdown';

export interface NotebookCell {
  id: string;
  cell_type: CellType;
  content: string;
}

export const NOTEBOOK_ID = 'default';
export const SAVE_DELAY_MS = 2000;

// Results stay on the page: only id, type and text are stored.
export function scratchpadBody(title: string, cells: readonly NotebookCell[]) {
  return { title, cells: cells.map((c) => ({ id: c.id, cell_type: c.cell_type, content: c.content })) };
}

// Reads cells back from a stored scratchpad, dropping entries of another shape.
export function storedCells(value: unknown): NotebookCell[] {
  const cells = value && typeof value === 'object' ? (value as { cells?: unknown }).cells : undefined;
  if (!Array.isArray(cells)) return [];
  return cells.flatMap((c) => {
    if (!c || typeof c !== 'object') return [];
    const { id, cell_type, content } = c as Record<string, unknown>;
    if (typeof id !== 'string' || typeof content !== 'string') return [];
    return [{ id, cell_type: cell_type === 'markdown' ? 'markdown' : 'sql', content }];
  });
}

let seq = 0;
export function newCellId(): string {
  seq++;
  return `c-${Date.now().toString(36)}-${seq}`;
}

// Calls save with the latest value once nothing has changed for `delayMs`.
export function debouncedSaver<T>(save: (v: T) => void, delayMs = SAVE_DELAY_MS) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let pending: { v: T } | null = null;
  const fire = () => {
    timer = undefined;
    if (!pending) return;
    const { v } = pending;
    pending = null;
    save(v);
  };
  return {
    change(v: T) {
      pending = { v };
      clearTimeout(timer);
      timer = setTimeout(fire, delayMs);
    },
    // Leaving the view saves what is waiting at once.
    flush() {
      clearTimeout(timer);
      fire();
    },
    cancel() {
      clearTimeout(timer);
      timer = undefined;
      pending = null;
    },
  };
}
