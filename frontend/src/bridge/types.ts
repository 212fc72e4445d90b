// The records and the two tables (bound methods, events) shared with the native
// side. Keys are those of the native records; optional keys are the ones the
// native side leaves out of its JSON.

export interface ServerStatus {
  running: boolean;
  ready: boolean;
  pid: number;
  modelId: string;
  profileId: string;
  port: number;
  bindAll: boolean;
  startedAt: number;
  uptime: number;
  foreign: boolean;
}

export interface StartServerReq {
  modelId: string;
  profileId: string;
  port: number;
  bindAll: boolean;
}

export interface EngineStatus {
  state: string;
  keep_alive: string;
  unload_in: number;
  active: number;
  last_error?: string;
  pid: number;
}

export interface Tuning {
  vae?: string;
  text_encoder?: string;
  vae_tiling?: string;
  offload?: string;
}

export interface License {
  name: string;
  url: string;
  text: Record<string, string>;
}

export interface VideoSpec {
  fps: number;
  max_seconds: number;
  fixed_steps?: boolean;
}

export interface ModelInfo {
  id: string;
  name: string;
  sizeGB: number;
  files: string[];
  haveFiles: string[];
  missingFiles: string[];
  downloaded: boolean;
  enabled: boolean;
  note: string;
  downloading: boolean;
  downloadedBytes: number;
  totalBytes: number;
  requiresToken: boolean;
  defaultArgs: string[];
  layout: boolean;
  edit: boolean;
  maxPixels: number;
  video: VideoSpec | null;
  sound: boolean;
  soundReady: boolean;
  license: License | null;
  tuning: Tuning;
  tuningDefault: Tuning;
}

export interface DownloadPlan {
  modelId: string;
  name: string;
  missingBytes: number;
  freeBytes: number;
  enough: boolean;
  modelsDir: string;
  blocked: string[];
}

export interface Settings {
  output_dir: string;
  log_level: string;
  models_dir: string;
  sd_binary_path: string;
  hf_token: string;
  active_profile: string;
  default_mode: string;
  server_url: string;
  active_model?: string;
  server_port?: number;
  server_bind_all?: boolean;
  show_all_models?: boolean;
  server_api_key?: string;
  skip_close_confirm?: boolean;
  server_keep_alive?: string;
  save_requests?: string;
  record_lang?: string;
  terms_accepted?: number;
}

export interface ProfileMem {
  vram_gb: number;
  ram_gb: number;
  offload_to_cpu: boolean;
  vae_on_cpu: boolean;
}

export interface Profile {
  id: string;
  name: string;
  backend: string;
  build_flags: string[];
  runtime_args: string[];
  memory: ProfileMem;
  vae_tiling: boolean;
  max_model_size_gb: number;
  preferred_quantization: string;
  threads: number;
}

export interface Paths {
  install: string;
  models: string;
  output: string;
  requests: string;
  settings: string;
  logs: string;
  ffmpegDir: string;
  ffmpeg: string;
  os: string;
}

export interface ClientURL {
  url: string;
  label: string;
}

export interface SourceFile {
  name: string;
  url: string;
}

export interface CloseInfo {
  remoteClients: string[];
}

// A layout draft as the page sends it: boxes are x0, y0, x1, y1 in pixels of
// the output picture. Object items of the example carry no `text`.
export interface LayoutItem {
  label: "text" | "object" | "character";
  caption: string;
  text?: string;
  bbox: [number, number, number, number];
}

export interface LayoutDraft {
  summary: { caption: string; meta?: string[] };
  items: LayoutItem[];
}

export interface GenerateRequest {
  prompt: string;
  steps: number;
  seed: number;
  width: number;
  height: number;
  negativePrompt: string;
  layout: LayoutDraft | null;
  images: string[];
  imageNames: string[];
  lang: string;
}

// A cancelled job carries only `elapsedMs`; `saveError` is left out when empty.
export interface GenerateResult {
  b64: string;
  elapsedMs: number;
  bytes: number;
  cancelled: boolean;
  seed: number;
  savedPath: string;
  usage: string;
  saveError?: string;
}

export interface VideoRequest {
  prompt: string;
  image: string;
  imageName: string;
  width: number;
  height: number;
  seconds: number;
  steps: number;
  seed: number;
  lang: string;
}

// A cancelled job carries `elapsedMs`, `seed` and `usage` only.
export interface VideoResult {
  b64: string;
  mimeType: string;
  elapsedMs: number;
  frames: number;
  fps: number;
  seed: number;
  cancelled: boolean;
  savedPath: string;
  usage: string;
  saveError?: string;
}

// Every bound method: positional arguments in order, and the result of a
// successful call (null for methods that only report an error).
export interface Methods {
  CancelDownload: { args: [modelId: string]; result: null };
  CancelGenerate: { args: []; result: null };
  CancelVideo: { args: []; result: null };
  ConfirmClose: { args: [dontAskAgain: boolean]; result: null };
  DeleteModelFiles: { args: [modelId: string]; result: null };
  DeleteProfile: { args: [profileId: string]; result: null };
  GenerateImage: { args: [req: GenerateRequest]; result: GenerateResult };
  GenerateVideo: { args: [req: VideoRequest]; result: VideoResult };
  GetClientURLs: { args: [port: number, bindAll: boolean]; result: ClientURL[] };
  GetDownloadPlan: { args: [modelId: string]; result: DownloadPlan };
  GetEngineStatus: { args: []; result: EngineStatus };
  GetPaths: { args: []; result: Paths };
  GetSettings: { args: []; result: Settings };
  ListModels: { args: []; result: ModelInfo[] };
  ListProfiles: { args: []; result: Profile[] };
  OpenLegal: { args: [kind: string]; result: null };
  OpenPath: { args: [path: string]; result: null };
  OpenURL: { args: [address: string]; result: null };
  PhotosAvailable: { args: []; result: boolean };
  PickPhotos: { args: [limit: number]; result: SourceFile[] };
  Quit: { args: []; result: null };
  ResetServerState: { args: []; result: null };
  RevealFile: { args: [path: string]; result: null };
  SaveProfile: { args: [profile: Profile]; result: null };
  SaveSettings: { args: [settings: Settings]; result: null };
  SaveTuning: { args: [modelId: string, tuning: Tuning]; result: boolean };
  ServerStatus: { args: []; result: ServerStatus };
  StartDownload: { args: [modelId: string]; result: null };
  StartServer: { args: [req: StartServerReq]; result: null };
  StopServer: { args: []; result: null };
  SwitchModel: { args: [modelId: string]; result: null };
  UnloadModel: { args: []; result: null };
  Version: { args: []; result: string };
}

export type MethodName = keyof Methods;
export type Args<M extends MethodName> = Methods[M]["args"];
export type Result<M extends MethodName> = Methods[M]["result"];

export interface EngineProgress {
  kind: string;
  step: number;
  steps: number;
  speed: string;
}

export interface VideoProgress {
  stage: string;
  completed: number;
  total: number;
  elapsedMs: number;
}

export interface DownloadProgress {
  id: string;
  file: string;
  downloaded: number;
  total: number;
  overall?: number;
  overallTotal?: number;
  waiting?: boolean;
}

// Every event with its payload; undefined for events that only say "ask again".
export interface Events {
  "server:status": undefined;
  "server:log": { channel: string; line: string };
  "engine:progress": EngineProgress;
  "video:progress": VideoProgress;
  "model:download:progress": DownloadProgress;
  "model:download:done": { id: string };
  "model:download:error": { id: string; error: string };
  "models:changed": { reason: string; id: string };
  "server:needsModel": undefined;
  "app:confirmClose": CloseInfo;
  "images:dropped": SourceFile[];
}

export type EventName = keyof Events;

// The same names at run time, in the order of the native tables.
export const METHOD_NAMES = [
  "CancelDownload", "CancelGenerate", "CancelVideo", "ConfirmClose", "DeleteModelFiles",
  "DeleteProfile", "GenerateImage", "GenerateVideo", "GetClientURLs", "GetDownloadPlan",
  "GetEngineStatus", "GetPaths", "GetSettings", "ListModels", "ListProfiles", "OpenLegal",
  "OpenPath", "OpenURL", "PhotosAvailable", "PickPhotos", "Quit", "ResetServerState",
  "RevealFile", "SaveProfile", "SaveSettings", "SaveTuning", "ServerStatus", "StartDownload",
  "StartServer", "StopServer", "SwitchModel", "UnloadModel", "Version",
] as const satisfies readonly MethodName[];

export const EVENT_NAMES = [
  "server:status", "server:log", "engine:progress", "video:progress",
  "model:download:progress", "model:download:done", "model:download:error",
  "models:changed", "server:needsModel", "app:confirmClose", "images:dropped",
] as const satisfies readonly EventName[];

// A name missing from a run-time list fails the type check here.
type Missing<All, Listed> = Exclude<All, Listed>;
const everyMethodListed: Missing<MethodName, (typeof METHOD_NAMES)[number]> extends never ? true : never = true;
const everyEventListed: Missing<EventName, (typeof EVENT_NAMES)[number]> extends never ? true : never = true;
void everyMethodListed;
void everyEventListed;
