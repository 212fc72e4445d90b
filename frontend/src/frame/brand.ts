export const PANEL_TITLE = "VELK SD Control Panel";

// The maker's web site, linked from the footer; text and address are the
// maker's to set.
export const MAKER_SITE = { text: "velksd.example", url: "https://velksd.example/" };

// The language switch names the language it switches to, in that language.
export const SWITCH_TITLE = { de: "Switch to English", en: "Auf Deutsch umschalten" } as const;
export const OTHER_LANGUAGE = { de: "English", en: "Deutsch" } as const;
