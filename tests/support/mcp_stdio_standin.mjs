#!/usr/bin/env node
// A scripted MCP server over stdio for the pool tests. The first argument
// picks how it misbehaves; STANDIN_PID_FILE (when set) receives its pid.
import { spawn, spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

const mode = process.argv[2] ?? "plain";
if (process.env.STANDIN_PID_FILE) writeFileSync(process.env.STANDIN_PID_FILE, String(process.pid));

const send = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
let calls = 0;

if (mode === "ignore-eof") process.stdin.on("end", () => setInterval(() => {}, 1000));
if (mode === "grandchild") {
  // A process outside our group that keeps the output pipe open.
  const kid = spawn("sleep", ["300"], { detached: true, stdio: ["ignore", "inherit", "ignore"] });
  if (process.env.STANDIN_GRANDCHILD_FILE) writeFileSync(process.env.STANDIN_GRANDCHILD_FILE, String(kid.pid));
  kid.unref();
}

// Never reads its input: "deaf" idles, "busy-deaf" keeps a CPU busy (for a
// minute at most, so a run that is never given up on still ends).
const spin = (ms) => { const end = Date.now() + ms; while (Date.now() < end) {} };
if (mode === "deaf") setInterval(() => {}, 1 << 30);
if (mode === "busy-deaf") { spin(60000); process.exit(0); }

const serve = () => createInterface({ input: process.stdin }).on("line", (line) => {
  let msg;
  try { msg = JSON.parse(line); } catch { return; }
  if (msg.id === undefined) return;  // notifications
  if (msg.method === "initialize") {
    if (mode === "ignore-eof") return send({ jsonrpc: "2.0", id: msg.id, error: { code: -1, message: "no" } });
    send({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info" } });
    return send({ jsonrpc: "2.0", id: msg.id, result: { protocolVersion: "2024-11-05", capabilities: {} } });
  }
  calls += 1;
  switch (mode) {
    case "plain":
      return send({ jsonrpc: "2.0", id: msg.id, result: { echo: msg, pid: process.pid } });
    case "noisy":
      process.stdout.write("starting up...\n\n");
      send({ jsonrpc: "2.0", id: msg.id + 100, result: { wrong: true } });
      send({ jsonrpc: "2.0", method: "notifications/progress", params: {} });
      return send({ jsonrpc: "2.0", id: msg.id, result: { right: true } });
    case "string-id":
      return send({ jsonrpc: "2.0", id: String(msg.id), result: {} });
    case "both":
      return send({ jsonrpc: "2.0", id: msg.id, result: {}, error: { code: 1, message: "bad" } });
    case "neither":
      return send({ jsonrpc: "2.0", id: msg.id, extra: 1 });
    case "die":
      return process.exit(3);
    case "endless": {
      const chunk = "x".repeat(1 << 20);
      const pump = () => { while (process.stdout.write(chunk)) {} process.stdout.once("drain", pump); };
      return pump();
    }
    case "grandchild":
      return send({ jsonrpc: "2.0", id: msg.id, result: { ok: true } });
  }
});
// STANDIN_LOAD_IN_CHILD_MS: before reading its input it waits for a child
// of its own that works that long, as npx waits for the package it starts.
const load = Number(process.env.STANDIN_LOAD_IN_CHILD_MS || 0);
if (load > 0) spawnSync(process.execPath, ["-e", `(${spin})(${load})`], { stdio: "ignore" });
if (!mode.endsWith("deaf")) serve();
