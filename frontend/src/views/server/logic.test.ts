import { describe, expect, it } from "vitest";
import type { EngineStatus } from "../../bridge/types";
import { clientLabelKey, engineLine, hex, keepAliveSpan, logTone, parsePort, stripAnsi, unloadSpan } from "./logic";

describe("keep-alive labels", () => {
  it.each([
    ["1m", "1 min"],
    ["5m", "5 min"],
    ["15m", "15 min"],
    ["30m", "30 min"],
    ["1h", "1 h"],
    // Values set by hand in settings.json follow the same rule.
    ["2h", "2 h"],
    ["1h30m", "1 h 30 min"],
    ["90s", "90 s"],
    ["600", "600 s"],
    ["0", "0 s"],
    ["-1", null],
    ["-5m", null],
    ["bald", "bald"],
  ])("%s -> %s", (value, want) => {
    expect(keepAliveSpan(value)).toBe(want);
  });
});

describe("live-log colours", () => {
  it.each([
    { channel: "stdout", line: "[ERROR] model not found", want: "error" },
    { channel: "sd", line: "[error ] cuda out of memory", want: "error" },
    { channel: "stderr", line: "2 errors while loading", want: "error" },
    { channel: "stdout", line: "Download fehlgeschlagen: HTTP 404", want: "error" },
    { channel: "stdout", line: "sd-server did not become ready", want: "error" },
    { channel: "stdout", line: "server exited: exit status 1", want: "error" },
    { channel: "stdout", line: "Prozess laesst sich nicht beenden", want: "error" },
    { channel: "sd", line: "[WARN ] flash attention unsupported", want: "warn" },
    { channel: "sd", line: "Warning: low VRAM", want: "warn" },
    { channel: "stdout", line: "Modell nicht vollstaendig geladen", want: "warn" },
    { channel: "lifecycle", line: "Notbremse fehlgeschlagen: kaputt", want: "lifecycle" },
    // Words that merely contain the patterns are no match.
    { channel: "sd", line: "terrorism filter off; forewarned", want: "plain" },
    { channel: "stdout", line: "listening on 0.0.0.0:18081", want: "plain" },
  ])("$channel $line -> $want", ({ channel, line, want }) => {
    expect(logTone(channel, line)).toBe(want);
  });

  it("removes terminal colour sequences before display", () => {
    expect(stripAnsi("\u001b[33m[WARN ]\u001b[0m x \u001b[2K\u001b[?25lok")).toBe("[WARN ] x ok");
  });
});

const engine = (e: Partial<EngineStatus>): EngineStatus => ({
  state: "loaded", keep_alive: "5m0s", unload_in: 0, active: 0, pid: 1, ...e,
});

describe("the engine box", () => {
  it.each([
    { e: { unload_in: 245 }, key: "engine.loadedUntil", arg: "4:05 min", unload: true, tone: "green" },
    { e: { unload_in: 45 }, key: "engine.loadedUntil", arg: "45 s", unload: true, tone: "green" },
    { e: { unload_in: 60 }, key: "engine.loadedUntil", arg: "1:00 min", unload: true, tone: "green" },
    { e: { unload_in: 0 }, key: "engine.loadedUntil", arg: "0 s", unload: true, tone: "green" },
    { e: { unload_in: -1 }, key: "engine.loadedKeep", arg: undefined, unload: true, tone: "green" },
    { e: { active: 2, unload_in: -1 }, key: "engine.busy", arg: undefined, unload: false, tone: "green" },
    { e: { state: "unloaded" }, key: "engine.unloaded", arg: undefined, unload: false, tone: "grey" },
    { e: { state: "loading" }, key: "engine.loading", arg: undefined, unload: false, tone: "amber" },
    { e: { state: "unloading" }, key: "engine.unloading", arg: undefined, unload: false, tone: "amber" },
  ])("$e -> $key $arg", ({ e, key, arg, unload, tone }) => {
    const line = engineLine(engine(e));
    expect(line).toEqual({ key, tone, canUnload: unload, ...(arg ? { arg } : {}) });
  });

  it.each([
    [3599, "59:59 min"],
    [3600, "60:00 min"],
    [59.9, "59 s"],
  ])("%s s until the unload reads %s", (s, want) => {
    expect(unloadSpan(s)).toBe(want);
  });
});

describe("ports typed by the user", () => {
  it.each([
    { text: "18081", empty: false, want: 18081 },
    { text: " 1 ", empty: false, want: 1 },
    { text: "65535", empty: false, want: 65535 },
    { text: "65536", empty: false, want: null },
    { text: "0", empty: false, want: null },
    { text: "-1", empty: false, want: null },
    { text: "80.5", empty: false, want: null },
    { text: "1e3", empty: false, want: null },
    { text: "", empty: false, want: null },
    // The Server view's port: empty is the server's default port.
    { text: "", empty: true, want: 0 },
    { text: "abc", empty: true, want: null },
  ])("$text (empty as 0: $empty) -> $want", ({ text, empty, want }) => {
    expect(parsePort(text, empty)).toBe(want);
  });
});

describe("small helpers", () => {
  it("names the two fixed client labels and leaves interface names", () => {
    expect([clientLabelKey("hostname"), clientLabelKey("localhost"), clientLabelKey("Ethernet 2")]).toEqual([
      "server.urlHost", "server.urlLocal", null,
    ]);
  });

  it("writes bytes as two lower-case hex digits each", () => {
    expect(hex(new Uint8Array([0, 9, 10, 255, 171]))).toBe("00090affab");
  });
});
