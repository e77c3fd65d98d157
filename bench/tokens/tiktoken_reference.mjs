// The reference side of bench_tokens: npm tiktoken's cl100k_base, driven over a pipe so that the two
// sides alternate within one run. Each input line names a text file; the answer is one JSON line with
// the milliseconds of one encode call (the file is read and decoded before the clock starts), the
// number of ids and an FNV-1a hash of them, so the bench can check the ids match without copying them.
//
//   node tiktoken_reference.mjs <folder where tiktoken is installed>
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";

const require = createRequire(pathToFileURL(process.argv[2] + "/").href);
const { get_encoding } = require("tiktoken");
const version = JSON.parse(readFileSync(require.resolve("tiktoken").replace(/[^/]+$/, "package.json"), "utf8")).version;
const enc = get_encoding("cl100k_base");
const texts = new Map();

function fnv(ids) {
  // 64-bit FNV-1a over the ids' four little-endian bytes, in two 32-bit halves (BigInt is slow).
  let hi = 0xcbf29ce4, lo = 0x84222325;
  for (const id of ids) {
    for (let s = 0; s < 32; s += 8) {
      lo = (lo ^ ((id >>> s) & 0xff)) >>> 0;
      // multiply by 0x100000001b3 = 2^40 + 0x1b3
      const l = Math.imul(lo, 0x1b3) >>> 0;
      const carry = Math.floor((lo * 0x1b3) / 0x100000000);
      hi = (Math.imul(hi, 0x1b3) + carry + (lo << 8)) >>> 0;
      lo = l;
    }
  }
  return hi.toString(16).padStart(8, "0") + lo.toString(16).padStart(8, "0");
}

process.stdout.write(JSON.stringify({ ready: true, version }) + "\n");
for await (const line of createInterface({ input: process.stdin })) {
  if (!line) continue;
  if (!texts.has(line)) texts.set(line, readFileSync(line, "utf8"));
  const text = texts.get(line);
  const start = performance.now();
  const ids = enc.encode_ordinary(text);
  const ms = performance.now() - start;
  process.stdout.write(JSON.stringify({ ms, count: ids.length, hash: fnv(ids) }) + "\n");
}
enc.free();
