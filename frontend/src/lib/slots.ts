// Gives each row (or column) in a scrolling window a slot that it keeps while it stays in
// view; one that leaves frees its slot for one that comes in. Keyed by slot, the grid's
// elements are refilled in place instead of being torn down and built again every frame.
export class SlotPool {
  private slotOf = new Map<number, number>();
  private free: number[] = [];
  private size = 0;

  // Slots for the indices now in view, in their order; no two share one.
  assign(indices: readonly number[]): number[] {
    if (this.slotOf.size) {
      const keep = new Set(indices);
      for (const [index, slot] of this.slotOf) {
        if (!keep.has(index)) {
          this.slotOf.delete(index);
          this.free.push(slot);
        }
      }
    }
    return indices.map((index) => {
      let slot = this.slotOf.get(index);
      if (slot === undefined) {
        slot = this.free.pop() ?? this.size++;
        this.slotOf.set(index, slot);
      }
      return slot;
    });
  }

  clear(): void {
    this.slotOf.clear();
    this.free = [];
    this.size = 0;
  }
}

// The rows to keep drawn: those in view plus `overscan` past either edge, always `size` of them
// (when the list has that many). Left to itself the count changes by one as rows cross the
// edges, and every change makes or drops a whole row of cells.
export function steadyWindow(range: { startIndex: number; endIndex: number; overscan: number; count: number }, size: number): number[] {
  const n = Math.min(range.count, Math.max(size, range.endIndex - range.startIndex + 1 + 2 * range.overscan));
  const first = Math.max(0, Math.min(range.startIndex - range.overscan, range.count - n));
  const out = new Array<number>(n);
  for (let i = 0; i < n; i++) out[i] = first + i;
  return out;
}
