import { describe, expect, it } from "vitest";
import { extensionOf, fileExtension, isIdentity, isMediaPath, mediaReference, mediaRefs, NO_TRANSFORM, sizeText, transformParams } from "../src/lib/media";
import { renderMarkdown } from "../src/lib/markdown";
import { enabledExtensions } from "../src/lib/ext/registry";

describe("media paths", () => {
  it.each([
    ["_media/0123456789abcdef.png", true], ["_media/A.PNG", true], ["_media/doc.pdf", true], ["_media/x.svg", true],
    ["_media/.hidden.png", false], ["_media/sub/a.png", false], ["_media/a\\b.png", false], ["media/a.png", false],
    ["_media/a.exe", false], ["_media/", false], ["_media/png", false], ["/_media/a.png", false], ["_media/a.png#x", false],
  ])("%s is a media path: %s", (p, ok) => expect(isMediaPath(p as string)).toBe(ok));

  it.each([
    ["a.PNG", "png"], ["archive.TAR.GZ", "gz"], [".hidden", ""], ["noext", ""], ["/home/u/pic.Jpeg", "jpeg"], ["C:\\x\\y.webp", "webp"],
  ])("extension of %s is %s", (n, e) => expect(extensionOf(n as string)).toBe(e));

  it("takes a pasted file's type from its MIME type when the name has none", () => {
    expect(fileExtension("image.png", "image/png")).toBe("png");
    expect(fileExtension("", "image/jpeg")).toBe("jpg");
    expect(fileExtension("scan", "application/pdf")).toBe("pdf");
    expect(fileExtension("notes.txt", "text/plain")).toBe("txt");
  });
});

describe("references in a page", () => {
  it("finds links the way the back end's reference search does, once each, outside secret blocks", () => {
    const body = [
      "![a](_media/aaaa.png) and again ![b](_media/aaaa.png)",
      '[doc](_media/bbbb.pdf "the title")',
      "[frag](_media/cccc.png#x) [query](_media/dddd.png?x=1) [sub](_media/e/f.png) [dot](_media/.g.png)",
      "![far](other/_media/hhhh.png)",
      ":::secret[creds]",
      "![inside](_media/iiii.png)",
      ":::",
      "![last](_media/jjjj.gif)",
    ].join("\n");
    expect(mediaRefs(body)).toEqual(["_media/aaaa.png", "_media/bbbb.pdf", "_media/jjjj.gif"]);
  });
  it("makes an image reference for pictures and a link for documents, with the label escaped", () => {
    expect(mediaReference("_media/ab.png", "holiday photo.PNG")).toBe("![holiday photo](_media/ab.png)");
    expect(mediaReference("_media/ab.jpg", "x[1]\\.png")).toBe("![x\\[1\\]\\\\](_media/ab.jpg)");
    expect(mediaReference("_media/cd.pdf", "Contract.pdf")).toBe("[Contract.pdf](_media/cd.pdf)");
    expect(mediaRefs(mediaReference("_media/ab.png", "a ] b.png"))).toEqual(["_media/ab.png"]);
  });
});

describe("transform settings", () => {
  it("sends blank and non-numeric sizes as absent, quality clamped", () => {
    expect(transformParams({ ...NO_TRANSFORM, width: " 300 ", height: "x", percent: "", quality: 250 })).toEqual({
      format: "original", width: 300, height: null, percent: null, rotation: 0, quality: 100,
    });
  });
  it.each([
    [{}, true], [{ percent: "100" }, true], [{ percent: "50" }, false], [{ width: "10" }, false], [{ rotation: 90 as const }, false],
    [{ format: "png" as const }, false], [{ quality: 10 }, true],
  ])("%o keeps the original: %s", (p, same) => expect(isIdentity({ ...NO_TRANSFORM, ...p })).toBe(same));
  it.each([[0, "0 B"], [1023, "1023 B"], [1536, "1.5 KB"], [1572864, "1.5 MB"]])("%d bytes read %s", (n, t) => expect(sizeText(n)).toBe(t));
});

describe("attached images in the preview", () => {
  const on = enabledExtensions(undefined);
  const render = (md: string, hook?: Parameters<typeof renderMarkdown>[2]) => {
    const d = document.createElement("div");
    d.innerHTML = renderMarkdown(md, on, hook);
    return d;
  };
  const svg = "data:image/svg+xml;base64," + btoa('<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>');

  it("puts the hook's picture in place of the image, still sanitized", () => {
    const d = render("![pic](_media/a.svg) ![web](https://example.com/x.png)", (src, alt) =>
      src.startsWith("_media/") ? `<img src="${svg}" alt="${alt}" onerror="alert(2)"><script>alert(3)</script><svg><script>alert(4)</script></svg>` : undefined,
    );
    const imgs = d.querySelectorAll("img");
    expect(imgs[0].getAttribute("src")).toBe(svg);
    expect(imgs[0].getAttribute("onerror")).toBeNull();
    expect(d.querySelector("script, svg")).toBeNull();
    // Images the hook leaves alone keep the page's rule: no outside sources.
    expect(imgs[1].getAttribute("src")).toBeNull();
  });
  it("drops a source that is neither ours nor a picture's data URL", () => {
    const d = render("![x](_media/a.png)", () => '<img src="data:text/html;base64,PHNjcmlwdD4=" alt="x">');
    expect(d.querySelector("img")!.getAttribute("src")).toBeNull();
  });
  it("never hands secret-block lines to the hook", () => {
    const seen: string[] = [];
    render(":::secret[s]\n![in](_media/in.png)\n:::\n![out](_media/out.png)", (src) => void seen.push(src));
    expect(seen).toEqual(["_media/out.png"]);
  });
});
