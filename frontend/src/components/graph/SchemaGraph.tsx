import { useEffect, useMemo, useRef, useState } from 'react';
import { graph as graphApi } from '../../api';
import type { GraphData, GraphState, NodePosition, Table } from '../../api/types';
import { COL_H, edgePath, HEAD_H, layoutGraph, MAX_COLS, NODE_W, nodeHeight, readLimit, snap } from '../../lib/graph';
import { ErrorAlert, Icon } from '../ui';

type Viewport = { x: number; y: number; zoom: number };

export default function SchemaGraph(props: { schema: string; onOpenTable: (t: Table) => void }) {
  const [data, setData] = useState<GraphData | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [pos, setPos] = useState<Record<string, NodePosition>>({});
  const [view, setView] = useState<Viewport>({ x: 0, y: 0, zoom: 1 });
  const [limitText, setLimitText] = useState(() => localStorage.getItem('lumvexdb_graph_table_limit') ?? '');
  const [snapOn, setSnapOn] = useState(() => localStorage.getItem('lumvexdb_graph_snap_to_grid') === 'true');
  const [stateServed, setStateServed] = useState(true);
  const limit = readLimit(limitText);
  const dirty = useRef(false);
  const drag = useRef<null | { id: string | null; x0: number; y0: number; start: NodePosition | Viewport }>(null);

  useEffect(() => {
    let live = true;
    setData(null);
    setError(null);
    (async () => {
      try {
        const [g, st] = await Promise.all([
          graphApi.get(props.schema, limit),
          graphApi.state(props.schema).catch(() => {
            setStateServed(false);
            return null;
          }),
        ]);
        if (!live) return;
        setData(g);
        setPos(layoutGraph(g, st?.node_positions ?? {}));
        if (st?.viewport) setView(st.viewport);
      } catch (e) {
        if (live) setError(e);
      }
    })();
    return () => {
      live = false;
    };
  }, [props.schema, limit]);

  // Positions and viewport go back to the server a moment after the last move.
  useEffect(() => {
    if (!dirty.current || !stateServed) return;
    const t = setTimeout(() => {
      const st: GraphState = { node_positions: pos, viewport: view };
      graphApi.saveState(props.schema, st).catch(() => undefined);
    }, 600);
    return () => clearTimeout(t);
  }, [pos, view, props.schema, stateServed]);

  const rows = useMemo(() => {
    const m = new Map<string, Map<string, number>>();
    for (const n of data?.nodes ?? []) m.set(n.id, new Map(n.columns.map((c, i) => [c.name, i])));
    return m;
  }, [data]);

  const toGraph = (e: React.PointerEvent) => ({ x: e.clientX / view.zoom, y: e.clientY / view.zoom });

  const onPointerDown = (e: React.PointerEvent, id: string | null) => {
    e.stopPropagation();
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    const p = id ? toGraph(e) : { x: e.clientX, y: e.clientY };
    drag.current = { id, x0: p.x, y0: p.y, start: id ? pos[id] : view };
  };
  const onPointerMove = (e: React.PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    if (d.id) {
      const p = toGraph(e);
      const s = d.start as NodePosition;
      const id = d.id;
      dirty.current = true;
      setPos((ps) => ({ ...ps, [id]: { x: snap(s.x + p.x - d.x0, snapOn), y: snap(s.y + p.y - d.y0, snapOn) } }));
    } else {
      const s = d.start as Viewport;
      dirty.current = true;
      setView({ ...s, x: s.x + e.clientX - d.x0, y: s.y + e.clientY - d.y0 });
    }
  };
  const onPointerUp = () => {
    drag.current = null;
  };
  const onWheel = (e: React.WheelEvent) => {
    const zoom = Math.max(0.2, Math.min(2.5, view.zoom * (e.deltaY < 0 ? 1.1 : 1 / 1.1)));
    dirty.current = true;
    setView({ ...view, zoom });
  };

  return (
    <div className="graph" data-testid="graph">
      <div className="toolbar">
        <b>{props.schema}</b>
        <span className="muted">{data ? `${data.nodes.length} tables · ${data.edges.length} links` : ''}</span>
        <span className="spacer" />
        <label className="check"><input type="checkbox" checked={snapOn} onChange={(e) => { setSnapOn(e.target.checked); localStorage.setItem('lumvexdb_graph_snap_to_grid', String(e.target.checked)); }} data-testid="graph-snap" /> Snap to grid</label>
        <label className="switcher">Tables
          <input className="input sm" style={{ width: 70 }} value={limitText} placeholder="all" inputMode="numeric" aria-label="Table limit" data-testid="graph-limit"
            onChange={(e) => { setLimitText(e.target.value); localStorage.setItem('lumvexdb_graph_table_limit', e.target.value); }} />
        </label>
        <button className="btn ghost sm" onClick={() => { if (data) { dirty.current = true; setPos(layoutGraph(data, {})); setView({ x: 0, y: 0, zoom: 1 }); } }}><Icon name="refresh" small /> Arrange</button>
      </div>
      {error !== null && <div className="error-panel"><ErrorAlert error={error} /></div>}
      {!data && error === null && <div className="placeholder">Loading…</div>}
      {data && (
        <svg className="graph-canvas" onPointerDown={(e) => onPointerDown(e, null)} onPointerMove={onPointerMove} onPointerUp={onPointerUp} onWheel={onWheel} role="img" aria-label={`Tables of ${props.schema}`}>
          <defs>
            <marker id="fk-arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="8" markerHeight="8" orient="auto-start-reverse">
              <path d="M0,0 L10,5 L0,10 z" className="graph-arrow" />
            </marker>
            {snapOn && (
              <pattern id="graph-grid" width={20 * view.zoom} height={20 * view.zoom} patternUnits="userSpaceOnUse" x={view.x} y={view.y}>
                <circle cx="1" cy="1" r="1" className="graph-dot" />
              </pattern>
            )}
          </defs>
          {snapOn && <rect width="100%" height="100%" fill="url(#graph-grid)" />}
          <g transform={`translate(${view.x},${view.y}) scale(${view.zoom})`}>
            {data.edges.map((e, i) => {
              const a = pos[e.source];
              const b = pos[e.target];
              if (!a || !b) return null;
              return <path key={`${e.id}.${i}`} className="graph-edge" d={edgePath(a, rows.get(e.source)?.get(e.source_column) ?? 0, b, rows.get(e.target)?.get(e.target_column) ?? 0)} markerEnd="url(#fk-arrow)" data-testid="graph-edge"><title>{`${e.source}.${e.source_column} → ${e.target}.${e.target_column}`}</title></path>;
            })}
            {data.nodes.map((n) => {
              const p = pos[n.id];
              if (!p) return null;
              const h = nodeHeight(n.columns.length);
              return (
                <g key={n.id} transform={`translate(${p.x},${p.y})`} className="graph-node" data-testid="graph-node" data-node={n.id}
                  onPointerDown={(e) => onPointerDown(e, n.id)} onDoubleClick={() => props.onOpenTable({ name: n.name, table_type: 'table', row_count_estimate: n.row_count })}>
                  <rect width={NODE_W} height={h} rx="6" className="graph-box" />
                  <rect width={NODE_W} height={HEAD_H} rx="6" className="graph-head" />
                  <text x="10" y="19" className="graph-title">{n.name}</text>
                  {n.columns.slice(0, MAX_COLS).map((c, i) => (
                    <g key={c.name} transform={`translate(0,${HEAD_H + i * COL_H})`}>
                      <text x="10" y="14" className={`graph-col${c.is_primary_key ? ' pk' : ''}${c.is_foreign_key ? ' fk' : ''}`}>{c.is_primary_key ? <tspan className="graph-mark">PK </tspan> : c.is_foreign_key ? <tspan className="graph-mark">FK </tspan> : null}{c.name}</text>
                      <text x={NODE_W - 10} y="14" textAnchor="end" className="graph-type">{c.data_type.length > 16 ? c.data_type.slice(0, 15) + '…' : c.data_type}</text>
                    </g>
                  ))}
                  {n.columns.length > MAX_COLS && <text x="10" y={HEAD_H + MAX_COLS * COL_H + 14} className="graph-type">… {n.columns.length - MAX_COLS} more</text>}
                </g>
              );
            })}
          </g>
        </svg>
      )}
    </div>
  );
}
