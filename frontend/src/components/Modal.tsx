import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

interface Props {
  open: boolean;
  // The cancel gesture (Escape); not offered for sticky dialogs.
  onCancel?: () => void;
  // A sticky dialog cannot be dismissed: it stays open until `open` turns false.
  sticky?: boolean;
  labelledBy: string;
  // Focus the dialog itself rather than its first button.
  focusSelf?: boolean;
  class?: string;
  children: ComponentChildren;
}

// A modal dialog on the platform's <dialog>: the page behind it is inert while
// it is open. The platform never closes it on its own: Escape is turned into
// onCancel, and should the platform close it anyway (repeated Escape without a
// user gesture in between), it reopens while it is still meant to be open.
export function Modal({ open, onCancel, sticky, labelledBy, focusSelf, class: cls, children }: Props) {
  const ref = useRef<HTMLDialogElement>(null);
  const wanted = useRef(open);
  wanted.current = open;

  useLayoutEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) {
      d.showModal();
      if (focusSelf) d.focus();
    } else if (!open && d.open) d.close();
  }, [open]);

  const cancel = (e: Event) => {
    e.preventDefault();
    if (!sticky) onCancel?.();
  };
  // The close event comes a task after close(): by then the dialog may show
  // the next request already (one confirmation right after another), which
  // this late event must not answer.
  const closed = () => {
    const d = ref.current;
    if (!d || d.open || !wanted.current) return;
    if (sticky) d.showModal();
    else onCancel?.();
  };

  return (
    <dialog
      ref={ref}
      class={cls ? `modal ${cls}` : "modal"}
      aria-labelledby={labelledBy}
      tabIndex={focusSelf ? -1 : undefined}
      onCancel={cancel}
      onClose={closed}
    >
      {open ? children : null}
    </dialog>
  );
}
