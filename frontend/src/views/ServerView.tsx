import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { call, on } from "../bridge/bridge";
import { ViewHead } from "../components/ViewHead";
import { ask } from "../frame/ask";
import { t } from "../texts/lang";
import { withCurrent } from "./common/settings";
import { clientLabelKey, engineLine, KEEP_ALIVE_CHOICES, keepAliveSpan, SAVE_REQUEST_CHOICES } from "./server/logic";
import { createServerView, type ServerState } from "./server/state";
import { TextField } from "./common/TextField";
import { ViewError } from "./common/ViewError";
import "./setup.css";

function keepAliveLabel(v: string): string {
  const span = keepAliveSpan(v);
  return span === null ? t("server.keepNever") : t("server.keepAfter", span);
}

function CopyButton({ s, text }: { s: ServerState; text: string }) {
  return (
    <button type="button" class="btn small" onClick={() => s.copy(text)}>
      {s.copied.value === text ? t("server.copied") : t("server.copy")}
    </button>
  );
}

function StatusLine({ s }: { s: ServerState }) {
  const st = s.status.value;
  if (st.running && st.ready) {
    return (
      <span class="status">
        <span class="dot green" />
        {t("server.running", st.pid, st.uptime)}
      </span>
    );
  }
  if (st.running) {
    return (
      <span class="status">
        <span class="dot amber" />
        {t("srv.starting")}
      </span>
    );
  }
  return (
    <span class="status">
      <span class="dot grey" />
      {t("server.stopped")}
    </span>
  );
}

function Notes({ s }: { s: ServerState }) {
  const st = s.status.value;
  const noneReady = !s.models.value.some((m) => m.downloaded);
  return (
    <>
      {st.foreign ? <div class="box blue">{t("srv.foreign")}</div> : null}
      {st.running && !st.ready ? <div class="box amber">{t("srv.startingNote")}</div> : null}
      {!st.running && noneReady ? <div class="box grey">{t("srv.noCompleteModel")}</div> : null}
    </>
  );
}

function SettingsGrid({ s }: { s: ServerState }) {
  const running = s.status.value.running;
  const offered = s.models.value.filter((m) => m.enabled || m.downloaded);
  const chosen = s.modelId.value;
  const keepChoices = withCurrent(
    KEEP_ALIVE_CHOICES.map((v) => ({ value: v as string })),
    s.keepAlive.value,
    (v) => ({ value: v }),
  );
  const saveChoices = withCurrent(
    SAVE_REQUEST_CHOICES.map((c) => ({ value: c.value, label: t(c.key) })),
    s.saveRequests.value,
    (v) => ({ value: v, label: v }),
  );
  return (
    <div class="form-grid">
      <label class="field">
        <span class="label">{t("server.model")}</span>
        <select value={chosen} disabled={running} onChange={(e) => (s.modelId.value = e.currentTarget.value)}>
          {chosen === "" ? <option value="">–</option> : null}
          {chosen && !offered.some((m) => m.id === chosen) ? <option value={chosen}>{chosen}</option> : null}
          {offered.map((m) => (
            <option value={m.id} key={m.id} disabled={!m.downloaded}>
              {m.downloaded ? m.name : `${m.name} – ${t("server.notDownloaded")}`}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span class="label">{t("server.profile")}</span>
        <select value={s.profileId.value} disabled={running} onChange={(e) => (s.profileId.value = e.currentTarget.value)}>
          {s.profileId.value && !s.profiles.value.some((p) => p.id === s.profileId.value) ? (
            <option value={s.profileId.value}>{s.profileId.value}</option>
          ) : null}
          {s.profiles.value.map((p) => (
            <option value={p.id} key={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </label>
      <TextField
        label={t("server.port")}
        mode="numeric"
        value={s.port.value}
        disabled={running}
        onInput={(v) => (s.port.value = v)}
      />
      <label class="check bottom">
        <input
          type="checkbox"
          checked={s.bindAll.value}
          disabled={running}
          onChange={(e) => (s.bindAll.value = e.currentTarget.checked)}
        />
        <span>{t("server.bindAll")}</span>
      </label>
      <label class="field">
        <span class="label">{t("server.keepAlive")}</span>
        <select value={s.keepAlive.value} disabled={running} onChange={(e) => s.setKeepAlive(e.currentTarget.value)}>
          {keepChoices.map(({ value }) => (
            <option value={value} key={value}>
              {keepAliveLabel(value)}
            </option>
          ))}
        </select>
      </label>
      <div class="field">
        <label class="label" for="save-requests">
          {t("server.saveRequests")}
        </label>
        <div class="row">
          <select id="save-requests" class="grow" value={s.saveRequests.value} onChange={(e) => s.setSaveRequests(e.currentTarget.value)}>
            {saveChoices.map((c) => (
              <option value={c.value} key={c.value}>
                {c.label}
              </option>
            ))}
          </select>
          {s.saveRequests.value !== "off" && s.archiveDir.value ? (
            <button
              type="button"
              class="link"
              title={s.archiveDir.value}
              onClick={s.openArchive}
            >
              {t("set.open")}
            </button>
          ) : null}
        </div>
      </div>
    </div>
  );
}

function EngineBox({ s }: { s: ServerState }) {
  const e = s.engine.value;
  if (!e) return null;
  const line = engineLine(e);
  return (
    <div class="box plain engine">
      <span class={`dot ${line.tone}`} />
      <span class="grow">{line.arg !== undefined ? t(line.key, line.arg) : t(line.key)}</span>
      {line.canUnload ? (
        <button type="button" class="btn small" disabled={s.unloading.value} onClick={() => void s.unload()}>
          {t("engine.unloadNow")}
        </button>
      ) : null}
    </div>
  );
}

function Addresses({ s }: { s: ServerState }) {
  return (
    <section class="card">
      <h2>{t("server.urlTitle")}</h2>
      <div class="url-rows">
        {s.urls.value.map((u) => {
          const key = clientLabelKey(u.label);
          return (
            <div class="url-row" key={u.url}>
              <span class="mono">{u.url}</span>
              <span class="muted">{key ? t(key) : u.label}</span>
              <CopyButton s={s} text={u.url} />
            </div>
          );
        })}
      </div>
      <p class="muted small">{t("server.urlNote")}</p>
    </section>
  );
}

// The key is a secret: masked unless the user asks to see it.
function AccessKey({ s }: { s: ServerState }) {
  const [shown, setShown] = useState(false);
  if (!s.bindAll.value) return null;
  const running = s.status.value.running;
  const key = s.apiKey.value;
  const hint = running ? "server.apiKeyRunning" : key.trim() ? "server.apiKeyOn" : "server.apiKeyOff";
  return (
    <section class="card">
      <label class="label" for="api-key">
        {t("server.apiKey")}
      </label>
      <input
        id="api-key"
        class="mono key-field"
        type={shown ? "text" : "password"}
        autocomplete="off"
        spellcheck={false}
        placeholder={t("server.apiKeyNone")}
        value={key}
        disabled={running}
        onInput={(e) => (s.apiKey.value = e.currentTarget.value)}
        onBlur={() => void s.keyLeft()}
      />
      <div class="row key-buttons">
        <button type="button" class="btn small" disabled={running} onClick={() => void s.generateKey()}>
          {t("server.apiKeyGenerate")}
        </button>
        {key ? <CopyButton s={s} text={key} /> : null}
        {key ? (
          <button type="button" class="btn small ghost" aria-pressed={shown} onClick={() => setShown(!shown)}>
            {t(shown ? "server.apiKeyHide" : "server.apiKeyShow")}
          </button>
        ) : null}
      </div>
      <p class="muted small">{t(hint)}</p>
    </section>
  );
}

function Buttons({ s }: { s: ServerState }) {
  const running = s.status.value.running;
  const busy = s.busy.value;
  const startable = s.models.value.some((m) => m.id === s.modelId.value && m.downloaded);
  return (
    <div class="row buttons">
      {running ? (
        <button type="button" class="btn danger" disabled={busy} onClick={() => void s.stopServer()}>
          {busy ? "..." : t("server.stop")}
        </button>
      ) : (
        <button type="button" class="btn primary" disabled={busy || !startable} onClick={() => void s.startServer()}>
          {busy ? "..." : t("server.start")}
        </button>
      )}
      <button type="button" class="btn" onClick={s.clearLog}>
        {t("server.clearLog")}
      </button>
      <button
        type="button"
        class="btn amber push-right"
        title={t("server.resetTitle")}
        disabled={busy}
        onClick={() => void s.emergencyStop()}
      >
        {t("server.reset")}
      </button>
    </div>
  );
}

function LiveLog({ s }: { s: ServerState }) {
  const box = useRef<HTMLDivElement>(null);
  const entries = s.log.value;
  useLayoutEffect(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [entries]);
  return (
    <section class="live-log">
      <div class="row">
        <h2>{t("server.liveLog")}</h2>
        <span class="muted small">{t("server.lines", entries.length)}</span>
      </div>
      <div class="log-box mono" ref={box} role="log">
        {entries.map((e) => (
          <div class={`log-line ${e.tone}`} key={e.n}>
            <span class="chan">[{e.channel}]</span> {e.line}
          </div>
        ))}
      </div>
    </section>
  );
}

export function ServerView() {
  const s = useMemo(() => createServerView({ call, on }, { ask }), []);
  useEffect(() => s.start(), [s]);
  return (
    <div class="setup-ui server-view">
      <ViewHead title={t("server.title")}>
        <StatusLine s={s} />
      </ViewHead>
      <Notes s={s} />
      <SettingsGrid s={s} />
      <EngineBox s={s} />
      <div class="two-cards">
        <Addresses s={s} />
        <AccessKey s={s} />
      </div>
      <Buttons s={s} />
      <ViewError text={s.error.value} />
      <LiveLog s={s} />
    </div>
  );
}
