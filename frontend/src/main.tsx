// Starts the page: the pairing token leaves the address first, then the router and the frame. The
// frame is drawn in a task of its own, after this module has been compiled and run, so neither makes
// the other's task long on a slow or cold machine.
import { render } from "preact";
import { App } from "./App";
import { start_router, take_pairing_token, route } from "./router";
import { parse_route } from "./router";
import "./styles.css";

take_pairing_token();
route.value = parse_route(location.pathname, location.search);
start_router();
setTimeout(() => render(<App />, document.getElementById("app")!), 0);
