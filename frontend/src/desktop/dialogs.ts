import { desktopBridge } from './bridge';

// Native save dialog; resolves to the chosen path, or null when cancelled.
export async function saveDialog(defaultName: string, filters: { name: string; extensions: string[] }[]): Promise<string | null> {
  const b = desktopBridge();
  if (!b) throw new Error('No desktop shell');
  const path = await b.invoke('dialog.save', { defaultPath: defaultName, filters });
  return typeof path === 'string' && path ? path : null;
}

export async function openDialog(filters: { name: string; extensions: string[] }[]): Promise<string | null> {
  const b = desktopBridge();
  if (!b) throw new Error('No desktop shell');
  const path = await b.invoke('dialog.open', { filters });
  return typeof path === 'string' && path ? path : null;
}
