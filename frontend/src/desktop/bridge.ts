// The desktop window exposes a small message bridge on the page:
//   window.lumvexdbDesktop.invoke(command: string, args: object) -> Promise<unknown>
// In a plain browser it is absent and callers fall back to web paths.
export interface DesktopBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

export function desktopBridge(): DesktopBridge | null {
  const b = (window as unknown as { lumvexdbDesktop?: DesktopBridge }).lumvexdbDesktop;
  return b && typeof b.invoke === 'function' ? b : null;
}

// The window stays hidden until the page has something to show; without this the shell
// waits out its fall-back timer. Once per page load, after the first screen's frame.
let readySent = false;
export function tellShellReady(): void {
  const b = desktopBridge();
  if (!b || readySent) return;
  readySent = true;
  requestAnimationFrame(() => requestAnimationFrame(() => {
    b.invoke('window.ready', {}).catch(() => undefined);
  }));
}
