import { describe, expect, it } from "vitest";
import { parse_inline, parse_markdown, safe_href } from "./markdown";

describe("untrusted Markdown", () => {
  const links: [string, string | null][] = [
    ["https://example.org/a?b=1", "https://example.org/a?b=1"],
    ["http://example.org", "http://example.org/"],
    ["javascript:alert(1)", null],
    ["JaVaScRiPt:alert(1)", null],
    ["data:text/html,<script>x</script>", null],
    ["/relative/path", null],
    ["//evil.example/x", null],
    ["vbscript:x", null],
  ];
  for (const [href, expected] of links) {
    it(`link target ${href}`, () => expect(safe_href(href)).toBe(expected));
  }

  it("a link with an unsafe target stays plain text", () => {
    expect(parse_inline("see [here](javascript:alert(1))")).toEqual([{ t: "text", v: "see " }, { t: "text", v: "[here](javascript:alert(1)" }, { t: "text", v: ")" }]);
  });

  it("raw HTML is kept as text, never as markup", () => {
    const blocks = parse_markdown('<img src=x onerror="alert(1)">\n\n<script>alert(1)</script>');
    expect(blocks).toEqual([
      { t: "p", c: [{ t: "text", v: '<img src=x onerror="alert(1)">' }] },
      { t: "p", c: [{ t: "text", v: "<script>alert(1)</script>" }] },
    ]);
  });

  it("reads the structure models write", () => {
    const blocks = parse_markdown("## Recommendation\n\nBuild **it** now, see https://example.org/x.\n\n- one\n- `two`\n\n1. first\n2. second\n\n```\ncode <b>\n```");
    expect(blocks.map((b) => b.t)).toEqual(["h", "p", "ul", "ol", "pre"]);
    expect(blocks[1]).toEqual({
      t: "p",
      c: [
        { t: "text", v: "Build " },
        { t: "strong", c: [{ t: "text", v: "it" }] },
        { t: "text", v: " now, see " },
        { t: "link", href: "https://example.org/x", c: [{ t: "text", v: "https://example.org/x" }] },
        { t: "text", v: "." },
      ],
    });
    expect(blocks[4]).toEqual({ t: "pre", v: "code <b>" });
  });
});
