import { desktopBridge } from './bridge';

export async function writeTextFile(path: string, content: string): Promise<void> {
  const b = desktopBridge();
  if (!b) throw new Error('No desktop shell');
  await b.invoke('fs.writeTextFile', { path, content });
}

export async function readTextFile(path: string): Promise<string> {
  const b = desktopBridge();
  if (!b) throw new Error('No desktop shell');
  const text = await b.invoke('fs.readTextFile', { path });
  if (typeof text !== 'string') throw new Error('The file could not be read');
  return text;
}
