// Renders untrusted Markdown as elements (see markdown.ts): no HTML is ever parsed from the text.
import type { Inline } from "../markdown";
import { parse_markdown, parse_inline } from "../markdown";

function Inlines({ nodes }: { nodes: Inline[] }) {
  return (
    <>
      {nodes.map((n, i) => {
        switch (n.t) {
          case "text":
            return n.v;
          case "code":
            return <code key={i}>{n.v}</code>;
          case "strong":
            return <strong key={i}><Inlines nodes={n.c} /></strong>;
          case "em":
            return <em key={i}><Inlines nodes={n.c} /></em>;
          case "link":
            return (
              <a key={i} href={n.href} rel="noopener noreferrer nofollow" target="_blank">
                <Inlines nodes={n.c} />
              </a>
            );
        }
      })}
    </>
  );
}

// Headings inside a message start below the page's own levels.
export function Markdown({ source, base_level = 3 }: { source: string; base_level?: number }) {
  return (
    <div class="md">
      {parse_markdown(source).map((b, i) => {
        switch (b.t) {
          case "p":
            return <p key={i}><Inlines nodes={b.c} /></p>;
          case "h": {
            const level = Math.min(6, base_level + b.level - 1);
            const Tag = `h${level}` as "h3";
            return <Tag key={i}><Inlines nodes={b.c} /></Tag>;
          }
          case "ul":
            return <ul key={i}>{b.items.map((it, j) => <li key={j}><Inlines nodes={it} /></li>)}</ul>;
          case "ol":
            return <ol key={i}>{b.items.map((it, j) => <li key={j}><Inlines nodes={it} /></li>)}</ol>;
          case "pre":
            // Focusable, so a keyboard can scroll a wide block.
            return <pre key={i} tabIndex={0}><code>{b.v}</code></pre>;
          case "quote":
            return <blockquote key={i}><Inlines nodes={b.c} /></blockquote>;
        }
      })}
    </div>
  );
}

export function InlineMarkdown({ source }: { source: string }) {
  return <Inlines nodes={parse_inline(source)} />;
}
