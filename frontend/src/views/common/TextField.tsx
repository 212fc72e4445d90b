// A labelled text field; numbers are typed as text too, so that what the user
// types stays as it is until it is saved.
export function TextField(props: {
  label: string;
  value: string;
  onInput: (text: string) => void;
  mode?: "numeric" | "decimal";
  disabled?: boolean;
  class?: string;
}) {
  return (
    <label class={props.class ? `field ${props.class}` : "field"}>
      <span class="label">{props.label}</span>
      <input
        type="text"
        inputMode={props.mode}
        spellcheck={false}
        value={props.value}
        disabled={props.disabled}
        onInput={(e) => props.onInput(e.currentTarget.value)}
      />
    </label>
  );
}
