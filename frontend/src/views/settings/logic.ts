export const DEFAULT_ENGINE_PORT = 18080;

// The engine port at the end of the settings' engine address ("…:19090/"),
// else the default.
export function enginePortOf(serverURL: string | undefined): number {
  const m = /:(\d+)\/?$/.exec(serverURL ?? "");
  return m ? Number(m[1]) : DEFAULT_ENGINE_PORT;
}

// The folder that holds a file, for paths of either platform; a bare file
// name lies in the working folder.
export function folderOf(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (i < 0) return ".";
  return i === 0 ? path.slice(0, 1) : path.slice(0, i);
}

export const LOG_LEVELS = ["debug", "info", "warn", "error"] as const;
