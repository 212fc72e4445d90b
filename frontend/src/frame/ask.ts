import { signal } from "@preact/signals";
import type { Txt } from "../texts/lang";

export interface AskLink {
  text: Txt;
  // An address opened in the browser, else a folder opened in the file manager.
  url?: string;
  path?: string;
}

export interface AskRequest {
  title: Txt;
  text: Txt;
  ok: Txt;
  danger?: boolean;
  links?: AskLink[];
}

interface Pending {
  req: AskRequest;
  resolve: (yes: boolean) => void;
}

// The page's one confirmation dialog shows this request.
export const asking = signal<Pending | null>(null);

// Asks the user; true for the confirming button. A request still open is
// answered with false first.
export function ask(req: AskRequest): Promise<boolean> {
  asking.peek()?.resolve(false);
  return new Promise((resolve) => {
    asking.value = { req, resolve };
  });
}

export function answerAsk(yes: boolean): void {
  const p = asking.peek();
  if (!p) return;
  asking.value = null;
  p.resolve(yes);
}
