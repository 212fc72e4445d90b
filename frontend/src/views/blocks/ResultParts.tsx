// Pieces that the image and the video result share.
import type { ComponentChildren } from "preact";
import { t } from "../../texts/lang";
import type { TextKey } from "../../texts/table";

// " · max. <peak>" after a header's last-run line, when a peak was measured.
export function UsagePeak({ usage }: { usage: string }) {
  if (!usage) return null;
  return (
    <span title={t("use.title")}>
      {" · "}
      {t("use.max")} {usage}
    </span>
  );
}

export interface ResultInfo {
  seed: number;
  savedPath: string;
  saveError: string;
}

interface ActionsProps {
  r: ResultInfo;
  reveal: () => void;
  keepSeed: () => void;
  // The host's own controls, before and after "use seed".
  middle?: ComponentChildren;
  end?: ComponentChildren;
}

// "Show in folder" for a saved file and "use seed" for a known seed.
export function ResultActions({ r, reveal, keepSeed, middle, end }: ActionsProps) {
  return (
    <div class="result-actions">
      {r.savedPath ? (
        <button type="button" class="btn small" onClick={reveal}>
          {t("gen.reveal")}
        </button>
      ) : null}
      {middle}
      {r.seed !== 0 ? (
        <button type="button" class="btn small" title={t("gen.keepSeedTitle")} onClick={keepSeed}>
          {t("gen.keepSeed", r.seed)}
        </button>
      ) : null}
      {end}
    </div>
  );
}

// Where the result was saved, or why it was not.
export function SavedLine({ r, failed }: { r: ResultInfo; failed: TextKey }) {
  if (r.saveError) return <p class="saved failed">{t(failed, r.saveError)}</p>;
  return r.savedPath ? <p class="saved">{t("gen.savedAt", r.savedPath)}</p> : null;
}
