// Layout of the schema graph: dagre places the tables left to right, saved
// positions win over the layout, and dragging can snap to a grid.
import dagre from '@dagrejs/dagre';
import type { GraphData, NodePosition } from '../api/types';

export const NODE_W = 220;
export const HEAD_H = 30;
export const COL_H = 20;
export const MAX_COLS = 14;
export const GRID = 20;

export function nodeHeight(columns: number): number {
  return HEAD_H + Math.min(columns, MAX_COLS) * COL_H + (columns > MAX_COLS ? COL_H : 0) + 8;
}

export function snap(v: number, on: boolean, grid = GRID): number {
  return on ? Math.round(v / grid) * grid : v;
}

// The stored table limit: a positive whole number, else none.
export function readLimit(text: string | null): number | null {
  if (!text || !/^\d+$/.test(text.trim())) return null;
  const n = Number(text.trim());
  return n > 0 ? n : null;
}

export function layoutGraph(g: GraphData, saved: Record<string, NodePosition>): Record<string, NodePosition> {
  const d = new dagre.graphlib.Graph();
  d.setGraph({ rankdir: 'LR', nodesep: 30, ranksep: 80, marginx: 20, marginy: 20 });
  d.setDefaultEdgeLabel(() => ({}));
  const ids = new Set(g.nodes.map((n) => n.id));
  for (const n of g.nodes) d.setNode(n.id, { width: NODE_W, height: nodeHeight(n.columns.length) });
  for (const e of g.edges) if (ids.has(e.source) && ids.has(e.target) && e.source !== e.target) d.setEdge(e.source, e.target);
  dagre.layout(d);
  const out: Record<string, NodePosition> = {};
  for (const n of g.nodes) {
    const s = saved[n.id];
    if (s && Number.isFinite(s.x) && Number.isFinite(s.y)) out[n.id] = { x: s.x, y: s.y };
    else {
      const p = d.node(n.id);
      // dagre gives centres; the drawing uses top-left corners.
      out[n.id] = { x: Math.round(p.x - NODE_W / 2), y: Math.round(p.y - nodeHeight(n.columns.length) / 2) };
    }
  }
  return out;
}

// Where an edge leaves its table and where it enters the other, at the rows of the two columns.
export function edgePath(
  from: NodePosition, fromRow: number, to: NodePosition, toRow: number,
): string {
  const y1 = from.y + HEAD_H + (Math.max(0, Math.min(fromRow, MAX_COLS)) + 0.5) * COL_H;
  const y2 = to.y + HEAD_H + (Math.max(0, Math.min(toRow, MAX_COLS)) + 0.5) * COL_H;
  const rightward = to.x >= from.x + NODE_W / 2;
  const x1 = rightward ? from.x + NODE_W : from.x;
  const x2 = rightward ? to.x : to.x + NODE_W;
  const bend = Math.max(40, Math.abs(x2 - x1) / 2) * (rightward ? 1 : -1);
  return `M${x1},${y1} C${x1 + bend},${y1} ${x2 - bend},${y2} ${x2},${y2}`;
}
