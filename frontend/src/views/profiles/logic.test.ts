import { describe, expect, it } from "vitest";
import { fieldNumber, formOf, newProfile, profileOf, splitList } from "./logic";

describe("list fields", () => {
  it.each([
    ["a, , b", ["a", "b"]],
    ["a,", ["a"]],
    [" --diffusion-fa ,--max-vram,-1", ["--diffusion-fa", "--max-vram", "-1"]],
    ["", []],
    [" , ", []],
  ])("%j -> %j", (text, want) => {
    expect(splitList(text)).toEqual(want);
  });
});

describe("number fields", () => {
  it.each([
    ["12", 12],
    ["11.5", 11.5],
    ["11,5", 11.5],
    ["", 0],
    ["  ", 0],
    ["zwölf", null],
    ["1..2", null],
  ])("%j -> %s", (text, want) => {
    expect(fieldNumber(text)).toBe(want);
  });
});

describe("the profile the dialog saves", () => {
  it("converts the fields and keeps what the dialog does not show", () => {
    const base = { ...newProfile("Neu"), max_model_size_gb: 20, preferred_quantization: "Q8_0" };
    const form = { ...formOf(base), buildFlags: "a, , b", runtimeArgs: "", vram: "", ram: "7,5", threads: "6", vaeTiling: true };
    const out = profileOf(base, form);
    expect(out).toEqual({
      profile: {
        ...base,
        build_flags: ["a", "b"],
        runtime_args: [],
        memory: { vram_gb: 0, ram_gb: 7.5, offload_to_cpu: false, vae_on_cpu: false },
        threads: 6,
        vae_tiling: true,
      },
    });
  });

  it("names a field that is no number", () => {
    const base = newProfile("Neu");
    expect(profileOf(base, { ...formOf(base), ram: "viel" })).toEqual({ bad: "ram", text: "viel" });
  });

  it("shows lists the native side sent as null as empty text", () => {
    const p = { ...newProfile("x"), build_flags: null, runtime_args: null } as never;
    expect([formOf(p).buildFlags, formOf(p).runtimeArgs]).toEqual(["", ""]);
  });
});
