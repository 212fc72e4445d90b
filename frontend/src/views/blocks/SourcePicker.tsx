import type { ReadonlySignal, Signal } from "@preact/signals";
import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { call, on } from "../../bridge/bridge";
import { DROP_ZONE_ATTR } from "../../frame/dropGuard";
import { t } from "../../texts/lang";
import type { TextKey } from "../../texts/table";
import { dropEcho } from "./dropEcho";
import { isTextField } from "./focus";
import { loadImage, UNNAMED, type ImageLoader, type LoadedImage } from "./imageLoader";

export interface SourcePickerProps {
  max: number;
  pictures: Signal<LoadedImage[]>;
  // Whether the picker's view is the one shown: pastes and window drops act
  // only then.
  active: ReadonlySignal<boolean>;
  // The last result, offered as "take the last picture".
  last?: LoadedImage | null;
  load?: ImageLoader;
}

// One picture to add: a file, a data address, or nothing when the native
// side could not read it.
interface Incoming {
  name: string;
  src: Blob | string | null;
}

interface Note {
  key: TextKey;
  arg: string | number;
}

const ACCEPT = "image/png,image/jpeg,image/webp";
const isMac = () => typeof navigator !== "undefined" && /^Mac/.test(navigator.platform ?? "");

function imageFiles(list: DataTransferItemList | null | undefined): File[] {
  return Array.from(list ?? [])
    .filter((i) => i.kind === "file" && i.type.startsWith("image/"))
    .map((i) => i.getAsFile())
    .filter((f): f is File => f !== null);
}

// Up to `max` pictures from the file chooser, drops, pastes, the window's
// drop report, the photo library or the last result; each one through the
// image loader, the unreadable ones named and skipped.
export function SourcePicker({ max, pictures, active, last, load = loadImage }: SourcePickerProps) {
  const notes = useSignal<Note[]>([]);
  const photos = useSignal(false);
  const over = useSignal(false);
  const input = useRef<HTMLInputElement>(null);
  const queue = useRef(Promise.resolve());
  const echo = useRef(dropEcho());

  const add = (items: Incoming[]) => {
    queue.current = queue.current.then(async () => {
      const found: Note[] = [];
      notes.value = [];
      for (const it of items) {
        if (pictures.peek().length >= max) {
          found.push({ key: "edit.tooMany", arg: max });
          break;
        }
        const name = it.name || UNNAMED;
        try {
          if (!it.src) throw new Error("unreadable");
          const img = await load(it.src, name);
          pictures.value = [...pictures.peek(), img];
        } catch {
          found.push({ key: "edit.unreadable", arg: name });
        }
      }
      notes.value = found;
    });
  };
  const addFiles = (files: Iterable<File>) => add(Array.from(files, (f) => ({ name: f.name, src: f })));

  useEffect(() => {
    let live = true;
    call("PhotosAvailable").then(
      (yes) => live && (photos.value = yes === true),
      () => {},
    );
    const onPaste = (e: ClipboardEvent) => {
      if (!active.peek()) return;
      const files = imageFiles(e.clipboardData?.items);
      if (files.length === 0) return;
      // A text field keeps its paste; the pictures are taken all the same.
      if (!isTextField(e.target)) e.preventDefault();
      addFiles(files);
    };
    window.addEventListener("paste", onPaste);
    const off = on("images:dropped", (list) => {
      if (!active.peek() || echo.current.isEcho(list.map((s) => s.name), Date.now())) return;
      add(list.map((s) => ({ name: s.name, src: s.url || null })));
    });
    return () => {
      live = false;
      window.removeEventListener("paste", onPaste);
      off();
    };
  }, []);

  const fromPhotos = async () => {
    const free = max - pictures.peek().length;
    try {
      const got = await call("PickPhotos", free);
      add(got.map((s) => ({ name: s.name, src: s.url || null })));
    } catch (err) {
      notes.value = [{ key: "edit.photosFailed", arg: (err as Error).message }];
    }
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    over.value = false;
    const files = Array.from(e.dataTransfer?.files ?? []);
    echo.current.dropped(files.map((f) => f.name), Date.now());
    addFiles(files);
  };
  const onDragOver = (e: DragEvent) => {
    if (!e.dataTransfer?.types.includes("Files")) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
    over.value = true;
  };
  const onDragLeave = (e: DragEvent) => {
    const to = e.relatedTarget;
    if (!(to instanceof Node) || !(e.currentTarget as Element).contains(to)) over.value = false;
  };

  const list = pictures.value;
  const full = list.length >= max;
  const offerLast = last && !full && !list.some((p) => p.name === last.name);
  const remove = (i: number) => (pictures.value = list.filter((_, j) => j !== i));

  return (
    <div class="picker">
      {list.length ? (
        <ul class={list.length === 1 ? "thumbs single" : "thumbs"}>
          {list.map((p, i) => (
            <li key={`${i}:${p.name}`} class="thumb">
              <div class="thumb-pic">
                <img src={p.url} alt="" />
                <button type="button" class="thumb-remove" title={t("edit.remove")} aria-label={t("edit.remove")} onClick={() => remove(i)}>
                  ×
                </button>
              </div>
              <span class="thumb-caption" title={p.name}>
                {list.length > 1 ? `${i + 1}: ` : ""}
                {p.name} · {p.w}×{p.h}
              </span>
            </li>
          ))}
        </ul>
      ) : null}
      {full ? null : (
        <div
          class={over.value ? "drop-zone over" : "drop-zone"}
          role="group"
          aria-label={t("edit.sources")}
          {...{ [DROP_ZONE_ATTR]: "" }}
          onDragEnter={onDragOver}
          onDragOver={onDragOver}
          onDragLeave={onDragLeave}
          onDrop={onDrop}
        >
          <div class="drop-buttons">
            <button type="button" class="btn" onClick={() => input.current?.click()}>
              {list.length ? t("edit.addMore") : t("edit.choose")}
            </button>
            {photos.value ? (
              <button type="button" class="btn" onClick={() => void fromPhotos()}>
                {t("edit.photos")}
              </button>
            ) : null}
            {offerLast ? (
              <button type="button" class="btn use-last" onClick={() => add([{ name: last.name, src: last.url }])}>
                <img src={last.url} alt="" />
                {t("edit.useLast")}
              </button>
            ) : null}
          </div>
          <span class="drop-hint">{isMac() ? t("edit.dropHintMac") : t("edit.dropHint")}</span>
          <input
            ref={input}
            type="file"
            accept={ACCEPT}
            multiple={max > 1}
            hidden
            onChange={(e) => {
              const el = e.currentTarget;
              addFiles(Array.from(el.files ?? []));
              el.value = "";
            }}
          />
        </div>
      )}
      {notes.value.length ? (
        <p class="picker-note" role="status">
          {notes.value.map((n) => t(n.key, n.arg)).join("\n")}
        </p>
      ) : null}
    </div>
  );
}
