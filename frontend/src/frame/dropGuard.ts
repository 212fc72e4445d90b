// A file dropped where nothing takes it would make the web view open the file
// in place of the page. Every drop is cancelled window-wide before any element
// sees it (capture phase, so a zone that stops the event cannot undo it); only
// elements marked as drop zones accept the drag, and read the files in their
// own handlers.
export const DROP_ZONE_ATTR = "data-dropzone";

export function inDropZone(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(`[${DROP_ZONE_ATTR}]`) !== null;
}

export function installDropGuard(win: Window): () => void {
  const onDragOver = (e: DragEvent) => {
    e.preventDefault();
    if (!inDropZone(e.target) && e.dataTransfer) e.dataTransfer.dropEffect = "none";
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
  };
  win.addEventListener("dragover", onDragOver, true);
  win.addEventListener("drop", onDrop, true);
  return () => {
    win.removeEventListener("dragover", onDragOver, true);
    win.removeEventListener("drop", onDrop, true);
  };
}
