// Markdown for untrusted text (model answers, documents, the user's own text): parsed into a small
// tree that the page renders as elements, never as HTML. Raw HTML in the source stays literal text,
// and only http(s) links become links; everything else a link could carry (javascript:, data:, a
// relative path) is shown as plain text.

export type Inline =
  | { t: "text"; v: string }
  | { t: "code"; v: string }
  | { t: "strong"; c: Inline[] }
  | { t: "em"; c: Inline[] }
  | { t: "link"; href: string; c: Inline[] };

export type Block =
  | { t: "p"; c: Inline[] }
  | { t: "h"; level: number; c: Inline[] }
  | { t: "ul"; items: Inline[][] }
  | { t: "ol"; items: Inline[][] }
  | { t: "pre"; v: string }
  | { t: "quote"; c: Inline[] };

// The address as a link target, or null unless it is an absolute http(s) address.
export function safe_href(raw: string): string | null {
  const href = raw.trim();
  if (!/^https?:\/\//i.test(href)) return null;
  try {
    const url = new URL(href);
    return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
  } catch {
    return null;
  }
}

export function parse_inline(source: string): Inline[] {
  const out: Inline[] = [];
  let buffer = "";
  const flush = () => {
    if (buffer) out.push({ t: "text", v: buffer });
    buffer = "";
  };
  let i = 0;
  while (i < source.length) {
    const rest = source.slice(i);
    if (rest[0] === "`") {
      const end = source.indexOf("`", i + 1);
      if (end > i) {
        flush();
        out.push({ t: "code", v: source.slice(i + 1, end) });
        i = end + 1;
        continue;
      }
    }
    if (rest.startsWith("**") || rest.startsWith("__")) {
      const mark = rest.slice(0, 2);
      const end = source.indexOf(mark, i + 2);
      if (end > i + 2) {
        flush();
        out.push({ t: "strong", c: parse_inline(source.slice(i + 2, end)) });
        i = end + 2;
        continue;
      }
    }
    if ((rest[0] === "*" || rest[0] === "_") && rest[1] !== " " && rest[1] !== rest[0]) {
      const end = source.indexOf(rest[0], i + 1);
      if (end > i + 1) {
        flush();
        out.push({ t: "em", c: parse_inline(source.slice(i + 1, end)) });
        i = end + 1;
        continue;
      }
    }
    if (rest[0] === "[") {
      const m = /^\[([^\]]*)\]\(([^)\s]*)\)/.exec(rest);
      if (m) {
        flush();
        const href = safe_href(m[2]);
        if (href) out.push({ t: "link", href, c: parse_inline(m[1]) });
        else out.push({ t: "text", v: m[0] });
        i += m[0].length;
        continue;
      }
    }
    const bare = /^https?:\/\/[^\s<>()]+[^\s<>().,;:!?'"]/i.exec(rest);
    if (bare && (i === 0 || /\s|\(/.test(source[i - 1]))) {
      const href = safe_href(bare[0]);
      if (href) {
        flush();
        out.push({ t: "link", href, c: [{ t: "text", v: bare[0] }] });
        i += bare[0].length;
        continue;
      }
    }
    buffer += source[i];
    i += 1;
  }
  flush();
  return out;
}

export function parse_markdown(source: string): Block[] {
  const lines = source.replace(/\r\n?/g, "\n").split("\n");
  const blocks: Block[] = [];
  let paragraph: string[] = [];
  const end_paragraph = () => {
    if (paragraph.length) blocks.push({ t: "p", c: parse_inline(paragraph.join(" ")) });
    paragraph = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (/^\s*```/.test(line)) {
      end_paragraph();
      const body: string[] = [];
      i++;
      while (i < lines.length && !/^\s*```/.test(lines[i])) body.push(lines[i++]);
      blocks.push({ t: "pre", v: body.join("\n") });
      continue;
    }
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    if (heading) {
      end_paragraph();
      blocks.push({ t: "h", level: heading[1].length, c: parse_inline(heading[2].trim()) });
      continue;
    }
    const bullet = /^\s*[-*+]\s+(.*)$/.exec(line);
    const numbered = /^\s*\d+[.)]\s+(.*)$/.exec(line);
    if (bullet || numbered) {
      end_paragraph();
      const kind = bullet ? "ul" : "ol";
      const items: Inline[][] = [];
      const pattern = bullet ? /^\s*[-*+]\s+(.*)$/ : /^\s*\d+[.)]\s+(.*)$/;
      while (i < lines.length) {
        const m = pattern.exec(lines[i]);
        if (!m) break;
        items.push(parse_inline(m[1]));
        i++;
      }
      i--;
      blocks.push({ t: kind, items });
      continue;
    }
    const quote = /^\s*>\s?(.*)$/.exec(line);
    if (quote) {
      end_paragraph();
      blocks.push({ t: "quote", c: parse_inline(quote[1]) });
      continue;
    }
    if (line.trim() === "") {
      end_paragraph();
      continue;
    }
    paragraph.push(line.trim());
  }
  end_paragraph();
  return blocks;
}
