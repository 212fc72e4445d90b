import { useEffect, useRef } from "preact/hooks";
import { ErrorBox } from "../../components/ErrorBox";

// The view's error box, brought into sight when a new message arrives: the
// button that failed may lie far below it in a long view.
export function ViewError({ text }: { text: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (text) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [text]);
  return (
    <div ref={ref}>
      <ErrorBox text={text} />
    </div>
  );
}
