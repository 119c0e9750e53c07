import { useEffect, useState, useCallback } from 'preact/hooks';
import { on } from './bus';
import { fetchImage } from './api';

export interface Data<T> { data: T | null; error: Error | null; loading: boolean; reload: () => void }

// Loads data from the hub, again when `deps` change and, unless `follow` is
// false, when the hub says that what its pages show changed ("sync").
export function useData<T>(load: () => Promise<T>, deps: unknown[] = [], follow = true): Data<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<Error | null>(null);
  const [loading, setLoading] = useState(true);
  const [tick, setTick] = useState(0);
  const reload = useCallback(() => setTick((n) => n + 1), []);
  useEffect(() => (follow ? on('sync', reload) : undefined), [follow]);
  useEffect(() => {
    let live = true;
    setLoading(true);
    load()
      .then((d) => {
        if (!live) return;
        setData(d);
        setError(null);
      })
      .catch((err) => live && setError(err as Error))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [...deps, tick]);
  return { data, error, loading, reload };
}

// A picture behind the bearer check as a blob address, released with the component.
export function useImage(url: string | null | undefined): string | null {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    if (!url) {
      setSrc(null);
      return;
    }
    const ctl = new AbortController();
    let made: string | null = null;
    fetchImage(url, ctl.signal).then((blobURL) => {
      if (ctl.signal.aborted) {
        if (blobURL) URL.revokeObjectURL(blobURL);
        return;
      }
      made = blobURL;
      setSrc(blobURL);
    });
    return () => {
      ctl.abort();
      if (made) URL.revokeObjectURL(made);
    };
  }, [url]);
  return src;
}
