// The Video view with its sound set-up.
export const videoTexts = {
  "vid.title": { de: "Video", en: "Video" },
  "vid.lastRun": { de: "letzter Lauf: {0}", en: "last run: {0}" },
  "vid.running": { de: "Modell: {0}", en: "Model: {0}" },
  "vid.needModel": { de: "Für Videos muss ein Videomodell laufen.", en: "Videos need a video model to be running." },
  "vid.noSound": {
    de: "Ohne Ton: Dafür ist das kostenlose Programm ffmpeg nötig.",
    en: "Without sound: that needs the free program ffmpeg.",
  },
  "vid.start": { de: "Startbild", en: "Start picture" },
  "vid.startTitle": {
    de: "Ohne Startbild entsteht das Video nur nach dem Text.",
    en: "Without a start picture the video is made from the text alone.",
  },
  "vid.prompt": { de: "Bewegung", en: "Motion" },
  "vid.placeholder": {
    de: "Was soll passieren? Am besten auf Englisch, z. B.: Static camera. A gentle breeze moves her hair, she smiles.",
    en: "What should happen? Best in English, e.g.: Static camera. A gentle breeze moves her hair, she smiles.",
  },
  "vid.length": { de: "Länge", en: "Length" },
  "vid.seconds": { de: "{0} s ({1} Bilder)", en: "{0} s ({1} frames)" },
  "vid.size": { de: "Größe", en: "Size" },
  "vid.size.full": { de: "Voll", en: "Full" },
  "vid.size.draft": { de: "Entwurf (schneller)", en: "Draft (faster)" },
  "vid.size.small": { de: "Klein (Overlay)", en: "Small (overlay)" },
  "vid.long": {
    de: "Über 5 s braucht ein Video deutlich mehr Zeit und Speicher.",
    en: "Above 5 s a video needs much more time and memory.",
  },
  "vid.longSmall": { de: "Am besten erst mit „Klein“ probieren.", en: "Best try it with “Small” first." },
  "vid.go": { de: "Video erzeugen", en: "Make video" },
  "vid.busy": { de: "rechnet …", en: "computing …" },
  "vid.patience": {
    de: "Ein Video dauert je nach Grafikkarte mehrere Minuten. Du kannst solange in der App weiterarbeiten.",
    en: "Depending on the graphics card a video takes several minutes. You can keep working in the app meanwhile.",
  },
  "vid.s.queued": { de: "Wartet auf einen anderen Auftrag", en: "Waiting for another job" },
  "vid.s.prepare": { de: "Vorbereitung", en: "Preparing" },
  "vid.s.sampling": { de: "Video wird berechnet", en: "Computing the video" },
  "vid.s.decode": { de: "Einzelbilder werden ausgegeben", en: "Writing out the frames" },
  "vid.s.audio": { de: "Ton wird berechnet", en: "Computing the sound" },
  "vid.s.encode": { de: "Video wird gespeichert", en: "Saving the video" },
  "vid.cancelled": { de: "Abgebrochen nach {0}.", en: "Cancelled after {0}." },
  "vid.saveFailed": {
    de: "Das Video konnte nicht im Ausgabeordner abgelegt werden: {0}",
    en: "The video could not be put into the output folder: {0}",
  },
  "vid.empty": {
    de: "Noch kein Video. Mit einem Startbild gelingen ruhige Szenen am besten.",
    en: "No video yet. Calm scenes work best with a start picture.",
  },
  "vid.loop": { de: "Wiederholen", en: "Repeat" },

  "ff.how": { de: "Ton einrichten", en: "Set up sound" },
  "ff.title": { de: "Ton einrichten", en: "Set up sound" },
  "ff.missing": { de: "ffmpeg noch nicht gefunden", en: "ffmpeg not found yet" },
  "ff.win": {
    de: "1. ffmpeg herunterladen (ZIP, rund 200 MB).\n2. Das ZIP öffnen und ffmpeg.exe aus dem Ordner „bin“ in den ffmpeg-Ordner der App ziehen.\n3. „Erneut prüfen“ wählen.",
    en: "1. Download ffmpeg (ZIP, about 200 MB).\n2. Open the ZIP and drag ffmpeg.exe from its folder “bin” into the app's ffmpeg folder.\n3. Choose “Check again”.",
  },
  "ff.mac": {
    de: "Im Terminal mit Homebrew installieren:\nbrew install ffmpeg\n\nDanach „Erneut prüfen“ wählen.",
    en: "Install it in the Terminal with Homebrew:\nbrew install ffmpeg\n\nThen choose “Check again”.",
  },
  "ff.linux": {
    de: "ffmpeg über die Paketverwaltung installieren, zum Beispiel:\nsudo apt install ffmpeg\n\nDanach „Erneut prüfen“ wählen.",
    en: "Install ffmpeg with the package manager, for example:\nsudo apt install ffmpeg\n\nThen choose “Check again”.",
  },
  "ff.load": { de: "ffmpeg herunterladen", en: "Download ffmpeg" },
  "ff.folder": { de: "ffmpeg-Ordner der App öffnen", en: "Open the app's ffmpeg folder" },
  "ff.foundTitle": { de: "ffmpeg gefunden", en: "ffmpeg found" },
  "ff.found": {
    de: "{0}\n\nFür Videos mit Ton muss der Server neu starten. Laufende Aufträge werden abgebrochen.",
    en: "{0}\n\nFor videos with sound the server must restart. Running jobs are cancelled.",
  },
  "ff.restart": { de: "Server neu starten", en: "Restart server" },
} as const;
