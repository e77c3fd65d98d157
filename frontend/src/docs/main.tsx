// Starts the API viewer page (/docs).
import { render } from "preact";
import "../styles.css";
import { Viewer } from "./Viewer";

render(
  <main id="content">
    <Viewer />
  </main>,
  document.getElementById("app")!,
);
