// Subscribers by event name. Each subscription can be removed on its own, also
// while an event is being delivered.
export type Handler = (payload: unknown) => void;

export class Hub {
  private readonly subs = new Map<string, Set<Handler>>();

  on(event: string, fn: Handler): () => void {
    let set = this.subs.get(event);
    if (!set) {
      set = new Set();
      this.subs.set(event, set);
    }
    // A wrapper per subscription, so the same function subscribed twice is two
    // subscriptions that are removed one at a time.
    const entry: Handler = (p) => fn(p);
    set.add(entry);
    return () => {
      set!.delete(entry);
    };
  }

  emit(event: string, payload: unknown): void {
    const set = this.subs.get(event);
    if (!set) return;
    for (const fn of [...set]) {
      try {
        fn(payload);
      } catch (err) {
        // One failing handler must not keep the event from the others.
        console.error(`handler of ${event} failed`, err);
      }
    }
  }

  get size(): number {
    let n = 0;
    for (const s of this.subs.values()) n += s.size;
    return n;
  }
}
