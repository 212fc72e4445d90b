import type { ImageLoader } from "../views/blocks/imageLoader";

// A stand-in for the image loader: happy-dom decodes no pictures. A source
// whose name or content holds "broken" does not load; every other one is
// 640 x 480.
export const fakeLoader: ImageLoader = async (src, name) => {
  const text = typeof src === "string" ? src : await src.text();
  if (/broken/.test(name) || /broken/.test(text)) throw new Error("not a picture");
  const url = typeof src === "string" ? src : `data:image/png;base64,${btoa(text)}`;
  return { name: name || "clipboard.png", url, w: 640, h: 480 };
};
