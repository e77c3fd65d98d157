// The panel's consensus per round: an SVG line for the eye and the same figures as a table for
// screen readers and keyboard users (the drawing itself is hidden from assistive technology).
import { percent, plot_points, polyline } from "../plot";

const BOX = { width: 320, height: 160, margin: 24 };

export function ScorePlot({ points }: { points: { round: number; score: number }[] }) {
  const drawn = plot_points(points, BOX);
  return (
    <figure class="score-plot" aria-labelledby="score-caption">
      <figcaption id="score-caption">Consensus per round</figcaption>
      <svg viewBox={`0 0 ${BOX.width} ${BOX.height}`} width={BOX.width} height={BOX.height} aria-hidden="true" focusable="false">
        <line class="axis" x1={BOX.margin} y1={BOX.height - BOX.margin} x2={BOX.width - BOX.margin} y2={BOX.height - BOX.margin} />
        <line class="axis" x1={BOX.margin} y1={BOX.margin} x2={BOX.margin} y2={BOX.height - BOX.margin} />
        <text x={4} y={BOX.margin + 4} class="tick">1</text>
        <text x={4} y={BOX.height - BOX.margin + 4} class="tick">0</text>
        {drawn.length > 1 && <polyline class="line" points={polyline(drawn)} />}
        {drawn.map((p) => (
          <circle key={p.round} class="point" data-round={p.round} cx={p.x} cy={p.y} r={4} />
        ))}
      </svg>
      <table class="score-table">
        <caption class="visually-hidden">Consensus score by round (round 0 is the disclosure)</caption>
        <thead>
          <tr>
            <th scope="col">Round</th>
            <th scope="col">Consensus</th>
          </tr>
        </thead>
        <tbody>
          {points.length === 0 && (
            <tr>
              <td colSpan={2}>No score yet</td>
            </tr>
          )}
          {points.map((p) => (
            <tr key={p.round}>
              <th scope="row">{p.round === 0 ? "0 (disclosure)" : p.round}</th>
              <td>{percent(p.score)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </figure>
  );
}
