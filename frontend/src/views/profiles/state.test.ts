import { describe, expect, it } from "vitest";
import { createBridge } from "../../bridge/bridge";
import { createFake, type FakeInit } from "../../bridge/fake";
import { show } from "../../texts/lang";
import { answering } from "../../testing/views";
import { createProfilesView } from "./state";

async function view(init: FakeInit = {}, answers: boolean[] = []) {
  const fake = createFake(init);
  const user = answering(answers);
  const s = createProfilesView(createBridge(fake), { ask: user.ask });
  await s.load();
  return { fake, s, asked: user.asked };
}

describe("the Profile view", () => {
  it("lists the profiles, with lists the native side sent as null read as empty", async () => {
    const { s } = await view();
    expect(s.profiles.value).toHaveLength(9);
    expect(s.profiles.value[0].runtime_args).toEqual([]);
  });

  it("creates a profile from the template, converting the fields on save", async () => {
    const { fake, s } = await view();
    s.create();
    expect(s.editing.value?.form).toMatchObject({ id: "new-profile", name: "Neues Profil", backend: "cuda", buildFlags: "-DSD_CUBLAS=ON", threads: "8", vram: "12", ram: "16" });
    s.change({ id: "mine", buildFlags: "a, , b", runtimeArgs: "--diffusion-fa,", vram: "", threads: "6" });
    await s.save();
    expect(s.editing.value).toBeNull();
    const [[saved]] = fake.callsOf("SaveProfile");
    expect(saved).toEqual({
      id: "mine", name: "Neues Profil", backend: "cuda", build_flags: ["a", "b"], runtime_args: ["--diffusion-fa"],
      memory: { vram_gb: 0, ram_gb: 16, offload_to_cpu: false, vae_on_cpu: false },
      vae_tiling: false, max_model_size_gb: 14, preferred_quantization: "Q4_K", threads: 6,
    });
    expect(s.profiles.value.at(-1)?.id).toBe("mine");
  });

  it("edits a copy: the row stays as it was until the save", async () => {
    const { s } = await view();
    const row = s.profiles.value[1];
    s.edit(row);
    s.change({ name: "anders" });
    expect(s.profiles.value[1].name).toBe("NVIDIA 6 GB (CUDA)");
    s.close();
    expect(s.editing.value).toBeNull();
  });

  it("keeps the dialog open with the message of a failed save or a field that is no number", async () => {
    const { fake, s } = await view();
    s.create();
    s.change({ id: "" });
    await s.save();
    expect([s.error.value, !!s.editing.value]).toEqual(["Profile-ID darf nicht leer sein", true]);
    s.change({ id: "x", ram: "viel" });
    await s.save();
    expect(s.error.value).toBe("„RAM (GB)“ ist keine Zahl: viel");
    expect(fake.callsOf("SaveProfile")).toHaveLength(1);
  });

  it("asks before deleting and reloads after", async () => {
    const { fake, s, asked } = await view({}, [false, true]);
    const p = s.profiles.value[0];
    await s.remove(p);
    expect(fake.callsOf("DeleteProfile")).toEqual([]);
    await s.remove(p);
    expect(fake.callsOf("DeleteProfile")).toEqual([["cpu-only"]]);
    expect(s.profiles.value.map((x) => x.id)).not.toContain("cpu-only");
    expect(asked.map((r) => [show(r.title), show(r.text), show(r.ok), r.danger])[0]).toEqual([
      "Profil löschen", 'Profil "cpu-only" löschen?', "Löschen", true,
    ]);
  });
});
