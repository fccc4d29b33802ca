import { useCallback, useEffect, useRef, useState } from 'react';
import { storage, vaults } from '../../api';
import { ApiError } from '../../api/client';
import type { RecordType, SharedFolderInfo, StorageVaultSummary, SyncProgress, VaultDescriptor } from '../../api/types';
import { oneAtATime } from '../../lib/poll';
import { progressText, SYNC_POLL_MS, syncOutcome } from '../../lib/sync';
import { ConfirmDialog } from '../Dialogs';
import { ErrorAlert, Icon, toast } from '../ui';

const changed = () => window.dispatchEvent(new CustomEvent('lumvexdb:connections-changed'));

export default function VaultsPanel(props: { signedIn: boolean }) {
  const api = vaults(props.signedIn);
  const [list, setList] = useState<VaultDescriptor[] | null>(null);
  const [unserved, setUnserved] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [name, setName] = useState('');
  // The one-time token stays in this field until the attach call that sends it.
  const [token, setToken] = useState('');
  const [busy, setBusy] = useState<string | null>(null);

  const refreshList = useCallback(async () => {
    try {
      setList(await api.list());
    } catch (e) {
      if (e instanceof ApiError && (e.status === 501 || e.status === 404)) setUnserved(true);
      else setError(e);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.signedIn]);
  useEffect(() => void refreshList(), [refreshList]);

  const run = async (what: string, f: () => Promise<unknown>, ok?: string) => {
    setBusy(what);
    setError(null);
    try {
      await f();
      if (ok) toast('ok', ok);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(null);
    }
  };

  const attach = () => run('attach', async () => {
    const t = token;
    setToken('');
    await api.attach(name.trim(), t);
    setName('');
    changed();
    await refreshList();
  }, 'Vault attached');

  return (
    <div className="settings-pane" data-testid="vaults">
      {unserved ? <div className="muted" data-testid="vaults-unserved">This server does not offer vaults yet.</div> : (
        <>
          {error !== null && <ErrorAlert error={error} />}
          <h4 className="settings-sub">Attached vaults</h4>
          {list?.length === 0 && <div className="muted">No vault attached.</div>}
          {list?.map((v) => (
            <div className="saved-row" key={v.vault_id} data-testid="vault-row">
              <Icon name="lock" small />
              <span className="saved-text"><b>{v.name}</b><small>{v.hostname ?? v.vault_id}</small></span>
              <button className="btn ghost sm" disabled={busy !== null} onClick={() => void run('refresh', async () => { const r = await api.refresh(v.vault_id); changed(); toast('ok', 'Vault read', `${r.length} connection(s)`); })}>Refresh</button>
              <button className="btn ghost sm" disabled={busy !== null} onClick={() => void run('detach', async () => { await api.detach(v.vault_id); changed(); await refreshList(); }, 'Vault detached')}>Detach</button>
            </div>
          ))}
          <div className="form-row">
            <label className="field"><span>Name</span><input className="input" value={name} onChange={(e) => setName(e.target.value)} data-testid="vault-name" /></label>
            <label className="field"><span>One-time token</span><input className="input mono" type="password" autoComplete="off" value={token} onChange={(e) => setToken(e.target.value)} data-testid="vault-token" /></label>
            <button className="btn primary" style={{ alignSelf: 'flex-end' }} disabled={!name.trim() || !token || busy !== null} onClick={() => void attach()} data-testid="vault-attach">Attach</button>
          </div>
          {list && <StorageSection vaults={list} />}
        </>
      )}
    </div>
  );
}

// The storage folder LumvexDB made inside the chosen shared folder is not itself one of the
// shared folders: it is named when it is listed, else described, never shown as its raw id.
export function boundFolderText(summary: StorageVaultSummary, folders: SharedFolderInfo[] | null): string {
  const listed = folders?.find((f) => f.folder_uid === summary.folder_uid);
  return listed ? `Stored in ${summary.vault_name}, folder ${listed.name}` : `Stored in ${summary.vault_name}, in the folder LumvexDB keeps there`;
}

function StorageSection({ vaults: list }: { vaults: VaultDescriptor[] }) {
  const [summary, setSummary] = useState<StorageVaultSummary | null | undefined>(undefined);
  const [vaultId, setVaultId] = useState('');
  const [folders, setFolders] = useState<SharedFolderInfo[] | null>(null);
  const [folder, setFolder] = useState('');
  const [recordType, setRecordType] = useState<RecordType>('database_credentials');
  const [error, setError] = useState<unknown>(null);
  const [progress, setProgress] = useState<SyncProgress | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [outcome, setOutcome] = useState<{ tone: string; text: string } | null>(null);
  const [confirmLocal, setConfirmLocal] = useState(false);
  const cancelAsked = useRef(false);

  useEffect(() => {
    // The bound vault and folder come back as they are stored, so the form shows them as chosen.
    storage.vault().then((s) => { setSummary(s); if (s) { setVaultId(s.vault_id); setFolder(s.folder_uid); setRecordType(s.record_type_default); } }).catch((e) => { setSummary(null); setError(e); });
  }, []);
  useEffect(() => {
    if (!vaultId) return setFolders(null);
    storage.folders(vaultId).then(setFolders).catch((e) => { setFolders([]); setError(e); });
  }, [vaultId]);

  // Progress while a push runs.
  useEffect(() => {
    if (!syncing) return;
    const poll = oneAtATime(() => storage.progress().then(setProgress).catch(() => undefined));
    const t = setInterval(() => void poll(), SYNC_POLL_MS);
    return () => clearInterval(t);
  }, [syncing]);

  const push = async () => {
    cancelAsked.current = false;
    setSyncing(true);
    setOutcome(null);
    setProgress(null);
    try {
      setOutcome(syncOutcome({ report: await storage.sync() }, false));
      changed();
    } catch (e) {
      const status = e instanceof ApiError ? e.status : undefined;
      setOutcome(syncOutcome({ error: { status, message: e instanceof Error ? e.message : String(e) } }, cancelAsked.current));
    } finally {
      setSyncing(false);
    }
  };
  const cancel = async () => {
    cancelAsked.current = true;
    await storage.cancelSync().catch((e) => setError(e));
  };
  const bind = async () => {
    setError(null);
    try {
      const s = await storage.setVault(vaultId, folder, recordType);
      setSummary(s);
      if (s.last_sync_report) setOutcome(syncOutcome({ report: s.last_sync_report }, false));
    } catch (e) {
      setError(e);
    }
  };

  return (
    <>
      <h4 className="settings-sub">Store connections in a vault</h4>
      {error !== null && <ErrorAlert error={error} />}
      {summary && <div className="note" data-testid="storage-bound">{boundFolderText(summary, folders)}.</div>}
      <div className="form-row">
        <label className="field">
          <span>Vault</span>
          <select className="select" value={vaultId} onChange={(e) => setVaultId(e.target.value)} data-testid="storage-vault">
            <option value="">This machine only</option>
            {list.map((v) => <option key={v.vault_id} value={v.vault_id}>{v.name}</option>)}
          </select>
        </label>
        <label className="field">
          <span>Folder</span>
          <select className="select" value={folder} onChange={(e) => setFolder(e.target.value)} disabled={!folders?.length} data-testid="storage-folder">
            <option value="">{folders === null ? '—' : folders.length ? 'Choose a folder' : 'No shared folder'}</option>
            {summary && summary.vault_id === vaultId && !folders?.some((f) => f.folder_uid === summary.folder_uid) && (
              <option value={summary.folder_uid}>The folder in use</option>
            )}
            {folders?.map((f) => <option key={f.folder_uid} value={f.folder_uid}>{f.name}{f.is_lumvex_drive ? ' (drive)' : ''}</option>)}
          </select>
        </label>
        <label className="field">
          <span>Record type</span>
          <select className="select" value={recordType} data-testid="storage-record-type"
            onChange={(e) => {
              const v = e.target.value as RecordType;
              setRecordType(v);
              if (summary) storage.setRecordType(v).then(setSummary).catch(setError);
            }}>
            <option value="database_credentials">Database credentials</option>
            <option value="pam_database">PAM database</option>
          </select>
        </label>
      </div>
      <div className="form-row">
        {vaultId && folder && (summary?.vault_id !== vaultId || summary?.folder_uid !== folder) && <button className="btn" onClick={() => void bind()} data-testid="storage-bind">Use this folder</button>}
        {summary && <button className="btn" onClick={() => void storage.clearVault().then(() => setSummary(null), setError)}>Stop storing in the vault</button>}
        {summary && !syncing && <button className="btn primary" onClick={() => void push()} data-testid="storage-push">Push now</button>}
        {syncing && <><span className="note" data-testid="sync-progress">Pushing {progressText(progress)}</span><button className="btn" onClick={() => void cancel()} data-testid="sync-cancel">Cancel</button></>}
        <span className="spacer" />
        <button className="btn danger" onClick={() => setConfirmLocal(true)}>Reset local data…</button>
      </div>
      {outcome && <div className={`alert ${outcome.tone === 'error' ? '' : 'info'}`} data-testid="sync-outcome"><div>{outcome.text}</div></div>}
      {confirmLocal && (
        <ConfirmDialog title="Reset local data?" action="Reset" danger onCancel={() => setConfirmLocal(false)}
          onConfirm={() => void storage.clearLocal().then(() => { setConfirmLocal(false); toast('ok', 'Local data reset'); changed(); }, setError)}>
          <p style={{ margin: 0 }}>Saved connections, settings and attached vaults kept on this machine are removed. Records in vaults stay.</p>
        </ConfirmDialog>
      )}
    </>
  );
}
