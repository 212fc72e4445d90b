// The red box in which a view shows the message of a failed call. The message
// is outside text and is rendered as text.
export function ErrorBox({ text }: { text: string }) {
  if (!text) return null;
  return (
    <div class="error-box" role="alert">
      {text}
    </div>
  );
}
