import type { EngineStatus, ModelInfo, Paths, Profile, ServerStatus, Settings } from "../types";
import { catalogueModels, PROFILES, SOURCES, type FileSource } from "./catalogue";
import { defaultGenState, type GenFakeState } from "./genState";

// What the fake backend knows about the system. Handlers read and change it;
// tests set it up before the page starts (window.velksdFakeInit) or change it
// through the test hook.
export interface FakeState {
  version: string;
  status: ServerStatus;
  models: ModelInfo[];
  settings: Settings;
  paths: Paths;
  // Clients that the close question names.
  remoteClients: string[];
  // Set once the window would have closed.
  closed: boolean;
  // Addresses and folders the page asked the desktop to open.
  opened: string[];

  // Server control: what the server's engine reports while it answers, the
  // machine's network for the client addresses, how long a started server
  // takes until it answers, and a failure for the emergency stop to report.
  engine: EngineStatus;
  lan: { ip: string; interface: string }[];
  hostname: string;
  readyAfterMs: number;
  resetError: string;
  // Profiles as ListProfiles lists them.
  profiles: Profile[];
  // Downloads: free space in the models folder (-1 unknown), where each
  // model's files come from, repositories that refuse access while no token is saved, and
  // the pace of a transfer (one progress event per tick).
  freeBytes: number;
  sources: Record<string, FileSource[]>;
  gatedRepos: string[];
  downloadTickMs: number;
  downloadTicks: number;
  // Files that fail to download, with the message the transfer ends with.
  failingFiles: Record<string, string>;
  // Image and video jobs.
  gen: GenFakeState;
}

export function fakeModel(m: Partial<ModelInfo> & { id: string }): ModelInfo {
  return {
    name: m.id,
    sizeGB: 1,
    files: [`${m.id}.gguf`],
    haveFiles: [],
    missingFiles: [`${m.id}.gguf`],
    downloaded: false,
    enabled: true,
    note: "",
    downloading: false,
    downloadedBytes: 0,
    totalBytes: 0,
    requiresToken: false,
    defaultArgs: [],
    layout: false,
    edit: false,
    maxPixels: 0,
    video: null,
    sound: false,
    soundReady: false,
    license: null,
    tuning: {},
    tuningDefault: {},
    ...m,
  };
}

export function defaultFakeState(): FakeState {
  return {
    version: "0.6.0",
    status: {
      running: true,
      ready: true,
      pid: 4242,
      modelId: "z-image-turbo",
      profileId: "cuda-12gb",
      port: 18081,
      bindAll: true,
      startedAt: 1767225600,
      uptime: 95,
      foreign: false,
    },
    models: catalogueModels("cuda-12gb", ["z-image-turbo"]),
    settings: {
      output_dir: "output",
      log_level: "info",
      models_dir: "models",
      sd_binary_path: "bin/sd-cli",
      hf_token: "",
      active_profile: "cuda-12gb",
      default_mode: "server",
      server_url: "http://127.0.0.1:18080",
      active_model: "z-image-turbo",
      terms_accepted: 1,
    },
    paths: {
      install: "/opt/velksd",
      models: "/home/user/.cache/VelkSd/models",
      output: "/home/user/.cache/VelkSd/output",
      requests: "/home/user/.cache/VelkSd/output/api",
      settings: "/home/user/.cache/VelkSd/settings.json",
      logs: "/home/user/.cache/VelkSd/logs",
      ffmpegDir: "/opt/velksd/ffmpeg",
      ffmpeg: "",
      os: "linux",
    },
    remoteClients: [],
    closed: false,
    opened: [],
    engine: { state: "loaded", keep_alive: "5m0s", unload_in: 245, active: 0, pid: 4311 },
    lan: [
      { ip: "192.168.1.20", interface: "Ethernet" },
      { ip: "10.0.0.7", interface: "WLAN" },
    ],
    hostname: "atelier-pc",
    readyAfterMs: 600,
    resetError: "",
    profiles: structuredClone(PROFILES),
    freeBytes: 412_000_000_000,
    sources: structuredClone(SOURCES),
    gatedRepos: ["https://huggingface.co/black-forest-labs/FLUX.1-dev"],
    downloadTickMs: 250,
    downloadTicks: 12,
    failingFiles: {},
    gen: defaultGenState(),
  };
}
