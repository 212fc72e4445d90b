import type { Profile } from "../../bridge/types";

export const BACKENDS = ["cuda", "metal", "vulkan", "cpu"] as const;

// The record "+ Neu" starts from; the name is given in the page language.
export function newProfile(name: string): Profile {
  return {
    id: "new-profile",
    name,
    backend: "cuda",
    build_flags: ["-DSD_CUBLAS=ON"],
    runtime_args: [],
    memory: { vram_gb: 12, ram_gb: 16, offload_to_cpu: false, vae_on_cpu: false },
    vae_tiling: false,
    max_model_size_gb: 14,
    preferred_quantization: "Q4_K",
    threads: 8,
  };
}

// A list field as the user types it: parts between commas, trimmed, empty ones
// dropped.
export function splitList(text: string): string[] {
  return text
    .split(",")
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

export function joinList(list: readonly string[] | null | undefined): string {
  return (list ?? []).join(", ");
}

// A number field's text: empty is 0, anything else must read as a finite
// number (a decimal comma counts as a point), else null.
export function fieldNumber(text: string): number | null {
  const v = text.trim().replace(",", ".");
  if (v === "") return 0;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
}

// The edit dialog's fields: text as typed, converted when saved.
export interface ProfileForm {
  id: string;
  name: string;
  backend: string;
  threads: string;
  vram: string;
  ram: string;
  offload: boolean;
  vaeCpu: boolean;
  vaeTiling: boolean;
  buildFlags: string;
  runtimeArgs: string;
}

export function formOf(p: Profile): ProfileForm {
  return {
    id: p.id,
    name: p.name,
    backend: p.backend,
    threads: String(p.threads ?? 0),
    vram: String(p.memory?.vram_gb ?? 0),
    ram: String(p.memory?.ram_gb ?? 0),
    offload: !!p.memory?.offload_to_cpu,
    vaeCpu: !!p.memory?.vae_on_cpu,
    vaeTiling: !!p.vae_tiling,
    buildFlags: joinList(p.build_flags),
    runtimeArgs: joinList(p.runtime_args),
  };
}

export type FormField = "threads" | "vram" | "ram";

// The record to save: the profile the dialog was opened with (so keys the
// dialog does not show go back as they came), with the fields applied. A field
// that is no number is named in the error.
export function profileOf(base: Profile, f: ProfileForm): { profile: Profile } | { bad: FormField; text: string } {
  const nums: Record<FormField, number | null> = {
    threads: fieldNumber(f.threads),
    vram: fieldNumber(f.vram),
    ram: fieldNumber(f.ram),
  };
  for (const k of ["threads", "vram", "ram"] as const) {
    if (nums[k] === null) return { bad: k, text: f[k] };
  }
  return {
    profile: {
      ...base,
      id: f.id,
      name: f.name,
      backend: f.backend,
      threads: nums.threads!,
      memory: { ...base.memory, vram_gb: nums.vram!, ram_gb: nums.ram!, offload_to_cpu: f.offload, vae_on_cpu: f.vaeCpu },
      vae_tiling: f.vaeTiling,
      build_flags: splitList(f.buildFlags),
      runtime_args: splitList(f.runtimeArgs),
    },
  };
}
