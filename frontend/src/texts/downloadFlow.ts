// The download flow that the model switcher runs: plan, space, licence consent,
// repositories that need access, start.
export const downloadFlowTexts = {
  "switch.loadTitle": { de: "Modell herunterladen", en: "Download model" },
  "switch.loadText": { de: "{0}: Es werden noch {1} GB geladen.", en: "{0}: {1} GB still to download." },
  "switch.noSpace": {
    de: "Nicht genug Platz im Modellordner: {0} GB nötig, {1} GB frei.",
    en: "Not enough space in the models folder: {0} GB needed, {1} GB free.",
  },
  "lic.title": { de: "Lizenz annehmen", en: "Accept licence" },
  "lic.read": { de: "{0} lesen", en: "Read {0}" },
  "lic.accept": { de: "Annehmen und laden", en: "Accept and download" },
  "lic.blockedTitle": { de: "Zugang auf Hugging Face nötig", en: "Access on Hugging Face needed" },
  "lic.blockedText": {
    de: "Einmalig nötig, kostenlos:\n1. Diese Seiten öffnen, mit Hugging-Face-Konto anmelden und dort zustimmen.\n2. Unter Setup → Einstellungen einen Hugging-Face-Token eintragen.",
    en: "Needed once, free of charge:\n1. Open these pages, sign in with a Hugging Face account and agree there.\n2. Enter a Hugging Face token under Setup → Settings.",
  },
  "lic.retry": { de: "Erneut prüfen", en: "Check again" },
  "models.act.download": { de: "Herunterladen", en: "Download" },
  "models.act.cancel": { de: "Abbrechen", en: "Cancel" },
} as const;
