// Texts of the Server view.
export const serverTexts = {
  "server.title": { de: "Server", en: "Server" },
  "server.running": { de: "läuft – PID {0}, {1} s Uptime", en: "running – PID {0}, {1} s uptime" },
  "server.stopped": { de: "gestoppt", en: "stopped" },
  "server.model": { de: "Modell", en: "Model" },
  "server.profile": { de: "Profil", en: "Profile" },
  "server.port": { de: "OpenAI-Proxy-Port (Standard 18081)", en: "OpenAI proxy port (default 18081)" },
  "server.badPort": {
    de: "Der Port muss eine ganze Zahl von 1 bis 65535 sein: „{0}“",
    en: "The port must be a whole number from 1 to 65535: “{0}”",
  },
  "server.bindAll": {
    de: "Erreichbar im ganzen Netzwerk (alle Schnittstellen, 0.0.0.0)",
    en: "Reachable on the whole network (all interfaces, 0.0.0.0)",
  },
  "server.keepAlive": {
    de: "Modell entladen, wenn unbenutzt (gibt Speicher für andere Programme frei)",
    en: "Unload the model when unused (frees memory for other programs)",
  },
  "server.keepAfter": { de: "nach {0}", en: "after {0}" },
  "server.keepNever": { de: "nie", en: "never" },
  "server.saveRequests": {
    de: "Aufträge anderer Programme speichern (OpenAI-Schnittstelle)",
    en: "Save requests of other programs (OpenAI interface)",
  },
  "server.saveOff": { de: "nicht speichern", en: "don't save" },
  "server.savePrompt": { de: "nur Prompt und Angaben (.md)", en: "prompt and details only (.md)" },
  "server.saveImage": { de: "Prompt, Angaben und Bild (.md + .png)", en: "prompt, details and image (.md + .png)" },
  "server.urlTitle": {
    de: "Adresse für andere Programme – als Basis-URL in deren Bild-API-Einstellung eintragen",
    en: "Address for other programs – enter it as the base URL in their image API setting",
  },
  "server.urlNote": {
    de: "Der Endpunkt dahinter ist POST …/v1/images/generations (OpenAI-kompatibel). Von anderen Rechnern aus muss das Netzwerk in Windows als „Privat“ eingestuft sein.",
    en: "The endpoint behind it is POST …/v1/images/generations (OpenAI compatible). From other computers, the network must be classified as “Private” in Windows.",
  },
  "server.urlHost": { de: "Rechnername", en: "computer name" },
  "server.urlLocal": { de: "nur dieser Rechner", en: "this computer only" },
  "server.copy": { de: "Kopieren", en: "Copy" },
  "server.copied": { de: "kopiert", en: "copied" },
  "server.apiKey": {
    de: "Zugriffsschlüssel (optional) – andere Rechner tragen ihn als API-Schlüssel ein:",
    en: "Access key (optional) – other computers enter it as their API key:",
  },
  "server.apiKeyNone": {
    de: "kein Schlüssel – jeder im Netz darf Bilder anfordern",
    en: "no key – anyone on the network may request images",
  },
  "server.apiKeyGenerate": { de: "Erzeugen", en: "Generate" },
  "server.apiKeyShow": { de: "Anzeigen", en: "Show" },
  "server.apiKeyHide": { de: "Verbergen", en: "Hide" },
  "server.apiKeyOn": {
    de: "Gilt ab dem nächsten Serverstart. Anfragen von diesem Rechner brauchen ihn nicht.",
    en: "Applies from the next server start. Requests from this computer don't need it.",
  },
  "server.apiKeyOff": {
    de: "Ohne Schlüssel beantwortet der Server jede Anfrage aus dem Netz.",
    en: "Without a key the server answers every request from the network.",
  },
  "server.apiKeyRunning": { de: "Zum Ändern den Server stoppen.", en: "Stop the server to change it." },
  "server.start": { de: "Starten", en: "Start" },
  "server.stop": { de: "Stoppen", en: "Stop" },
  "server.clearLog": { de: "Log leeren", en: "Clear log" },
  "server.reset": { de: "Notbremse", en: "Emergency stop" },
  "server.resetTitle": {
    de: "Notbremse: alle velksd-server / sd-server Prozesse killen + .velksd-server.pid löschen",
    en: "Emergency stop: kill all velksd-server / sd-server processes + delete .velksd-server.pid",
  },
  "server.resetConfirm": {
    de: "Beendet alle laufenden VELK-SD-Server und Engines auf diesem Rechner, auch von anderen Fenstern. Ein gerade gerechnetes Bild geht verloren.",
    en: "Ends all running VELK SD servers and engines on this computer, also those of other windows. An image being computed right now is lost.",
  },
  "server.resetOk": { de: "Alles beenden", en: "End everything" },
  "server.replaceTitle": { de: "Es läuft schon ein Server", en: "A server is already running" },
  "server.replaceText": {
    de: "Auf Port {1} antwortet bereits ein Server mit dem Modell „{0}“, den dieses Fenster nicht gestartet hat. Soll er beendet und mit der hier gewählten Einstellung neu gestartet werden?\n\nBeendet werden dabei alle VELK-SD-Server auf diesem Rechner.",
    en: "On port {1} a server with the model “{0}” already answers, which this window did not start. Shall it be ended and started again with the settings chosen here?\n\nThis ends all VELK SD servers on this computer.",
  },
  "server.replaceOk": { de: "Beenden und neu starten", en: "End and restart" },
  "server.liveLog": { de: "Live-Log", en: "Live log" },
  "server.lines": { de: "{0} Zeilen", en: "{0} lines" },
  "server.notDownloaded": { de: "nicht heruntergeladen", en: "not downloaded" },

  "srv.starting": { de: "startet …", en: "starting …" },
  "srv.startingNote": {
    de: "Der Server laedt das Modell. Bei grossen Modellen dauert das bis zu einer Minute; im Live-Log darunter steht, wie weit er ist. Antwortet er dauerhaft nicht, ist meist Port 18080 belegt.",
    en: "The server is loading the model. With large models this takes up to a minute; the live log below shows how far it is. If it never answers, port 18080 is usually taken.",
  },
  "srv.foreign": {
    de: "Auf diesem Port antwortet bereits ein Server, den dieses Fenster nicht gestartet hat — Generieren funktioniert. Zum Beenden die Reset-Notbremse rechts benutzen.",
    en: "A server that this window did not start already answers on this port — generating works. To end it, use the emergency stop on the right.",
  },
  "srv.noCompleteModel": {
    de: "Noch kein Modell vollständig geladen. Unter Setup → Modelle eines herunterladen — der Server startet erst, wenn alle Dateien da sind.",
    en: "No model is fully downloaded yet. Download one under Setup → Models — the server only starts once all files are there.",
  },

  "engine.loadedUntil": {
    de: "Modell geladen – wird in {0} ohne Auftrag entladen",
    en: "Model loaded – unloads in {0} without a request",
  },
  "engine.loadedKeep": { de: "Modell geladen – bleibt geladen", en: "Model loaded – stays loaded" },
  "engine.busy": { de: "Modell geladen – rechnet gerade", en: "Model loaded – computing" },
  "engine.unloaded": {
    de: "Modell entladen – wird beim nächsten Auftrag geladen (einige Sekunden)",
    en: "Model unloaded – loads with the next request (a few seconds)",
  },
  "engine.loading": { de: "Modell wird geladen …", en: "Loading the model …" },
  "engine.unloading": { de: "Modell wird entladen …", en: "Unloading the model …" },
  "engine.unloadNow": { de: "Jetzt entladen", en: "Unload now" },
} as const;
