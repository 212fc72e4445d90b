import { useLayoutEffect, useRef, useState } from "preact/hooks";

export const MIN_FIT_HEIGHT = 200;

// The height a result may take: what the scrolling content shows below the
// element's top (at least MIN_FIT_HEIGHT), measured again when the window or
// the content changes size. A hidden view measures again once it is shown,
// since its size changes then. A result that starts below the first screen (a
// narrow window stacks it under the inputs) may take one screen's height.
export function useFitHeight<T extends HTMLElement>(deps: unknown[] = []) {
  const ref = useRef<T>(null);
  const [height, setHeight] = useState(MIN_FIT_HEIGHT);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const scroller = (el.closest(".content") as HTMLElement | null) ?? document.documentElement;
    const measure = () => {
      if (!el.isConnected || el.getClientRects().length === 0) return;
      const top = el.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
      const style = getComputedStyle(scroller);
      const padTop = parseFloat(style.paddingTop) || 0;
      const padBottom = parseFloat(style.paddingBottom) || 0;
      const below = scroller.clientHeight - top - padBottom;
      const screen = scroller.clientHeight - padTop - padBottom;
      setHeight(Math.floor(Math.max(MIN_FIT_HEIGHT, below >= MIN_FIT_HEIGHT ? below : screen)));
    };
    measure();
    window.addEventListener("resize", measure);
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    ro?.observe(scroller);
    const view = el.closest(".view");
    if (view) ro?.observe(view);
    return () => {
      window.removeEventListener("resize", measure);
      ro?.disconnect();
    };
  }, deps);
  return { ref, height };
}
