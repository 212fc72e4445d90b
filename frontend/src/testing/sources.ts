import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

export const srcDir = join(__dirname, "..");

// The page's own source files (tests left out), relative to src/, with their text.
export function sourceFiles(skipDirs: string[] = []): { file: string; code: string }[] {
  const walk = (dir: string): string[] =>
    readdirSync(dir).flatMap((name) => {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) return name === "testing" || skipDirs.includes(name) ? [] : walk(p);
      return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [p] : [];
    });
  return walk(srcDir).map((p) => ({ file: relative(srcDir, p), code: readFileSync(p, "utf8") }));
}
