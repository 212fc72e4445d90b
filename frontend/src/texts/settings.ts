// Texts of the Einstellungen view.
export const settingsTexts = {
  "set.title": { de: "Einstellungen", en: "Settings" },
  "set.loading": { de: "Lade settings.json …", en: "Loading settings.json …" },
  "set.unreadable": {
    de: "Die Einstellungen ließen sich nicht lesen; nichts wurde gespeichert.",
    en: "The settings could not be read; nothing was saved.",
  },
  "set.paths": { de: "Speicherorte", en: "Storage locations" },
  "set.pathInstall": { de: "Programm und Konfiguration", en: "Program and configuration" },
  "set.pathModels": { de: "Modelle", en: "Models" },
  "set.pathOutput": { de: "Bilder", en: "Images" },
  "set.pathRequests": { de: "Aufträge anderer Programme", en: "Requests of other programs" },
  "set.pathSettings": { de: "Diese Einstellungen", en: "These settings" },
  "set.pathLogs": { de: "Protokolle (Server, alle Bildanfragen)", en: "Logs (server, all image requests)" },
  "set.pathsNote": {
    de: "Diese Orte ergeben sich aus dem Installationspfad und lassen sich hier nicht ändern. Modelle und Bilder liegen bewusst außerhalb des Installationsverzeichnisses, damit sie ein Update überstehen und keine Administratorrechte brauchen.",
    en: "These locations follow from the install path and cannot be changed here. Models and images are deliberately kept outside the install folder so that they survive an update and need no administrator rights.",
  },
  "set.open": { de: "Ordner öffnen", en: "Open folder" },
  "set.hfToken": { de: "HuggingFace Token (für Gated-Models)", en: "HuggingFace token (for gated models)" },
  "set.hfNote": {
    de: "Nur nötig für Modelle aus gesperrten HuggingFace-Repos. Bleibt sonst leer.",
    en: "Only needed for models from gated HuggingFace repos. Otherwise leave it empty.",
  },
  "set.hfLink": { de: "Token erzeugen (huggingface.co)", en: "Create a token (huggingface.co)" },
  "set.advanced": { de: "Erweitert", en: "Advanced" },
  "set.sdPort": { de: "Interner sd-server-Port", en: "Internal sd-server port" },
  "set.sdPortNote": {
    de: "Nicht der Port, den Clients ansprechen — das ist der OpenAI-Proxy-Port im Server-Reiter (Standard 18081). Dieser hier ist die interne Verbindung zur Engine (Standard 18080). Beide müssen verschieden sein. Ändern nur, wenn 18080 bereits belegt ist.",
    en: "Not the port that clients talk to — that is the OpenAI proxy port in the Server tab (default 18081). This one is the internal connection to the engine (default 18080). The two must differ. Change it only when 18080 is already taken.",
  },
  "set.logLevel": { de: "Protokoll-Stufe", en: "Log level" },
  "set.save": { de: "Speichern", en: "Save" },
  "set.saved": { de: "gespeichert", en: "saved" },
} as const;
