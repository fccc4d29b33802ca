import { useState } from 'react';
import { connections } from '../../api';
import { Dialog, ErrorAlert, Icon, KIND_INFO, toast } from '../ui';
import { describe, useSavedConnections } from './SavedList';

// The workspace's manager: save the current connection, list, delete.
export default function ConnectionsDialog(props: { onClose: () => void }) {
  const { list, unserved, error, refresh } = useSavedConnections(connections.list);
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const changed = () => window.dispatchEvent(new CustomEvent('lumvexdb:connections-changed'));

  const save = async () => {
    setBusy(true);
    setFailure(null);
    try {
      await connections.saveFromSession(name);
      toast('ok', 'Connection saved', name.trim() || undefined);
      setName('');
      changed();
      await refresh();
    } catch (e) {
      setFailure(e);
    } finally {
      setBusy(false);
    }
  };
  const remove = async (id: string) => {
    setFailure(null);
    try {
      await connections.remove(id);
      changed();
      await refresh();
    } catch (e) {
      setFailure(e);
    }
  };

  return (
    <Dialog title="Saved connections" icon="database" wide onClose={props.onClose} testId="connections-dialog"
      footer={<button className="btn primary" onClick={props.onClose}>Done</button>}>
      {unserved ? (
        <div className="muted">This server does not keep saved connections.</div>
      ) : (
        <>
          <div className="form-row">
            <label className="field">
              <span>Save the current connection as</span>
              <input className="input" value={name} onChange={(e) => setName(e.target.value)} placeholder="My Connection" data-testid="save-connection-name"
                onKeyDown={(e) => e.key === 'Enter' && !busy && void save()} />
            </label>
            <button className="btn primary" style={{ alignSelf: 'flex-end' }} onClick={save} disabled={busy} data-testid="save-connection">Save</button>
          </div>
          <div className="note">The password is kept in the system key store, never in this page.</div>
          {error !== null && <ErrorAlert error={error} />}
          {failure !== null && <ErrorAlert error={failure} />}
          <div className="saved-table" data-testid="saved-table">
            {list?.length === 0 && <div className="muted">No saved connections yet.</div>}
            {list?.map((c) => {
              const kind = KIND_INFO[c.database_type.toLowerCase()] ?? KIND_INFO.postgres;
              return (
                <div className="saved-row" key={c.id} data-testid="saved-row">
                  <span className="dot" style={{ background: kind.color }}>{kind.short}</span>
                  <span className="saved-text"><b>{c.name}</b><small>{describe(c)}</small></span>
                  {c.id.startsWith('vault:') ? <span className="badge">vault</span> : c.has_password ? <span className="badge">password stored</span> : null}
                  <button className="btn ghost sm" onClick={() => void remove(c.id)} aria-label={`Delete ${c.name}`} disabled={c.id.startsWith('vault:')}
                    title={c.id.startsWith('vault:') ? 'Vault entries are removed in the vault' : 'Delete'}><Icon name="close" small /></button>
                </div>
              );
            })}
          </div>
        </>
      )}
    </Dialog>
  );
}
