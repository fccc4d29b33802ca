import { useEffect, useMemo, useState } from 'react';
import { perf } from '../../api';
import { oneAtATime } from '../../lib/poll';
import type { DatabaseType, KillResult, PerfSnapshot, QuerySample } from '../../api/types';
import { ConfirmDialog } from '../Dialogs';
import { ErrorAlert, formatCount, Icon, toast } from '../ui';

const AREA_NAMES: Record<string, string> = {
  all: 'Monitoring',
  processes: 'Sessions',
  locks: 'Locks',
  blocking_chains: 'Blocking',
  server_params: 'Server settings',
  connection_stats: 'Connections',
  max_connections: 'Connection limit',
  top_queries: 'Top statements',
};

export default function Monitor(props: { dbType: DatabaseType }) {
  const [snap, setSnap] = useState<PerfSnapshot | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [confirmKill, setConfirmKill] = useState<string[] | null>(null);
  const [killError, setKillError] = useState<unknown>(null);
  const [sample, setSample] = useState<{ digest: string; value: QuerySample | null; error?: unknown } | null>(null);
  const [auto, setAuto] = useState(true);

  // A snapshot can take longer than the 5 s tick on a busy server: ticks share the one in flight.
  const refresh = useMemo(() => oneAtATime(async () => {
    setBusy(true);
    try {
      setSnap(await perf.snapshot());
      setError(null);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  }), []);
  useEffect(() => {
    void refresh();
    if (!auto) return;
    const t = setInterval(() => void refresh(), 5000);
    return () => clearInterval(t);
  }, [refresh, auto]);

  const kill = async () => {
    if (!confirmKill) return;
    setKillError(null);
    try {
      const results: KillResult[] = confirmKill.length === 1 ? [await perf.kill(confirmKill[0])] : await perf.killBatch(confirmKill);
      const bad = results.filter((r) => !r.success);
      if (bad.length) setKillError(new Error(bad.map((r) => `${r.pid}: ${r.message}`).join('\n')));
      else {
        toast('ok', results.length === 1 ? 'Session ended' : `${results.length} sessions ended`);
        setConfirmKill(null);
      }
      setPicked(new Set());
      void refresh(true);
    } catch (e) {
      setKillError(e);
    }
  };

  const showSample = async (digest: string) => {
    setSample({ digest, value: null });
    try {
      setSample({ digest, value: await perf.querySample(digest) });
    } catch (e) {
      setSample({ digest, value: null, error: e });
    }
  };

  const toggle = (pid: string) => setPicked((p) => {
    const n = new Set(p);
    if (n.has(pid)) n.delete(pid);
    else n.add(pid);
    return n;
  });

  const s = snap;
  return (
    <div className="monitor" data-testid="monitor">
      <div className="toolbar">
        <b>Monitor</b>
        <span className="muted">{busy ? 'Refreshing…' : s ? `${s.processes.length} sessions` : ''}</span>
        <span className="spacer" />
        <label className="check"><input type="checkbox" checked={auto} onChange={(e) => setAuto(e.target.checked)} /> Refresh every 5 s</label>
        <button className="btn ghost sm" onClick={() => void refresh(true)}><Icon name="refresh" small /> Refresh</button>
        <button className="btn danger sm" disabled={!picked.size} onClick={() => { setKillError(null); setConfirmKill([...picked]); }} data-testid="kill-selected">End {picked.size || ''} selected</button>
      </div>
      <div className="monitor-body">
        {error !== null && <ErrorAlert error={error} />}
        {s && s.permission_errors.length > 0 && (
          <div className="alert info" data-testid="perf-permissions">
            <Icon name="info" />
            <div>
              {s.permission_errors.map((p, i) => (
                <div key={i} className="perm">
                  <b>{AREA_NAMES[p.area] ?? p.area}:</b> {p.message}
                  {p.required_privilege && p.required_privilege !== 'N/A' && <div className="muted">Needs {p.required_privilege}</div>}
                  {p.grant_sql && !p.grant_sql.startsWith('--') && <pre className="sql-preview">{p.grant_sql}</pre>}
                </div>
              ))}
            </div>
          </div>
        )}
        {s && (
          <>
            <div className="stats" data-testid="perf-stats">
              {([
                ['Connections', `${formatCount(s.connection_stats.current_connections)}${s.connection_stats.max_connections ? ' / ' + formatCount(s.connection_stats.max_connections) : ''}`],
                ['Active', formatCount(s.connection_stats.active_queries)],
                ['Idle', formatCount(s.connection_stats.idle_connections)],
                ['Waiting on locks', formatCount(s.connection_stats.waiting_on_locks)],
              ] as const).map(([k, v]) => <div className="stat" key={k}><div className="n">{v}</div><div className="muted">{k}</div></div>)}
            </div>
            <section>
              <h3>Sessions</h3>
              {s.processes.length === 0 ? <div className="muted">No sessions listed{props.dbType === 'sqlite' ? ' (SQLite has none)' : ''}.</div> : (
                <table className="plain" data-testid="perf-processes">
                  <thead><tr><th /><th>Pid</th><th>User</th><th>Database</th><th>State</th><th>Time</th><th>Statement</th><th /></tr></thead>
                  <tbody>
                    {s.processes.map((p) => (
                      <tr key={p.pid} data-testid="perf-process" data-pid={p.pid}>
                        <td><input type="checkbox" checked={picked.has(p.pid)} onChange={() => toggle(p.pid)} aria-label={`Select ${p.pid}`} /></td>
                        <td className="mono">{p.pid}{p.own && <span className="badge" title="LumvexDB's own connection: it runs your queries and this monitor" data-testid="own-session"> this app</span>}</td><td>{p.user}</td><td>{p.database ?? '—'}</td>
                        <td>{p.state}{p.wait_type ? <span className="muted"> · {p.wait_type}</span> : null}</td>
                        <td>{formatCount(p.time_seconds)} s</td>
                        <td className="mono sqlcell" title={p.sql ?? ''}>{p.sql ?? ''}</td>
                        <td><button className="btn ghost sm" onClick={() => { setKillError(null); setConfirmKill([p.pid]); }} data-testid="kill">End</button></td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
            </section>
            {s.blocking_chains.length > 0 && (
              <section>
                <h3>Blocking</h3>
                {s.blocking_chains.map((b) => (
                  <div key={b.blocker_pid} className="chain"><b className="mono">{b.blocker_pid}</b> blocks <span className="mono">{b.blocked_pids.join(', ')}</span> · {b.wait_time_seconds} s</div>
                ))}
              </section>
            )}
            {s.locks.length > 0 && (
              <section>
                <h3>Locks</h3>
                <table className="plain">
                  <thead><tr><th>Pid</th><th>Type</th><th>Mode</th><th>Object</th><th>Status</th><th>Blocked by</th></tr></thead>
                  <tbody>{s.locks.slice(0, 200).map((l, i) => <tr key={i}><td className="mono">{l.pid}</td><td>{l.lock_type}</td><td>{l.lock_mode}</td><td>{l.object ?? ''}</td><td>{l.status}</td><td>{l.blocked_by ?? ''}</td></tr>)}</tbody>
                </table>
              </section>
            )}
            {s.top_queries.length > 0 && (
              <section>
                <h3>Top statements</h3>
                <table className="plain" data-testid="perf-top">
                  <thead><tr><th>Statement</th><th>Calls</th><th>Total ms</th><th>Mean ms</th><th>Rows</th><th /></tr></thead>
                  <tbody>
                    {s.top_queries.map((q) => (
                      <tr key={q.digest}>
                        <td className="mono sqlcell" title={q.sql_text}>{q.sql_text}</td><td>{formatCount(q.call_count)}</td>
                        <td>{q.total_exec_ms.toFixed(1)}</td><td>{q.avg_exec_ms.toFixed(2)}</td><td>{formatCount(q.rows_sent)}</td>
                        <td><button className="btn ghost sm" onClick={() => void showSample(q.digest)}>Sample</button></td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </section>
            )}
            {s.server_params.length > 0 && (
              <section>
                <h3>Server settings</h3>
                <table className="plain"><tbody>{s.server_params.map((p) => <tr key={p.name}><td className="mono">{p.name}</td><td className="mono">{p.value}</td><td className="muted">{p.description ?? ''}</td></tr>)}</tbody></table>
              </section>
            )}
          </>
        )}
      </div>
      {confirmKill && (
        <ConfirmDialog title={confirmKill.length === 1 ? `End session ${confirmKill[0]}?` : `End ${confirmKill.length} sessions?`} action="End" danger error={killError}
          onCancel={() => setConfirmKill(null)} onConfirm={() => void kill()}>
          <p style={{ margin: 0 }}>Their running statements are cancelled and their connections closed.</p>
        </ConfirmDialog>
      )}
      {sample && (
        <ConfirmDialog title="Statement sample" action="Close" onCancel={() => setSample(null)} onConfirm={() => setSample(null)} error={sample.error}>
          {sample.value === null && !sample.error ? <div className="muted">Loading…</div> : sample.value?.sql ? <pre className="sql-preview">{sample.value.sql}</pre> : <div className="muted">{sample.value?.reason ?? 'No sample'}</div>}
        </ConfirmDialog>
      )}
    </div>
  );
}
