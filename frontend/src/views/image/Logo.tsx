// The product's mark: a frame with a spark, drawn in the accent colours.
export function Logo() {
  return (
    <svg class="logo" viewBox="0 0 96 96" width="96" height="96" aria-hidden="true">
      <defs>
        <linearGradient id="logo-fill" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stop-color="#8e9bff" />
          <stop offset="1" stop-color="#4c8dff" />
        </linearGradient>
      </defs>
      <rect x="10" y="16" width="76" height="64" rx="14" fill="none" stroke="url(#logo-fill)" stroke-width="4" />
      <path d="M22 68l18-20 12 12 8-8 14 16" fill="none" stroke="#6f6f7d" stroke-width="4" stroke-linecap="round" stroke-linejoin="round" />
      <path d="M64 24l3.5 9.5L77 37l-9.5 3.5L64 50l-3.5-9.5L51 37l9.5-3.5z" fill="url(#logo-fill)" />
    </svg>
  );
}
