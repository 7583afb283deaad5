// Test support for the web console: data directories prepared by the built
// program, the stand-in core serving them, and Debian's chromium driven by
// playwright-core. Everything runs on loopback.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));

export const buildDir = process.env.TARVELNOST_BUILD_DIR || path.resolve(here, "../../build");
export const sourceDir = path.resolve(here, "../..");
export const artifactsDir = process.env.TARVELNOST_ARTIFACTS || path.join(sourceDir, "test-artifacts");
const cliPath = path.join(buildDir, "tarvelnost-cli");
const corePath = path.join(buildDir, "tools/standin-core/standin-core");
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

// The latency-test address this build wrote into the console script.
export function configuredDelayTestURL() {
  const cache = fs.readFileSync(path.join(buildDir, "CMakeCache.txt"), "utf8");
  const line = cache.split("\n").find((l) => l.startsWith("TARVELNOST_DELAY_TEST_URL:"));
  assert.ok(line, "TARVELNOST_DELAY_TEST_URL is missing from CMakeCache.txt");
  return line.slice(line.indexOf("=") + 1);
}

// A loopback port that nothing listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Runs the built program with TARVELNOST_HOME set to `home`.
export function runCli(home, args) {
  const env = { ...process.env, TARVELNOST_HOME: home };
  delete env.TARVELNOST_API;
  delete env.TARVELNOST_CORE;
  const result = spawnSync(cliPath, args, { env, encoding: "utf8", timeout: 60000 });
  if (result.error) throw result.error;
  return { status: result.status, out: result.stdout, err: result.stderr };
}

// A data directory prepared by the program itself: config.json (plain JSON)
// names a free controller port, and `ui` writes the console files.
export async function prepareHome() {
  const home = tempDir("tarvelnost-console-");
  const port = await freePort();
  const controller = `127.0.0.1:${port}`;
  fs.writeFileSync(path.join(home, "config.json"), JSON.stringify({ controller }), { mode: 0o600 });
  const ui = runCli(home, ["ui"]);
  return { home, controller, ui };
}

// A runtime profile for the stand-in. JSON is YAML, so the profile is
// written as JSON text.
export function writeProfile(home, controller, { mode = "rule", tun = false, proxies = [], groups = [] }) {
  const profile = {
    "mode": mode,
    "external-controller": controller,
    "external-ui": path.join(home, "ui"),
    "proxies": proxies.map((name) => ({
      name, type: "ss", server: "127.0.0.1", port: 9, cipher: "aes-128-gcm", password: "x",
    })),
    "proxy-groups": groups.map(({ name, type = "select", members }) => ({ name, type, proxies: members })),
  };
  if (tun) profile.tun = { enable: true, stack: "gvisor" };
  const file = path.join(home, "runtime-config.yaml");
  fs.writeFileSync(file, JSON.stringify(profile, null, 2), { mode: 0o600 });
  return file;
}

// Cores still running when the test process ends (a test that failed
// before its clean-up) are ended with it.
const runningCores = new Set();
process.on("exit", () => {
  for (const child of runningCores) child.kill("SIGKILL");
});

// Starts the stand-in core on the profile and waits until its controller
// answers. `env` carries the stand-in's knobs (STANDIN_DELAYS, ...).
export async function startCore({ home, controller, profile, secret = "", env = {} }) {
  const args = ["-d", home, "-f", profile, "-ext-ctl", controller];
  if (secret) args.push("-secret", secret);
  const log = fs.openSync(path.join(home, "core.log"), "a");
  const child = spawn(corePath, args, { env: { ...process.env, ...env }, stdio: ["ignore", log, log] });
  fs.closeSync(log);
  runningCores.add(child);
  let exited = null;
  child.on("exit", (code, signal) => {
    exited = { code, signal };
    runningCores.delete(child);
  });
  const base = `http://${controller}`;
  const headers = secret ? { Authorization: `Bearer ${secret}` } : {};
  for (;;) {
    if (exited) {
      throw new Error(`stand-in core ended (${JSON.stringify(exited)}):\n` +
        fs.readFileSync(path.join(home, "core.log"), "utf8"));
    }
    try {
      const reply = await fetch(`${base}/version`, { headers });
      if (reply.ok) break;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    base,
    // The controller's own view, read past the page.
    async get(pathname) {
      const reply = await fetch(base + pathname, { headers });
      assert.equal(reply.status, 200, `GET ${pathname}`);
      return reply.json();
    },
    async stop() {
      if (exited) return;
      const done = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await done;
    },
  };
}

// Debian's chromium, headless, with a fresh profile and no traffic of its own.
export async function launchBrowser() {
  assert.ok(fs.existsSync(chromiumPath), `${chromiumPath} is missing: run scripts/install-deps.sh`);
  const userDataDir = tempDir("tarvelnost-chromium-");
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 960, height: 900 },
    colorScheme: "light",
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Watches the message line: every change, with the latency button's state
// at that moment. Installed before the page's own script runs.
function watchMessages() {
  window.__messages = [];
  new MutationObserver(() => {
    const message = document.getElementById("message");
    const button = document.getElementById("test-delay");
    if (!message || !button) return;
    const entry = { text: message.textContent, delayDisabled: button.disabled };
    const last = window.__messages[window.__messages.length - 1];
    if (!last || last.text !== entry.text || last.delayDisabled !== entry.delayDisabled) {
      window.__messages.push(entry);
    }
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}

// A page on the console with every controller request recorded (method,
// path and query as sent, body, headers) in the order they were made, and
// the start and end of each request in one event list.
export async function openConsole(context, url) {
  const page = await context.newPage();
  await page.addInitScript(watchMessages);
  const requests = [];
  const events = [];
  const isAPI = (request) => !new URL(request.url()).pathname.startsWith("/ui");
  page.on("request", (request) => {
    if (!isAPI(request)) return;
    const u = new URL(request.url());
    requests.push({
      method: request.method(),
      path: u.pathname,
      query: u.search,
      body: request.postData(),
      headers: request.allHeaders(),
    });
    events.push({ kind: "start", path: u.pathname });
  });
  const ended = (request) => {
    if (isAPI(request)) events.push({ kind: "end", path: new URL(request.url()).pathname });
  };
  page.on("requestfinished", ended);
  page.on("requestfailed", ended);
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error));
  await page.goto(url);
  return { page, requests, events, pageErrors };
}

// Clears the records, runs `action` (a click) and waits until the message
// line has changed and settled on `finalText`.
export async function act(view, action, finalText = "") {
  const { page } = view;
  view.requests.length = 0;
  view.events.length = 0;
  await page.evaluate(() => { window.__messages = []; });
  await action();
  await page.waitForFunction((text) => {
    const seen = window.__messages;
    return seen.length > 0 && seen[seen.length - 1].text === text &&
      document.getElementById("message").textContent === text;
  }, finalText);
  return page.evaluate(() => window.__messages.map((m) => m.text));
}

// The texts of the console's fields, for one comparison.
export function readView(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      connectionState: text("connection-state"),
      connectionTip: text("connection-tip"),
      toggle: text("connect-toggle"),
      toggleDisconnect: document.getElementById("connect-toggle").classList.contains("disconnect"),
      mode: text("mode"),
      group: text("group-name"),
      current: text("current-node"),
      message: text("message"),
    };
  });
}

// The node buttons: name, latency text and whether it is the active one.
export function readNodes(page) {
  return page.evaluate(() => [...document.querySelectorAll("#nodes .node")].map((button) => ({
    name: button.firstElementChild.textContent,
    delay: button.querySelector(".delay").textContent,
    active: button.classList.contains("active"),
  })));
}

// Every recorded request carries Accept and Content-Type application/json
// and no Authorization header.
export async function assertPlainJSONHeaders(requests) {
  assert.ok(requests.length > 0, "no controller request was recorded");
  for (const request of requests) {
    const headers = await request.headers;
    const what = `${request.method} ${request.path}`;
    assert.equal(headers["accept"], "application/json", `Accept of ${what}`);
    assert.equal(headers["content-type"], "application/json", `Content-Type of ${what}`);
    assert.equal(headers["authorization"], undefined, `Authorization of ${what}`);
    assert.equal(headers["cookie"], undefined, `Cookie of ${what}`);
  }
}

// The requests as "METHOD path" lines with their bodies, for comparisons.
export function summarize(requests) {
  return requests.map((r) => `${r.method} ${decodeURIComponent(r.path)}${r.body ? " " + r.body : ""}`);
}

export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, name);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
