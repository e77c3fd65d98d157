import { describe, expect, it } from "vitest";
import type { SessionRow } from "./api";
import { plot_points } from "./plot";
import { parse_route } from "./router";
import { filter_sessions } from "./text";

describe("routes", () => {
  const cases: [string, string, string, string | undefined][] = [
    ["/", "", "list", undefined],
    ["/sessions", "", "list", undefined],
    ["/sessions/new", "", "new", undefined],
    ["/sessions/01J9ZXK3", "?view=result", "session", "01J9ZXK3"],
    ["/m/sessions/01J9ZXK3", "", "session", "01J9ZXK3"],
    ["/m", "", "phone", undefined],
    ["/settings", "", "settings", undefined],
    ["/onboarding", "", "onboarding", undefined],
    ["/sessions/" + "A".repeat(33), "", "missing", undefined],
    ["/sessions/a.b", "", "missing", undefined],
  ];
  for (const [path, search, page, id] of cases) {
    it(`${path}${search}`, () => {
      const r = parse_route(path, search);
      expect([r.page, r.id]).toEqual([page, id]);
    });
  }
});

describe("session filter", () => {
  const row = (id: string, title: string, topic: string, status: string, short_id: string): SessionRow => ({
    id, title, topic, status, short_id, created_at: "", updated_at: "", mandatsmodus: false, compliance_locked: false,
  });
  const rows = [row("1", "Bridge", "Should the city build the bridge?", "concluded", "0001"), row("2", "Budget", "Cut the budget?", "phase3", "0002")];
  const cases: [string, string, string[]][] = [
    ["", "", ["1", "2"]],
    ["bridge", "", ["1"]],
    ["CITY build", "", ["1"]],
    ["0002", "", ["2"]],
    ["critique", "", ["2"]],
    ["", "concluded", ["1"]],
    ["budget", "concluded", []],
  ];
  for (const [query, status, ids] of cases) {
    it(`"${query}" with status "${status}"`, () => expect(filter_sessions(rows, query, status).map((r) => r.id)).toEqual(ids));
  }
});

describe("score plot", () => {
  it("puts the last round at the right edge and higher scores higher, clamped to the box", () => {
    const box = { width: 200, height: 100, margin: 10 };
    const pts = plot_points([{ round: 0, score: 0 }, { round: 2, score: 1 }, { round: 1, score: 1.5 }], box);
    expect(pts.map((p) => [p.x, p.y])).toEqual([[10, 90], [190, 10], [100, 10]]);
  });
});
