// Texts of the frame and its dialogs.
export const frameTexts = {
  "tab.server": { de: "Server", en: "Server" },
  "tab.generate": { de: "Bild", en: "Image" },
  "tab.video": { de: "Video", en: "Video" },
  "tab.setup": { de: "Setup", en: "Setup" },
  "tab.models": { de: "Modelle", en: "Models" },
  "tab.profiles": { de: "Profile", en: "Profiles" },
  "tab.settings": { de: "Einstellungen", en: "Settings" },

  "ask.cancel": { de: "Abbrechen", en: "Cancel" },
  "ask.delete": { de: "Löschen", en: "Delete" },

  "close.title": { de: "Bildserver wird beendet", en: "The image server will stop" },
  "close.text": {
    de: "Der Bildserver endet mit diesem Fenster. Andere Programme – auch auf anderen Rechnern – können dann keine Bilder mehr anfordern.",
    en: "The image server ends with this window. Other programs – also on other computers – can then no longer request images.",
  },
  "close.recent": {
    de: "In der letzten halben Stunde haben Bilder angefordert: {0}",
    en: "Requested images in the last half hour: {0}",
  },
  "close.dontAsk": { de: "Nicht mehr fragen", en: "Don't ask again" },
  "close.cancel": { de: "Offen lassen", en: "Keep open" },
  "close.quit": { de: "Beenden", en: "Quit" },

  "terms.title": { de: "Bevor es losgeht", en: "Before you start" },
  "terms.intro": {
    de: "Mit VELK SD erzeugst du Bilder und Videos auf deinem eigenen Rechner. Bitte beachte dabei:",
    en: "With VELK SD you create images and videos on your own computer. Please keep in mind:",
  },
  "terms.own": {
    de: "Du bist verantwortlich für das, was du erzeugst und veröffentlichst.",
    en: "You are responsible for what you create and publish.",
  },
  "terms.people": {
    de: "Zeige keine echten Menschen in erfundenen Szenen ohne ihre Zustimmung, und täusche niemanden mit nachgeahmten Stimmen.",
    en: "Do not show real people in invented scenes without their consent, and do not deceive anyone with imitated voices.",
  },
  "terms.law": {
    de: "Erzeuge nichts Verbotenes und achte die Rechte von Urhebern und Marken.",
    en: "Create nothing illegal, and respect the rights of authors and trademarks.",
  },
  "terms.label": {
    de: "Sag dazu, dass etwas mit KI gemacht wurde, wo andere es für echt halten könnten.",
    en: "Say that something was made with AI wherever others could take it for real.",
  },
  "terms.check": {
    de: "KI macht Fehler: Prüfe Texte und Zahlen im Bild, bevor du es verwendest.",
    en: "AI makes mistakes: check texts and numbers in the picture before you use it.",
  },
  "terms.models": {
    de: "Jedes Modell hat seine eigene Lizenz, manche mit Grenzen für die berufliche Nutzung.",
    en: "Each model has its own licence, some with limits on professional use.",
  },
  "terms.note": {
    de: "Jede erzeugte Datei trägt einen unsichtbaren Vermerk, dass sie mit KI gemacht wurde. Der Prompt steht nicht in der Datei, sondern in der Beschreibung daneben.",
    en: "Every file you create carries an invisible note that it was made with AI. The prompt is not in the file but in the description beside it.",
  },
  "terms.license": { de: "Lizenz und Hinweise", en: "Licence and notices" },
  "terms.thirdparty": { de: "Lizenzen Dritter", en: "Third-party licences" },
  "terms.quit": { de: "Beenden", en: "Quit" },
  "terms.accept": { de: "Einverstanden", en: "I agree" },
} as const;
