// What a user does with the pointer and with files, for the browser tests of
// the Bild and Video views (against the fake and against the real App).

// Pictures made in the page (a plain colour, a lighter square in the middle),
// dropped onto the zone as files.
export async function dropPictures(page, zone, specs) {
  const dt = await page.evaluateHandle(async (specs) => {
    const dt = new DataTransfer();
    for (const { name, w, h, colour } of specs) {
      const c = document.createElement("canvas");
      c.width = w;
      c.height = h;
      const g = c.getContext("2d");
      g.fillStyle = colour;
      g.fillRect(0, 0, w, h);
      g.fillStyle = "#fff";
      g.fillRect(w * 0.3, h * 0.3, w * 0.4, h * 0.4);
      const blob = await new Promise((ok) => c.toBlob(ok, "image/png"));
      dt.items.add(new File([blob], name, { type: "image/png" }));
    }
    return dt;
  }, specs);
  await zone.dispatchEvent("dragenter", { dataTransfer: dt });
  await zone.dispatchEvent("drop", { dataTransfer: dt });
}

// pointer: dragging with the primary button on the page, and positions as
// fractions of an element's box.
export async function pointer(page, element) {
  const box = await element.boundingBox();
  return {
    at: (fx, fy) => [box.x + box.width * fx, box.y + box.height * fy],
    async drag(from, to) {
      await page.mouse.move(...from);
      await page.mouse.down();
      await page.mouse.move(...to, { steps: 6 });
      await page.mouse.up();
    },
  };
}
