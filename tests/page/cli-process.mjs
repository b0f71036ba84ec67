// Runs the companion program's page server (`pelmar-cli --ui` or its loopback test build) in
// simulation with its data in a fresh folder, and drives the page it serves.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { TIME_ZONE, collectConsole } from "./harness.mjs";

// Generous: the machine may be loaded, and the simulator adds a time only every 7 s.
export const DEADLINE = 90_000;

// Starts the program; resolves once it has printed its address. Lines "open-url {address}" (the
// test build's stand-in for the browser) are collected for `opened`.
export async function startCli(program, args = []) {
  const name = path.basename(program);
  assert.ok(fs.existsSync(program), `${program} is missing: build the ${name} target first`);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), name + "-"));
  const child = spawn(program, ["--ui", ...args], {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      XDG_DATA_HOME: path.join(home, "data"),
      TZ: TIME_ZONE,
      PELMAR_SIMULATE: "1",
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  const opened = [];
  const openWaiters = [];
  let first;
  const url = new Promise((resolve, reject) => { first = { resolve, reject }; });
  const timer = setTimeout(() => first.reject(new Error(`${name} printed no address:\n${stderr}`)), DEADLINE);
  lines.on("line", (line) => {
    if (line.startsWith("open-url ")) {
      opened.push(line.slice("open-url ".length));
      while (openWaiters.length) openWaiters.shift()();
    } else {
      clearTimeout(timer);
      first.resolve(line.trim());
    }
  });
  exited.then(({ code, signal }) => {
    clearTimeout(timer);
    first.reject(new Error(`${name} ended (${code ?? signal}) before printing its address:\n${stderr}`));
  });
  return {
    url: await url,
    home,
    stderr: () => stderr,
    // The n-th address the program asked to open (1-based), once it has asked.
    async opened(n) {
      const until = Date.now() + DEADLINE;
      while (opened.length < n) {
        if (Date.now() > until) throw new Error(`${name} opened no address:\n${stderr}`);
        await new Promise((resolve) => { openWaiters.push(resolve); setTimeout(resolve, 1000); });
      }
      return opened[n - 1];
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const end = await exited;
      fs.rmSync(home, { recursive: true, force: true });
      return end;
    },
  };
}

// A fresh browser context at the window's size with the page's console collected.
export async function newPage(browser) {
  const context = await browser.newContext({ viewport: { width: 460, height: 640 }, timezoneId: TIME_ZONE, locale: "en-GB" });
  context.setDefaultTimeout(DEADLINE);
  const page = await context.newPage();
  return { context, page, consoleLines: collectConsole(page) };
}

// Through the page: the port "sim" typed, the network read from the simulated modem, then Start.
export async function startSimulatedModem(page) {
  await page.selectOption("#portSelect", { label: "Type a port name…" });
  await page.fill("#manualPortInput", "sim");
  await page.click("#manualPortUse");
  await page.waitForFunction(() => {
    const cfg = window.pelmarApp.config;
    return cfg.selectedPortPath === "sim" && cfg.modemNetwork !== null && cfg.modemNetwork !== undefined;
  });
  await page.waitForFunction(() => !document.querySelector("#startBtn").disabled);
  await page.click("#startBtn");
  await page.waitForFunction(() => window.pelmarApp.isRunning === true);
}
