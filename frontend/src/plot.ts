// Geometry of the consensus plot: one point per scored round, x by round, y by score in [0, 1] (a
// higher score is drawn higher). Kept apart from the drawing so the scale can be checked alone.

export interface PlotPoint {
  round: number;
  score: number;
  x: number;
  y: number;
}

export interface PlotBox {
  width: number;
  height: number;
  margin: number;
}

export function plot_points(points: { round: number; score: number }[], box: PlotBox): PlotPoint[] {
  if (points.length === 0) return [];
  const last_round = Math.max(1, ...points.map((p) => p.round));
  const inner_w = box.width - 2 * box.margin;
  const inner_h = box.height - 2 * box.margin;
  return points.map((p) => {
    const score = Math.min(1, Math.max(0, p.score));
    return {
      round: p.round,
      score: p.score,
      x: box.margin + (p.round / last_round) * inner_w,
      y: box.margin + (1 - score) * inner_h,
    };
  });
}

export function polyline(points: PlotPoint[]): string {
  return points.map((p) => `${p.x.toFixed(1)},${p.y.toFixed(1)}`).join(" ");
}

export function percent(score: number): string {
  return `${Math.round(score * 100)}%`;
}
