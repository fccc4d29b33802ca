import { lazy, Suspense, useEffect, useState } from 'react';
import { ai as aiApi, debug } from '../../api';
import { ApiError } from '../../api/client';
import type { AiSettings, LogLevel, ProfileSettings } from '../../api/types';
import {
  bedrockKeyText, FONT_SIZES, IDLE_CHOICES, idleChoice, parseMaxTables, parsePageSize, parseQueryTimeout,
  parseSelectLimit, PRESETS, QUERY_TIMEOUT_MAX, QUERY_TIMEOUT_MIN, RADII, SPACINGS, THEMES, themePatch,
  effectiveQueryTimeout,
} from '../../lib/settings';
import { patchSettings, settingsServed, useSettings } from '../../lib/settingsStore';
import { Dialog, ErrorAlert, toast, toastError } from '../ui';

const VaultsPanel = lazy(() => import('../vaults/VaultsPanel'));

export const SECTIONS = [
  ['appearance', 'Appearance'],
  ['data', 'Data and queries'],
  ['security', 'Lock'],
  ['ai', 'AI assistant'],
  ['storage', 'Storage and vaults'],
  ['diagnostics', 'Diagnostics'],
  ['reset', 'Reset'],
] as const;
type Section = (typeof SECTIONS)[number][0];

const label = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

export default function SettingsDialog(props: {
  onClose: () => void;
  connected: boolean;
  section?: string;
  desktop: boolean;
  onIdleChanged: (minutes: number) => void;
}) {
  const first = SECTIONS.find(([id]) => id === props.section)?.[0] ?? 'appearance';
  const [section, setSection] = useState<Section>(first);
  return (
    <Dialog title="Settings" icon="settings" wide onClose={props.onClose} testId="settings"
      footer={<button className="btn primary" onClick={props.onClose} data-testid="settings-done">Done</button>}>
      <div className="settings">
        <nav className="settings-nav" role="tablist" aria-label="Settings sections">
          {SECTIONS.map(([id, name]) => (
            <button key={id} role="tab" aria-selected={section === id} className="settings-tab" onClick={() => setSection(id)} data-testid={`settings-${id}`}>{name}</button>
          ))}
        </nav>
        <div className="settings-pane">
          {settingsServed() === false && section !== 'diagnostics' && section !== 'reset' && section !== 'ai' && (
            <div className="alert info" data-testid="settings-unserved"><div>This server does not keep settings yet; changes last until the page is reloaded.</div></div>
          )}
          {section === 'appearance' && <Appearance />}
          {section === 'data' && <DataSection />}
          {section === 'security' && <LockSection onIdleChanged={props.onIdleChanged} />}
          {section === 'ai' && <AiSection connected={props.connected} />}
          {section === 'storage' && <StorageSection signedIn={props.connected} />}
          {section === 'diagnostics' && <Diagnostics connected={props.connected} />}
          {section === 'reset' && (
            <div className="field">
              <p style={{ margin: 0 }}>Erase every saved connection, key, vault and setting of LumvexDB on this machine.</p>
              <button className="btn danger" style={{ alignSelf: 'flex-start' }} onClick={() => window.dispatchEvent(new CustomEvent('lumvexdb-open-reset'))} data-testid="open-reset">Factory reset…</button>
            </div>
          )}
        </div>
      </div>
    </Dialog>
  );
}

async function save(patch: Partial<ProfileSettings>) {
  try {
    await patchSettings(patch);
  } catch (e) {
    toastError('Could not save the setting', e);
    throw e;
  }
}

function Choice<T extends string>(props: { name: string; value: T; options: readonly T[]; onChange: (v: T) => void; testId?: string }) {
  return (
    <label className="field">
      <span>{props.name}</span>
      <select className="select" value={props.value} onChange={(e) => props.onChange(e.target.value as T)} data-testid={props.testId}>
        {props.options.map((o) => <option key={o} value={o}>{label(o)}</option>)}
      </select>
    </label>
  );
}

function Appearance() {
  const s = useSettings();
  const setTheme = (theme: string, preset: string | null) => {
    localStorage.setItem('lumvexdb-theme', JSON.stringify(themePatch(theme, preset)));
    void save(themePatch(theme, preset)).catch(() => undefined);
  };
  return (
    <div className="settings-grid">
      <Choice name="Theme" value={s.theme} options={THEMES as readonly string[]} onChange={(t) => setTheme(t, s.preset)} testId="theme" />
      <label className="field">
        <span>Colour preset</span>
        <select className="select" value={s.preset ?? ''} onChange={(e) => setTheme(s.theme, e.target.value || null)} data-testid="preset">
          <option value="">Default</option>
          {PRESETS.map((p) => <option key={p} value={p}>{label(p)}</option>)}
        </select>
      </label>
      <Choice name="Font size" value={s.font_size} options={FONT_SIZES as readonly string[]} onChange={(v) => void save({ font_size: v }).catch(() => undefined)} />
      <Choice name="Spacing" value={s.spacing} options={SPACINGS as readonly string[]} onChange={(v) => void save({ spacing: v }).catch(() => undefined)} />
      <Choice name="Corner radius" value={s.border_radius} options={RADII as readonly string[]} onChange={(v) => void save({ border_radius: v }).catch(() => undefined)} />
      <label className="check">
        <input type="checkbox" checked={s.disable_animations} onChange={(e) => void save({ disable_animations: e.target.checked }).catch(() => undefined)} /> Turn animations off
      </label>
    </div>
  );
}

function NumberField(props: { name: string; value: number; parse: (t: string) => { ok: true; value: number } | { ok: false; message: string }; onSave: (n: number) => void; testId: string; hint?: string }) {
  const [text, setText] = useState(String(props.value));
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setText(String(props.value)), [props.value]);
  const commit = () => {
    const r = props.parse(text);
    if (!r.ok) return setError(r.message);
    setError(null);
    if (r.value !== props.value) props.onSave(r.value);
  };
  return (
    <label className="field">
      <span>{props.name}</span>
      <input className={`input${error ? ' bad' : ''}`} inputMode="numeric" value={text} data-testid={props.testId}
        onChange={(e) => setText(e.target.value)} onBlur={commit} onKeyDown={(e) => e.key === 'Enter' && commit()} />
      {error ? <small className="field-error">{error}</small> : props.hint && <small className="muted">{props.hint}</small>}
    </label>
  );
}

function DataSection() {
  const s = useSettings();
  return (
    <div className="settings-grid">
      <NumberField name="Rows per page" value={s.page_size} parse={parsePageSize} onSave={(n) => void save({ page_size: n }).catch(() => undefined)} testId="page-size" hint="10 to 500" />
      <NumberField name="Statement time-out (s)" value={effectiveQueryTimeout(s.query_timeout)} parse={parseQueryTimeout} onSave={(n) => void save({ query_timeout: n }).catch(() => undefined)} testId="query-timeout" hint={`${QUERY_TIMEOUT_MIN} to ${QUERY_TIMEOUT_MAX} s; a statement still running then is stopped`} />
      <NumberField name="Select limit (rows)" value={s.default_select_limit} parse={parseSelectLimit} onSave={(n) => void save({ default_select_limit: n }).catch(() => undefined)} testId="select-limit" hint="Rows a query shows at most; the server stops every result at 10,000 rows" />
      <label className="check">
        <input type="checkbox" checked={s.read_only} onChange={(e) => void save({ read_only: e.target.checked }).catch(() => undefined)} data-testid="read-only" /> Read-only: refuse statements that change data
      </label>
      <LocalToggle storageKey="lumvexdb_autosuggest" defaultOn event="lumvexdb-autosuggest-changed" testId="autosuggest">Suggest tables and columns while typing</LocalToggle>
      <LocalToggle storageKey="lumvexdb.copy.includeHeaders" testId="copy-headers">Copy cells with their column names</LocalToggle>
    </div>
  );
}

// A preference of this browser only, kept in local storage.
function LocalToggle(props: { storageKey: string; defaultOn?: boolean; event?: string; testId: string; children: React.ReactNode }) {
  const read = () => {
    const v = localStorage.getItem(props.storageKey);
    return v === null ? !!props.defaultOn : v === 'true';
  };
  const [on, setOn] = useState(read);
  return (
    <label className="check">
      <input type="checkbox" checked={on} data-testid={props.testId} onChange={(e) => {
        localStorage.setItem(props.storageKey, String(e.target.checked));
        setOn(e.target.checked);
        if (props.event) window.dispatchEvent(new CustomEvent(props.event, { detail: { enabled: e.target.checked } }));
      }} /> {props.children}
    </label>
  );
}

function LockSection(props: { onIdleChanged: (m: number) => void }) {
  const s = useSettings();
  const value = idleChoice(s.idle_timeout_minutes);
  const change = (m: number) => {
    const before = s.idle_timeout_minutes;
    void save({ idle_timeout_minutes: m }).then(() => props.onIdleChanged(m), () => props.onIdleChanged(before));
    props.onIdleChanged(m);
  };
  return (
    <div className="settings-grid">
      <label className="field">
        <span>Lock after inactivity</span>
        <select className="select" value={value} onChange={(e) => change(Number(e.target.value))} data-testid="idle-lock">
          {IDLE_CHOICES.map((m) => <option key={m} value={m}>{m < 60 ? `${m} min` : m === 1440 ? '24 hours' : `${m / 60} hour${m === 60 ? '' : 's'}`}</option>)}
          <option value={0}>Never</option>
        </select>
      </label>
    </div>
  );
}

const PROVIDERS: [string, string][] = [
  ['openai', 'OpenAI'],
  ['anthropic', 'Anthropic'],
  ['google-ai', 'Google AI'],
  ['azure-openai', 'Azure OpenAI'],
  ['aws-bedrock', 'AWS Bedrock'],
  ['vertex-ai', 'Vertex AI'],
  ['openai-generic', 'OpenAI-compatible'],
];

function AiSection(props: { connected: boolean }) {
  const [stored, setStored] = useState<AiSettings | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [unserved, setUnserved] = useState(false);
  const [provider, setProvider] = useState('');
  const [model, setModel] = useState('');
  const [baseUrl, setBaseUrl] = useState('');
  const [region, setRegion] = useState('');
  // Typed keys stay in this component until the one save call that sends them.
  const [apiKey, setApiKey] = useState('');
  const [accessKeyId, setAccessKeyId] = useState('');
  const [secretKey, setSecretKey] = useState('');
  const [maxTables, setMaxTables] = useState('');
  const [prefError, setPrefError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = async () => {
    try {
      const s = props.connected ? await aiApi.settings() : await aiApi.settingsPublic();
      setStored(s);
      setProvider(s.provider ?? '');
      setModel(s.model ?? '');
      setBaseUrl(s.base_url ?? '');
      setRegion(s.region ?? '');
      setMaxTables(s.max_tables === null ? '' : String(s.max_tables));
    } catch (e) {
      if (e instanceof ApiError && (e.status === 501 || e.status === 404)) setUnserved(true);
      else setError(e);
    }
  };
  useEffect(() => {
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.connected]);

  if (unserved) return <div className="muted" data-testid="ai-unserved">This server does not offer AI settings yet.</div>;
  if (!props.connected && stored) {
    return <div className="muted">AI assistant: {stored.provider ?? 'not set up'}. Connect to a database to change it.</div>;
  }
  const bedrock = provider === 'aws-bedrock';
  const saveAll = async () => {
    setBusy(true);
    setError(null);
    try {
      const key = bedrock ? bedrockKeyText(accessKeyId, secretKey) : apiKey ? apiKey : null;
      await aiApi.save({
        provider: provider || null,
        model: model.trim() || null,
        base_url: baseUrl.trim() || null,
        region: region.trim() || null,
        ...(key !== null ? { api_key: key } : {}),
      });
      setApiKey('');
      setAccessKeyId('');
      setSecretKey('');
      const r = await aiApi.reload();
      window.dispatchEvent(new CustomEvent('lumvexdb-ai-changed'));
      if (r.enabled) toast('ok', 'AI assistant ready', r.provider);
      else toast(r.error ? 'error' : 'info', 'AI settings saved', r.locked ? 'Unlock LumvexDB to use the stored key.' : r.error ?? 'No provider chosen.');
      await load();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const clear = async () => {
    setBusy(true);
    try {
      await aiApi.clear();
      window.dispatchEvent(new CustomEvent('lumvexdb-ai-changed'));
      toast('ok', 'AI settings cleared');
      await load();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const savePrefs = async (patch: Partial<{ autonomous_default: boolean; approve_every_query_default: boolean }>) => {
    if (!stored) return;
    const m = parseMaxTables(maxTables);
    if (!m.ok) return setPrefError(m.message);
    setPrefError(null);
    try {
      await aiApi.savePreferences({
        autonomous_default: patch.autonomous_default ?? stored.autonomous_default,
        approve_every_query_default: patch.approve_every_query_default ?? stored.approve_every_query_default,
        max_tables: m.value,
      });
      await load();
    } catch (e) {
      setError(e);
    }
  };
  return (
    <div className="settings-grid" data-testid="ai-settings">
      {error !== null && <ErrorAlert error={error} />}
      <label className="field">
        <span>Provider</span>
        <select className="select" value={provider} onChange={(e) => setProvider(e.target.value)} data-testid="ai-provider">
          <option value="">None</option>
          {PROVIDERS.map(([id, name]) => <option key={id} value={id}>{name}</option>)}
        </select>
      </label>
      <label className="field"><span>Model</span><input className="input" value={model} onChange={(e) => setModel(e.target.value)} placeholder="gpt-4o-mini" data-testid="ai-model" /></label>
      <label className="field"><span>Base URL</span><input className="input mono" value={baseUrl} onChange={(e) => setBaseUrl(e.target.value)} placeholder="https://…" data-testid="ai-base-url" /></label>
      {(bedrock || provider === 'vertex-ai' || provider === 'azure-openai') && (
        <label className="field"><span>Region</span><input className="input" value={region} onChange={(e) => setRegion(e.target.value)} data-testid="ai-region" /></label>
      )}
      {bedrock ? (
        <>
          <label className="field"><span>AWS access key id</span><input className="input mono" autoComplete="off" value={accessKeyId} onChange={(e) => setAccessKeyId(e.target.value)} data-testid="ai-access-key-id" /></label>
          <label className="field"><span>AWS secret access key</span><input className="input mono" type="password" autoComplete="off" value={secretKey} onChange={(e) => setSecretKey(e.target.value)} data-testid="ai-secret-access-key" /></label>
        </>
      ) : (
        <label className="field">
          <span>API key</span>
          <input className="input mono" type="password" autoComplete="off" value={apiKey} onChange={(e) => setApiKey(e.target.value)}
            placeholder={stored?.has_api_key ? 'A key is stored — type to replace it' : 'No key stored'} data-testid="ai-api-key" disabled={stored?.has_secret_store === false} />
        </label>
      )}
      <div className="note" data-testid="ai-key-state">
        {stored?.has_secret_store === false ? 'This server cannot store keys; set them in its environment.' : stored?.has_api_key ? 'A key is stored (it is never shown).' : 'No key is stored.'}
      </div>
      <div className="form-row">
        <button className="btn primary" onClick={saveAll} disabled={busy} data-testid="ai-save">{busy ? 'Saving…' : 'Save and apply'}</button>
        <button className="btn" onClick={clear} disabled={busy} data-testid="ai-clear">Clear AI settings</button>
      </div>
      {stored && (
        <>
          <h4 className="settings-sub">Assistant preferences</h4>
          <label className="check"><input type="checkbox" checked={stored.autonomous_default} onChange={(e) => void savePrefs({ autonomous_default: e.target.checked })} /> Let the assistant run read-only statements on its own</label>
          <label className="check"><input type="checkbox" checked={stored.approve_every_query_default} onChange={(e) => void savePrefs({ approve_every_query_default: e.target.checked })} /> Ask before every statement</label>
          <label className="field">
            <span>Max tables sent as context</span>
            <input className={`input${prefError ? ' bad' : ''}`} value={maxTables} inputMode="numeric" placeholder="No limit" onChange={(e) => setMaxTables(e.target.value)}
              onBlur={() => void savePrefs({})} data-testid="ai-max-tables" />
            {prefError ? <small className="field-error">{prefError}</small> : <small className="muted">1 to 1000, empty for no limit</small>}
          </label>
        </>
      )}
    </div>
  );
}

function StorageSection(props: { signedIn: boolean }) {
  return (
    <Suspense fallback={<div className="muted">Loading…</div>}>
      <VaultsPanel signedIn={props.signedIn} />
    </Suspense>
  );
}

const LEVELS = ['error', 'warn', 'info', 'debug', 'trace'];

function Diagnostics(props: { connected: boolean }) {
  const [log, setLog] = useState<LogLevel | null>(null);
  const [level, setLevel] = useState('');
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    if (!props.connected) return;
    debug.getLogLevel().then((l) => { setLog(l); setLevel(l.level); }).catch(setError);
  }, [props.connected]);
  const apply = async () => {
    try {
      const r = await debug.setLogLevel(level);
      setLog((l) => (l ? { ...l, level: r.level } : l));
      toast('ok', 'Log level changed', r.level);
    } catch (e) {
      setError(e);
    }
  };
  return (
    <div className="settings-grid">
      {!props.connected && <div className="muted">Connect to a database to change diagnostics.</div>}
      {error !== null && <ErrorAlert error={error} />}
      {log && (
        <>
          <div className="form-row">
            <label className="field">
              <span>Log filter</span>
              <input className="input mono" list="log-levels" value={level} onChange={(e) => setLevel(e.target.value)} />
              <datalist id="log-levels">{LEVELS.map((l) => <option key={l} value={l} />)}</datalist>
            </label>
            <button className="btn" onClick={apply} disabled={!level.trim() || level === log.level}>Apply</button>
          </div>
          <div className="form-row">
            <div className="note" style={{ flex: 1 }}>{log.file_logging ? <>Log files: <span className="mono">{log.log_dir}</span></> : 'File logging is off.'}</div>
            {log.file_logging && (
              <button className="btn" onClick={() => debug.openLogDir().catch((e) => toastError('Could not open the log folder', e))}>Open folder</button>
            )}
          </div>
        </>
      )}
    </div>
  );
}
