// Starts the scripted vendor fakes and the server (with the built page) in a fresh temporary home,
// data folder and working directory, and stops both when the run ends. The server's address reaches
// the tests as QV_BASE_URL.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const HERE = resolve(import.meta.dirname, "..");
const ROOT = resolve(HERE, "..");

// The vendor fakes' scenario: a short delay on every position and turn, seats that disagree until
// round 2, a dissenting point; a clarification question and a slower panel for topics that carry
// the markers of fixtures.ts.
// QV_VENDOR_ARGS (a JSON list) replaces it, as the benchmarks do.
const VENDOR_ARGS: string[] = process.env.QV_VENDOR_ARGS
  ? (JSON.parse(process.env.QV_VENDOR_ARGS) as string[])
  : ["--delay-ms", "150", "--disagree-rounds", "2", "--ask-when", "[ask the owner]", "--slow-when", "[take your time]",
     "--slow-delay-ms", "600", "--dissent"];

// The server's settings file, written before it starts (it keeps what it read). A saturation window
// of 0 keeps a panel that never agrees talking until the round cap.
function write_settings(data_dir: string, max_rounds: number, saturation_window: number): void {
  writeFileSync(
    join(data_dir, "config", "user_settings.yaml"),
    "embeddings:\n  provider: voyage\n  model: voyage-3\n" +
      `consensus:\n  max_rounds: ${max_rounds}\n  saturation_window: ${saturation_window}\n`,
  );
}

function free_port(): Promise<number> {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      server.close(() => (typeof address === "object" && address ? ok(address.port) : fail(new Error("no port"))));
    });
  });
}

function read_exports(child: ChildProcess): Promise<Record<string, string>> {
  return new Promise((ok, fail) => {
    const vars: Record<string, string> = {};
    let buffer = "";
    const timer = setTimeout(() => fail(new Error("scripted_vendors printed no addresses")), 20_000);
    child.stdout!.on("data", (chunk: Buffer) => {
      buffer += chunk.toString();
      let nl: number;
      while ((nl = buffer.indexOf("\n")) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        const m = /^export (\w+)=(.*)$/.exec(line);
        if (m) vars[m[1]] = m[2];
        if (Object.keys(vars).length === 5) {
          clearTimeout(timer);
          ok(vars);
        }
      }
    });
    child.on("exit", (code) => fail(new Error(`scripted_vendors ended early (${code})`)));
  });
}

function stop(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((ok) => {
    child.once("exit", () => ok());
    child.kill("SIGTERM");
  });
}

async function wait_for_health(base: string, server: ChildProcess): Promise<void> {
  for (let i = 0; i < 300; i++) {
    if (server.exitCode !== null) throw new Error(`the server ended early (${server.exitCode})`);
    try {
      const r = await fetch(`${base}/health`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("the server did not answer /health");
}

// Every outside service the server could reach and the fakes do not serve, aimed at a closed
// loopback port, so no test request leaves this machine.
const CLOSED = "http://127.0.0.1:9";
const OTHER_SERVICES = [
  "QUORVANE_TAVILY_BASE_URL", "QUORVANE_BRAVE_BASE_URL", "QUORVANE_NCBI_EUTILS_BASE_URL", "QUORVANE_ARXIV_BASE_URL",
  "QUORVANE_PUSHOVER_BASE_URL", "QUORVANE_MODEL_HUB_BASE_URL", "QUORVANE_RELEASE_MANIFEST_BASE_URL",
  "QUORVANE_ANTHROPIC_STATUS_BASE_URL", "QUORVANE_OPENAI_STATUS_BASE_URL", "QUORVANE_GOOGLE_CLOUD_STATUS_BASE_URL",
  "QUORVANE_VOYAGE_STATUS_BASE_URL", "QUORVANE_TAVILY_STATUS_BASE_URL", "QUORVANE_BRAVE_STATUS_BASE_URL",
];

export interface RunningServer {
  base: string;
  home: string;
  data: string;
  stop: () => Promise<void>;
}

// Starts the server with the built page in a fresh home and data folder, its model vendors aimed at
// `vendor_env`'s fakes. With `keys`, every vendor has a (fake) key in the environment; without, the
// server starts as on a first run: no settings file, no key anywhere. `extra_env` comes last and wins
// (another address to bind, say).
export async function start_server(
  vendor_env: Record<string, string>,
  keys: boolean,
  extra_env: Record<string, string> = {},
): Promise<RunningServer> {
  const server_bin = process.env.QV_SERVER_BIN ?? join(ROOT, "build", "quorvane");
  const dist = process.env.QV_FRONTEND_DIST ?? join(HERE, "dist");
  const home = mkdtempSync(join(tmpdir(), "qv-e2e-"));
  const data = join(home, "data");
  if (keys) {
    mkdirSync(join(data, "config"), { recursive: true });
    write_settings(data, Number(process.env.QV_MAX_ROUNDS ?? 4), Number(process.env.QV_SATURATION_WINDOW ?? 3));
  }
  const key_env: Record<string, string> = keys
    ? { ANTHROPIC_API_KEY: "fake", OPENAI_API_KEY: "fake", GOOGLE_API_KEY: "fake", MISTRAL_API_KEY: "fake", VOYAGE_API_KEY: "fake" }
    : {};
  const port = await free_port();
  const server = spawn(server_bin, [], {
    cwd: home,
    stdio: ["ignore", "ignore", "ignore"],
    env: {
      PATH: process.env.PATH,
      HOME: home,
      XDG_DATA_HOME: join(home, "xdg"),
      QUORVANE_HOST: "127.0.0.1",
      QUORVANE_PORT: String(port),
      QUORVANE_DATA_DIR: data,
      QUORVANE_LOCAL_INDEX: join(home, "index.db"),
      QUORVANE_KEYCHAIN: "off",
      QUORVANE_FRONTEND_DIST: dist,
      QRVN_BACKEND_LOG: join(home, "backend.log"),
      ...Object.fromEntries(OTHER_SERVICES.map((name) => [name, CLOSED])),
      ...key_env,
      ...vendor_env,
      ...extra_env,
    },
  });
  const base = `http://127.0.0.1:${port}`;
  try {
    await wait_for_health(base, server);
  } catch (e) {
    server.kill("SIGTERM");
    throw e;
  }
  return {
    base,
    home,
    data,
    stop: async () => {
      await stop(server);
      if (!process.env.QV_KEEP_E2E_HOME) rmSync(home, { recursive: true, force: true });
    },
  };
}

export default async function setup(): Promise<() => Promise<void>> {
  const vendors_bin = process.env.QV_VENDORS_BIN ?? join(ROOT, "build", "tests", "scripted_vendors", "scripted_vendors");
  const vendors = spawn(vendors_bin, VENDOR_ARGS, { stdio: ["ignore", "pipe", "inherit"] });
  const vendor_env = await read_exports(vendors);
  vendors.stdout!.resume();
  let server: RunningServer;
  try {
    server = await start_server(vendor_env, true);
  } catch (e) {
    vendors.kill("SIGTERM");
    throw e;
  }
  process.env.QV_BASE_URL = server.base;
  process.env.QV_HOME = server.home;
  process.env.QV_DATA_DIR = server.data;
  // Tests that start a server of their own (a first run) use the same fakes.
  process.env.QV_VENDOR_ENV = JSON.stringify(vendor_env);
  return async () => {
    await Promise.all([server.stop(), stop(vendors)]);
  };
}
