// A small in-page event bus: push messages and session changes reach the pages through it.

type Handler = (data?: unknown) => void;
const handlers = new Map<string, Set<Handler>>();

export function on(event: string, handler: Handler): () => void {
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(handler);
  return () => set!.delete(handler);
}

export function emit(event: string, data?: unknown): void {
  for (const handler of [...(handlers.get(event) ?? [])]) handler(data);
}
