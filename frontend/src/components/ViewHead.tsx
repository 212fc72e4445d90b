import type { ComponentChildren } from "preact";

// The heading line of a view: its title, and on the right what the view adds.
export function ViewHead({ title, children }: { title: string; children?: ComponentChildren }) {
  return (
    <header class="view-head">
      <h1>{title}</h1>
      {children ? <div class="view-head-extra">{children}</div> : null}
    </header>
  );
}
