// Fails when playwright-core and Debian's chromium drift apart by major version.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { CHROMIUM, ROOT, launchBrowser } from "./harness.mjs";

test("playwright-core drives the installed chromium of its own major version", async () => {
  const manifest = path.join(ROOT, "node_modules", "playwright-core", "browsers.json");
  const wanted = JSON.parse(fs.readFileSync(manifest, "utf8")).browsers.find((b) => b.name === "chromium").browserVersion;
  const installed = execFileSync(CHROMIUM, ["--version"], { encoding: "utf8" });
  const installedMajor = /(\d+)\.\d+\.\d+\.\d+/.exec(installed)?.[1];
  assert.equal(installedMajor, wanted.split(".")[0],
    `playwright-core expects chromium ${wanted}, ${CHROMIUM} is ${installed.trim()}`);
  const browser = await launchBrowser();
  try {
    assert.equal(browser.version().split(".")[0], installedMajor);
  } finally {
    await browser.close();
  }
});
