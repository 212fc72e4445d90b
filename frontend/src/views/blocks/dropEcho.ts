// Files dropped onto a drop zone are read by the page. Should the window shell
// report the same drop as well (images:dropped), that report is an echo and
// must not add the files a second time.
export const ECHO_MS = 5000;

export function dropEcho() {
  let last: { names: string; at: number } | null = null;
  const key = (names: readonly string[]) => names.join("\n");
  return {
    dropped(names: readonly string[], now: number): void {
      last = { names: key(names), at: now };
    },
    // True once for the report of the last drop.
    isEcho(names: readonly string[], now: number): boolean {
      const echo = last !== null && last.names === key(names) && now - last.at <= ECHO_MS;
      if (echo) last = null;
      return echo;
    },
  };
}
