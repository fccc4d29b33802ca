// URL-login credentials arrive in the page address ("?credentials=…" or in
// the fragment). The page shell runs this before anything else so the secret
// leaves the address bar and history at once.
//
// It is stringified into an inline script at build time: keep it free of
// references to anything outside its own body.
export function captureCredentials(win: Window): void {
  const NAME = 'credentials';
  // Returns [value, rest] for one "a=b&c=d" list. The value is
  // percent-decoded without turning "+" into a blank: the payload is base64,
  // where "+" is a real character.
  function take(list: string): [string | null, string] {
    if (!list) return [null, list];
    let found: string | null = null;
    const kept: string[] = [];
    for (const part of list.split('&')) {
      const eq = part.indexOf('=');
      const key = eq < 0 ? part : part.slice(0, eq);
      if (key === NAME) {
        if (found === null) {
          const raw = eq < 0 ? '' : part.slice(eq + 1);
          try {
            found = decodeURIComponent(raw);
          } catch {
            found = raw;
          }
        }
      } else if (part !== '') {
        kept.push(part);
      }
    }
    return [found, kept.join('&')];
  }
  const loc = win.location;
  const [fromQuery, query] = take(loc.search.replace(/^\?/, ''));
  let hash = loc.hash.replace(/^#/, '');
  // A fragment may be a path with its own "?list", or a bare list.
  const q = hash.indexOf('?');
  const hashHead = q >= 0 ? hash.slice(0, q + 1) : hash.includes('=') ? '' : hash;
  const hashList = q >= 0 ? hash.slice(q + 1) : hash.includes('=') ? hash : '';
  const [fromHash, restList] = take(hashList);
  const value = fromQuery ?? fromHash;
  if (value === null) return;
  (win as unknown as Record<string, unknown>).__QDB_INITIAL_CREDENTIALS = value;
  let head = hashHead;
  if (q >= 0 && !restList) head = hashHead.slice(0, -1);
  hash = head + restList;
  const url = loc.pathname + (query ? '?' + query : '') + (hash ? '#' + hash : '');
  win.history.replaceState(win.history.state, '', url);
}

// The app takes the value once: from the global (clearing it), else from the
// query string if the shell did not run.
export function takeInitialCredentials(win: Window): string | null {
  const w = win as unknown as Record<string, unknown>;
  const v = w.__QDB_INITIAL_CREDENTIALS;
  if (typeof v === 'string' && v) {
    delete w.__QDB_INITIAL_CREDENTIALS;
    return v;
  }
  const m = /(?:^|[?&])credentials=([^&]*)/.exec(win.location.search);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]) || null;
  } catch {
    return m[1] || null;
  }
}
