import type { ReadonlySignal, Signal } from "@preact/signals";
import { useSignal } from "@preact/signals";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { LayoutDraft, LayoutItem } from "../../bridge/types";
import { t } from "../../texts/lang";
import type { TextKey } from "../../texts/table";
import { isTextField } from "../blocks/focus";
import {
  boxTag, canvasWidth, exampleDraft, LABELS, moveBox, relabel, resizeBox, spanBox, toPixel, tooSmall, type Box, type Label,
} from "./layout";
import type { Size } from "./sizes";

export interface LayoutEditorProps {
  draft: Signal<LayoutDraft>;
  out: ReadonlySignal<Size>;
  // Whether the Bild view is the one shown: the delete key acts only then.
  active: ReadonlySignal<boolean>;
}

const LABEL_KEYS: Record<Label, TextKey> = {
  text: "layout.label.text",
  object: "layout.label.object",
  character: "layout.label.character",
};

interface Gesture {
  kind: "draw" | "move" | "resize";
  index: number;
  from: Box;
  x: number;
  y: number;
}

// The width the canvas may take: its container's, and at most 45 % of the
// window height in height.
function useCanvasWidth(out: Size) {
  const wrap = useRef<HTMLDivElement>(null);
  const [avail, setAvail] = useState(0);
  const [winH, setWinH] = useState(typeof window === "undefined" ? 800 : window.innerHeight);
  useLayoutEffect(() => {
    const el = wrap.current;
    if (!el) return;
    const measure = () => {
      if (el.clientWidth > 0) setAvail(el.clientWidth);
      setWinH(window.innerHeight);
    };
    measure();
    window.addEventListener("resize", measure);
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    ro?.observe(el);
    return () => {
      window.removeEventListener("resize", measure);
      ro?.disconnect();
    };
  }, []);
  return { wrap, width: canvasWidth(avail, winH, out) };
}

export function LayoutEditor({ draft, out, active }: LayoutEditorProps) {
  const selected = useSignal<number | null>(null);
  const gesture = useRef<Gesture | null>(null);
  const size = out.value;
  const { wrap, width } = useCanvasWidth(size);
  const d = draft.value;

  const setItems = (items: LayoutItem[]) => (draft.value = { ...draft.peek(), items });
  const update = (i: number, f: (it: LayoutItem) => LayoutItem) =>
    setItems(draft.peek().items.map((it, j) => (j === i ? f(it) : it)));
  const remove = (i: number) => {
    setItems(draft.peek().items.filter((_, j) => j !== i));
    const s = selected.peek();
    selected.value = s === i ? null : s !== null && s > i ? s - 1 : s;
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Delete" && e.key !== "Backspace") return;
      const s = selected.peek();
      if (!active.peek() || s === null || isTextField(document.activeElement)) return;
      e.preventDefault();
      remove(s);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const point = (e: PointerEvent) => {
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const o = out.peek();
    return { x: toPixel(e.clientX, r.left, r.width, o.w), y: toPixel(e.clientY, r.top, r.height, o.h) };
  };

  const onDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    // No default prevented: pressing the canvas takes the focus out of a text
    // field, so that the delete key then acts on the selected box.
    const { x, y } = point(e);
    const target = e.target as Element;
    const boxEl = target.closest<HTMLElement>("[data-box]");
    const items = draft.peek().items;
    let g: Gesture;
    if (boxEl) {
      const index = Number(boxEl.dataset.box);
      g = { kind: target.closest("[data-handle]") ? "resize" : "move", index, from: items[index].bbox, x, y };
    } else {
      const index = items.length;
      setItems([...items, { label: "text", caption: "", text: "", bbox: [x, y, x, y] }]);
      g = { kind: "draw", index, from: [x, y, x, y], x, y };
    }
    selected.value = g.index;
    gesture.current = g;
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
  };

  const onMove = (e: PointerEvent) => {
    const g = gesture.current;
    if (!g) return;
    const { x, y } = point(e);
    const o = out.peek();
    const bbox =
      g.kind === "draw"
        ? spanBox(g.x, g.y, x, y)
        : g.kind === "move"
          ? moveBox(g.from, x - g.x, y - g.y, o)
          : resizeBox(g.from, x, y, o);
    update(g.index, (it) => ({ ...it, bbox }));
  };

  const onEnd = () => {
    const g = gesture.current;
    gesture.current = null;
    if (g?.kind === "draw" && tooSmall(draft.peek().items[g.index].bbox)) {
      setItems(draft.peek().items.filter((_, j) => j !== g.index));
      selected.value = null;
    }
  };

  const pct = (v: number, of: number) => `${(v / of) * 100}%`;

  return (
    <div class="layout-editor">
      <label class="field">
        <span class="field-label">{t("layout.scene")}</span>
        <textarea
          rows={2}
          value={d.summary.caption}
          onInput={(e) => (draft.value = { ...draft.peek(), summary: { ...draft.peek().summary, caption: e.currentTarget.value } })}
        />
      </label>
      <div class="layout-bar">
        <p class="hint">{t("layout.hint")}</p>
        <div class="layout-buttons">
          <button type="button" class="btn small" onClick={() => ((draft.value = exampleDraft(out.peek())), (selected.value = null))}>
            {t("layout.example")}
          </button>
          <button type="button" class="btn small" onClick={() => (setItems([]), (selected.value = null))}>
            {t("layout.clear")}
          </button>
        </div>
      </div>
      <div ref={wrap} class="canvas-wrap">
        <div
          class="layout-canvas"
          role="application"
          aria-label={t("layout.surface")}
          style={{ width: `${width}px`, aspectRatio: `${size.w} / ${size.h}` }}
          onPointerDown={onDown}
          onPointerMove={onMove}
          onPointerUp={onEnd}
          onPointerCancel={onEnd}
        >
          {d.items.map((it, i) => (
            <div
              key={i}
              data-box={i}
              class={`layout-box ${it.label}${selected.value === i ? " selected" : ""}`}
              style={{
                left: pct(it.bbox[0], size.w),
                top: pct(it.bbox[1], size.h),
                width: pct(it.bbox[2] - it.bbox[0], size.w),
                height: pct(it.bbox[3] - it.bbox[1], size.h),
              }}
            >
              <span class="box-tag">{boxTag(it, i)}</span>
              <span class="box-handle" data-handle="" />
            </div>
          ))}
        </div>
      </div>
      {d.items.length === 0 ? <p class="hint">{t("layout.empty")}</p> : null}
      <ol class="layout-items">
        {d.items.map((it, i) => (
          <li key={i} class={selected.value === i ? "selected" : undefined} onFocusIn={() => (selected.value = i)}>
            <div class="item-row">
              <button type="button" class="item-no" aria-pressed={selected.value === i} onClick={() => (selected.value = i)}>
                {i + 1}
              </button>
              <select
                value={it.label}
                onChange={(e) => update(i, (x) => relabel(x, e.currentTarget.value as Label))}
              >
                {LABELS.map((l) => (
                  <option key={l} value={l}>
                    {t(LABEL_KEYS[l])}
                  </option>
                ))}
              </select>
              <input
                type="text"
                class="item-caption"
                placeholder={t("layout.caption")}
                value={it.caption}
                onInput={(e) => {
                  const caption = e.currentTarget.value;
                  update(i, (x) => ({ ...x, caption }));
                }}
              />
              <span class="item-size">
                {it.bbox[2] - it.bbox[0]}×{it.bbox[3] - it.bbox[1]}
              </span>
              <button type="button" class="item-remove" title={t("layout.delete")} aria-label={t("layout.delete")} onClick={() => remove(i)}>
                ✕
              </button>
            </div>
            {it.label === "text" ? (
              <textarea
                rows={2}
                placeholder={t("layout.text")}
                value={it.text ?? ""}
                onInput={(e) => {
                  const text = e.currentTarget.value;
                  update(i, (x) => ({ ...x, text }));
                }}
              />
            ) : null}
          </li>
        ))}
      </ol>
      <p class="note">{t("layout.experimental")}</p>
    </div>
  );
}
