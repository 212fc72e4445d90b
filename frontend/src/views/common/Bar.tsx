// A progress bar; value in percent.
export function Bar({ value, tone }: { value: number; tone?: "blue" }) {
  const v = Math.max(0, Math.min(100, value));
  return (
    <div class={tone ? `bar ${tone}` : "bar"} role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(v)}>
      <span style={{ width: `${v}%` }} />
    </div>
  );
}
