import { data } from '../api';
import { desktopBridge } from './bridge';

export type SaveOutcome = 'saved' | 'downloaded' | 'cancelled';

// Desktop: the shell's save dialog and file writing. Browser, or when that
// fails: stash the file on the server and let the browser download it.
export async function saveTextFile(filename: string, content: string, desktop: boolean): Promise<SaveOutcome> {
  if (desktop && desktopBridge()) {
    try {
      const [{ saveDialog }, { writeTextFile }] = await Promise.all([import('./dialogs'), import('./files')]);
      const ext = filename.split('.').pop() ?? '';
      const path = await saveDialog(filename, ext ? [{ name: ext.toUpperCase(), extensions: [ext] }] : []);
      if (path === null) return 'cancelled';
      await writeTextFile(path, content);
      return 'saved';
    } catch {
      /* fall through to the browser download */
    }
  }
  const { id } = await data.stash(filename, content);
  const a = document.createElement('a');
  a.href = data.downloadUrl(id);
  a.download = filename;
  document.body.appendChild(a);
  a.click();
  a.remove();
  return 'downloaded';
}
