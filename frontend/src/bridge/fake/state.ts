import type { ModelInfo, Paths, ServerStatus, Settings } from "../types";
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
    models: [
      fakeModel({
        id: "z-image-turbo",
        name: "Z-Image Turbo (Q4_K)",
        sizeGB: 6.7,
        haveFiles: ["z_image_turbo-Q4_K.gguf"],
        files: ["z_image_turbo-Q4_K.gguf"],
        missingFiles: [],
        downloaded: true,
        defaultArgs: ["--cfg-scale", "1.0", "--steps", "8", "--sampling-method", "euler", "--diffusion-fa"],
        maxPixels: 2100000,
      }),
      fakeModel({ id: "sd-turbo", name: "SD-Turbo (CPU-tauglich)", sizeGB: 5.23 }),
      fakeModel({
        id: "wan2.1-t2v-1.3b",
        name: "Wan 2.1 T2V 1.3B (Video)",
        sizeGB: 9.13,
        video: { fps: 16, max_seconds: 5 },
      }),
    ],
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
    gen: defaultGenState(),
  };
}
