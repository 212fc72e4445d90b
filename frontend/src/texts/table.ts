import { frameTexts } from "./frame";
import { imageTexts } from "./image";
import type { TextTable } from "./lookup";
import { modelsTexts } from "./models";
import { profilesTexts } from "./profiles";
import { serverTexts } from "./server";
import { settingsTexts } from "./settings";
import { videoTexts } from "./video";

// The page's one text table, assembled from one module per area. A view adds its
// module to this list; the table's health test finds a key defined twice.
export const textModules = [
  frameTexts,
  serverTexts,
  modelsTexts,
  profilesTexts,
  settingsTexts,
  imageTexts,
  videoTexts,
] as const;

type Merge<T extends readonly object[]> = T extends readonly [infer H, ...infer R extends readonly object[]]
  ? H & Merge<R>
  : unknown;

export type TextKey = keyof Merge<typeof textModules>;

export const texts: TextTable = Object.assign({}, ...textModules);
