// The user's settings as the page knows them: read from the server once per
// session (or the public copy while signed out), defaults while the settings
// routes are not served, and changed through patches.
import { useSyncExternalStore } from 'react';
import { settings as settingsApi } from '../api';
import { DEFAULT_SETTINGS, type ProfileSettings } from '../api/types';

let current: ProfileSettings = { ...DEFAULT_SETTINGS };
let served: boolean | null = null;
const listeners = new Set<() => void>();
const emit = () => listeners.forEach((l) => l());

export function currentSettings(): ProfileSettings {
  return current;
}

// Whether the server answers the settings routes (null until asked).
export function settingsServed(): boolean | null {
  return served;
}

export async function loadSettings(signedIn: boolean): Promise<ProfileSettings> {
  try {
    current = { ...DEFAULT_SETTINGS, ...(signedIn ? await settingsApi.get() : await settingsApi.getPublic()) };
    served = true;
  } catch {
    served = false;
  }
  emit();
  return current;
}

export async function patchSettings(patch: Partial<ProfileSettings>): Promise<void> {
  await settingsApi.save(patch);
  current = { ...current, ...patch };
  emit();
}

export function useSettings(): ProfileSettings {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => current,
  );
}
