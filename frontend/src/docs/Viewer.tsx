// The API viewer: every route of the description grouped by tag, with its parameters, body and
// answers, and the record schemas at the end. It reads the description from this server only.
import { useEffect, useState } from "preact/hooks";
import { schema_text, type Schema } from "./schema_text";

const METHODS = ["get", "post", "put", "patch", "delete"] as const;

interface Operation {
  tags?: string[];
  summary?: string;
  operationId?: string;
  parameters?: { name: string; in: string; required?: boolean; schema?: Schema; description?: string }[];
  requestBody?: { required?: boolean; content?: Record<string, { schema?: Schema }> };
  responses?: Record<string, { $ref?: string; description?: string; content?: Record<string, { schema?: Schema }> }>;
}
interface Description {
  info: { title: string; version: string; description?: string };
  tags?: { name: string }[];
  paths: Record<string, Partial<Record<(typeof METHODS)[number], Operation>>>;
  components?: { schemas?: Record<string, Schema> };
}

function Content({ content }: { content?: Record<string, { schema?: Schema }> }) {
  if (!content) return null;
  return (
    <>
      {Object.entries(content).map(([type, c]) => (
        <div key={type}>
          <span class="muted">{type}</span> <code>{schema_text(c.schema)}</code>
        </div>
      ))}
    </>
  );
}

function OperationView({ method, path, op }: { method: string; path: string; op: Operation }) {
  return (
    <details class="panel api-op" id={op.operationId}>
      <summary>
        <strong class={`method method-${method}`}>{method.toUpperCase()}</strong> <code>{path}</code> — {op.summary}
      </summary>
      {op.parameters?.length ? (
        <table>
          <caption class="visually-hidden">Parameters</caption>
          <thead>
            <tr>
              <th scope="col">Parameter</th>
              <th scope="col">In</th>
              <th scope="col">Type</th>
            </tr>
          </thead>
          <tbody>
            {op.parameters.map((p) => (
              <tr key={`${p.in}:${p.name}`}>
                <td>
                  <code>{p.name}</code>
                  {p.required ? " (required)" : ""}
                </td>
                <td>{p.in}</td>
                <td>
                  <code>{schema_text(p.schema)}</code> {p.description}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {op.requestBody && (
        <div>
          <h4>Body{op.requestBody.required ? "" : " (optional)"}</h4>
          <Content content={op.requestBody.content} />
        </div>
      )}
      <h4>Answers</h4>
      <ul>
        {Object.entries(op.responses ?? {}).map(([status, r]) => (
          <li key={status}>
            <strong>{status === "default" ? "other" : status}</strong>{" "}
            {r.$ref ? "a refusal: { detail: string }" : r.description} <Content content={r.content} />
          </li>
        ))}
      </ul>
    </details>
  );
}

export function Viewer() {
  const [doc, setDoc] = useState<Description | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    fetch("/api/openapi.json", { headers: { Accept: "application/json" } })
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(`HTTP ${r.status}`))))
      .then(setDoc, (e: Error) => setError(e.message));
  }, []);
  if (error) return <p class="error" role="alert">The description could not be read: {error}</p>;
  if (!doc) return <p aria-busy="true">Loading the API description…</p>;
  const ops = Object.entries(doc.paths).flatMap(([path, item]) =>
    METHODS.filter((m) => item[m]).map((m) => ({ path, method: m, op: item[m]! })),
  );
  const tags = (doc.tags ?? []).map((t) => t.name);
  return (
    <>
      <h1>
        {doc.info.title} API <span class="muted">{doc.info.version}</span>
      </h1>
      <p>{doc.info.description}</p>
      <p>
        <a href="/api/openapi.json">The description as JSON</a> (OpenAPI 3.1)
      </p>
      {tags.map((tag) => (
        <section key={tag} aria-labelledby={`tag-${tag}`}>
          <h2 id={`tag-${tag}`}>{tag}</h2>
          {ops
            .filter((o) => o.op.tags?.includes(tag))
            .map((o) => (
              <OperationView key={`${o.method} ${o.path}`} {...o} />
            ))}
        </section>
      ))}
      <section aria-labelledby="schemas">
        <h2 id="schemas">Records</h2>
        <dl>
          {Object.entries(doc.components?.schemas ?? {}).map(([name, s]) => (
            <div key={name} id={`schema-${name}`}>
              <dt>
                <code>{name}</code>
              </dt>
              <dd>
                <code>{schema_text(s)}</code>
                {typeof s.description === "string" && <p class="muted">{s.description}</p>}
              </dd>
            </div>
          ))}
        </dl>
      </section>
    </>
  );
}
