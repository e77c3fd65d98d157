// A schema of the API description as compact, readable text for the viewer ("{ id: string; round?:
// integer | null }"), with references shown by their component name.
export type Schema = { [key: string]: unknown };

export function schema_text(schema: unknown, depth = 0): string {
  if (!schema || typeof schema !== "object") return "any";
  const s = schema as Schema;
  if (typeof s.$ref === "string") return s.$ref.replace("#/components/schemas/", "");
  if (Array.isArray(s.enum)) return s.enum.map((v) => JSON.stringify(v)).join(" | ");
  const union = (s.oneOf ?? s.anyOf) as unknown[] | undefined;
  if (Array.isArray(union)) return union.map((u) => schema_text(u, depth)).join(" | ");
  if (Array.isArray(s.type)) return s.type.map((t) => schema_text({ ...s, type: t }, depth)).join(" | ");
  if (s.type === "array") return `${schema_text(s.items, depth)}[]`;
  if (s.type === "object" || (s.type === undefined && s.properties)) {
    const props = Object.entries((s.properties ?? {}) as Record<string, unknown>);
    const extra = s.additionalProperties;
    if (props.length === 0) return extra && typeof extra === "object" ? `{ [key]: ${schema_text(extra, depth)} }` : "object";
    if (depth > 1) return "{ … }";
    const required = new Set((s.required ?? []) as string[]);
    const fields = props.map(([name, p]) => `${name}${required.has(name) ? "" : "?"}: ${schema_text(p, depth + 1)}`);
    if (extra === true) fields.push("…");
    return `{ ${fields.join("; ")} }`;
  }
  return typeof s.type === "string" ? s.type : "any";
}
