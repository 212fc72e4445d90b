import { afterEach, describe, expect, it } from "vitest";
import { createBridge } from "../../bridge/bridge";
import { createFake, fakeModel, type FakeBackend, type FakeInit } from "../../bridge/fake";
import { catalogueModels } from "../../bridge/fake/catalogue";
import type { ModelInfo } from "../../bridge/types";
import type { AskRequest } from "../../frame/ask";
import { setLang, show } from "../../texts/lang";
import { download } from "./downloadFlow";

afterEach(() => setLang("de"));

// A user who answers the dialogs in turn; each answer may change the world
// first (as a user who agrees on the Hugging Face site before pressing on).
function user(...answers: (boolean | (() => boolean))[]) {
  const seen: AskRequest[] = [];
  return {
    seen,
    texts: () => seen.map((r) => ({ title: show(r.title), text: show(r.text), ok: show(r.ok), links: r.links?.map((l) => [show(l.text), l.url]) })),
    ask: async (r: AskRequest) => {
      seen.push(r);
      const a = answers.shift();
      return typeof a === "function" ? a() : !!a;
    },
  };
}

// Nothing downloaded yet, so shared files count for every model.
function flow(init: FakeInit = {}) {
  const fake = createFake({ ...init, state: { models: catalogueModels("cuda-12gb", []), ...init.state } });
  const b = createBridge(fake);
  const model = (id: string) => fake.state.models.find((m) => m.id === id) as ModelInfo;
  return { fake, model, run: (m: ModelInfo, u: ReturnType<typeof user>) => download(m, { call: b.call, ask: u.ask }) };
}

const starts = (fake: FakeBackend) => fake.callsOf("StartDownload");

describe("the download flow", () => {
  it("fails with the space message before asking anything", async () => {
    const { fake, model, run } = flow({
      answers: {
        GetDownloadPlan: {
          result: { modelId: "sd-turbo", name: "SD", missingBytes: 7_500_000_000, freeBytes: 5_000_000_000, enough: false, modelsDir: "/m", blocked: null },
        },
      },
    });
    const u = user(true);
    await expect(run(model("sd-turbo"), u)).rejects.toThrow("Nicht genug Platz im Modellordner: 7,5 GB nötig, 5,0 GB frei.");
    expect(u.seen).toEqual([]);
    expect(starts(fake)).toEqual([]);
  });

  it("asks a plain confirmation for a model without licence and starts on yes", async () => {
    const { fake, model, run } = flow();
    const u = user(true);
    expect(await run(model("flux1-schnell"), u)).toBe(true);
    expect(u.texts()).toEqual([
      { title: "Modell herunterladen", text: "FLUX.1 schnell (Q4_0): Es werden noch 17,3 GB geladen.", ok: "Herunterladen", links: undefined },
    ]);
    expect(starts(fake)).toEqual([["flux1-schnell"]]);
  });

  it("shows the licence in the page language, else in English, with a link to read it", async () => {
    const en = fakeModel({
      id: "gated",
      name: "Gated",
      license: { name: "Some Licence", url: "https://licence.test/L", text: { en: "English terms only." } },
    });
    const { fake, run } = flow({ state: { models: [en], sources: { gated: [{ file: "gated.gguf", url: "https://h.test/a/resolve/main/gated.gguf", bytes: 2e9 }] } } });
    const u = user(true);
    expect(await run(en, u)).toBe(true);
    expect(u.texts()).toEqual([
      {
        title: "Lizenz annehmen",
        text: "Gated: Es werden noch 2,0 GB geladen.\n\nEnglish terms only.",
        ok: "Annehmen und laden",
        links: [["Some Licence lesen", "https://licence.test/L"]],
      },
    ]);
    // The open dialog follows a language switch.
    setLang("en");
    expect(u.texts()[0].title).toBe("Accept the licence");
    expect(u.texts()[0].text).toBe("Gated: 2.0 GB still to download.\n\nEnglish terms only.");
    expect(starts(fake)).toEqual([["gated"]]);
  });

  it("starts nothing when the licence is declined", async () => {
    const { fake, model, run } = flow();
    const u = user(false);
    expect(await run(model("sd-turbo"), u)).toBe(false);
    expect(u.texts()[0].text).toContain("Stability AI Community License. Nutzung");
    expect(starts(fake)).toEqual([]);
  });

  it("asks again while gated repositories refuse access, and starts once they let it through", async () => {
    const gated = ["https://huggingface.co/black-forest-labs/FLUX.1-dev", "https://huggingface.co/leejet/FLUX.1-dev-gguf"];
    const { fake, model, run } = flow({ state: { gatedRepos: gated } });
    const u = user(true, true, () => {
      fake.state.settings = { ...fake.state.settings, hf_token: "hf_abc" };
      return true;
    });
    expect(await run(model("flux1-dev"), u)).toBe(true);
    const [, first, second] = u.texts();
    expect(first.title).toBe("Zugang auf Hugging Face nötig");
    expect(first.text).toBe(
      "Einmalig nötig, kostenlos:\n1. Diese Seiten öffnen, mit Hugging-Face-Konto anmelden und dort zustimmen.\n2. Unter Setup → Einstellungen einen Hugging-Face-Token eintragen.",
    );
    expect(first.ok).toBe("Erneut prüfen");
    expect(first.links).toEqual([
      ["leejet/FLUX.1-dev-gguf", gated[1]],
      ["black-forest-labs/FLUX.1-dev", gated[0]],
    ]);
    expect(second).toEqual(first);
    expect(u.seen).toHaveLength(3);
    expect(fake.callsOf("GetDownloadPlan")).toHaveLength(3);
    expect(starts(fake)).toEqual([["flux1-dev"]]);
  });

  it("gives up when the access dialog is declined", async () => {
    const { fake, model, run } = flow();
    const u = user(true, false);
    expect(await run(model("flux1-dev"), u)).toBe(false);
    expect(starts(fake)).toEqual([]);
  });

  it("fails with the message of a failed call", async () => {
    const { model, run } = flow({ answers: { StartDownload: { error: "Download laeuft bereits" } } });
    await expect(run(model("flux1-schnell"), user(true))).rejects.toThrow("Download laeuft bereits");
    const { run: run2 } = flow();
    await expect(run2(fakeModel({ id: "nope" }), user(true))).rejects.toThrow('Modell "nope" nicht in models.json');
  });
});
