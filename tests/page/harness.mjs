// What the page's tests share: `bme680 serve` on a loopback port, a day of
// history written by the service's own writer, and Debian's Chromium driven
// by puppeteer-core (which never downloads a browser of its own).
// Settings come from the environment, as tests/serve/test_browser.py sets it:
// BME680_TOOL (the tool's command, | between its parts), BME680_PAGE_HISTORY
// (the history writer), BME680_NODE_MODULES, BME680_CHROMIUM.
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const require = createRequire(path.resolve(process.env.BME680_NODE_MODULES || ".", "noop.js"));
export const puppeteer = require("puppeteer-core");
export const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const TOOL = (process.env.BME680_TOOL || "bme680").split("|");
const CHROMIUM = process.env.BME680_CHROMIUM || "/usr/bin/chromium";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until check() gives something truthy; fails naming what it waited for.
export async function until(what, check, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "bme680-page-"));
}

// A day of these rooms (NAME or NAME@SECONDS_AGO) in DIR/{sensor}.history,
// and the air-quality baseline learned over it in DIR/{sensor}.state.
export function writeDay(dir, ...rooms) {
  execFileSync(process.env.BME680_PAGE_HISTORY, [path.join(dir, "{sensor}.history"),
    "--state=" + path.join(dir, "{sensor}.state"), ...rooms]);
  return { history: path.join(dir, "{sensor}.history"), state: path.join(dir, "{sensor}.state") };
}

// The service, started on a free port (or the port given, to come back on
// the same address after a stop).
export class Service {
  constructor(args) {
    this.args = args;
  }

  async start(port = 0) {
    const proc = spawn(TOOL[0], [...TOOL.slice(1), "serve", "--listen", `127.0.0.1:${port}`, ...this.args],
      { stdio: ["ignore", "ignore", "pipe"] });
    this.proc = proc;
    let log = "";
    this.base = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the service did not start: " + log)), 15000);
      proc.stderr.on("data", (d) => {
        log += d;
        const m = /on (http:\/\/127\.0\.0\.1:(\d+))\//.exec(log);
        if (m) {
          clearTimeout(timer);
          this.port = Number(m[2]);
          resolve(m[1]);
        }
      });
      proc.on("exit", (code) => reject(new Error(`the service ended (${code}): ${log}`)));
    });
    proc.stderr.resume();
    return this;
  }

  async stop() {
    const proc = this.proc;
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
    const ended = new Promise((r) => proc.once("exit", r));
    proc.kill("SIGTERM");
    const timer = setTimeout(() => proc.kill("SIGKILL"), 5000);
    await ended;
    clearTimeout(timer);
  }

  async json(p) {
    const r = await fetch(this.base + p);
    return r.json();
  }
}

export async function launch() {
  const args = ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--disable-default-apps", "--mute-audio", "--hide-scrollbars"];
  // Chromium refuses to start as root without it.
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return puppeteer.launch({ executablePath: CHROMIUM, headless: true, args, protocolTimeout: 60000 });
}

// A page that records its console errors and every request that failed.
export async function open(browser, url, viewport = { width: 1200, height: 1000 }) {
  const page = await browser.newPage();
  page.problems = [];
  page.on("console", (m) => { if (m.type() === "error") page.problems.push("console: " + m.text()); });
  page.on("pageerror", (e) => page.problems.push("page error: " + e.message));
  page.on("requestfailed", (r) => {
    // A poll cut short by a stopped service is what the outage test wants.
    if (!page.expectOutage) page.problems.push("request failed: " + r.url() + " " + r.failure()?.errorText);
  });
  page.on("response", (r) => { if (r.status() >= 400) page.problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  await page.setViewport(viewport);
  await page.goto(url, { waitUntil: "load" });
  await page.waitForSelector(".chart[data-points]", { timeout: 15000 });
  return page;
}

// What the charts hold: per chart its points, whether it says "no data",
// its x span, and the labels the value axis drew with their splits.
export function chartState(page) {
  return page.evaluate(() => [...document.querySelectorAll(".chart")].map((box) => {
    const u = box.querySelector(".plot").__uplot;
    return {
      key: box.dataset.key,
      points: Number(box.dataset.points),
      empty: box.classList.contains("empty"),
      x: u ? [u.scales.x.min, u.scales.x.max] : null,
      splits: u ? u.axes[1]._splits : [],
      labels: u ? u.axes[1]._values : [],
      times: u ? u.axes[0]._splits : [],
      timeLabels: u ? u.axes[0]._values : [],
      // Where each time label is drawn: from and to, in CSS pixels of the chart.
      timeBoxes: u ? (() => {
        const ctx = document.createElement("canvas").getContext("2d");
        ctx.font = u.axes[0].font[0];
        return u.axes[0]._splits.map((t, i) => {
          const x = u.valToPos(t, "x") + u.bbox.left / devicePixelRatio;
          const w = Math.max(...String(u.axes[0]._values[i] ?? "").split("\n").map((l) => ctx.measureText(l).width)) /
            devicePixelRatio;
          return [x - w / 2, x + w / 2];
        });
      })() : [],
      y: u ? [u.scales.y.min, u.scales.y.max] : null,
      width: u ? u.width : 0,
    };
  }));
}

// The service's own answers with every value of a quantity (and of its
// lowest and highest) passed through change(key, value): what a sensor in
// a freezer, a sauna or a bathroom would send, which the simulated rooms
// never do.
// With `shift`, every time (the samples', the history's and the browser's
// clock) moves by that many seconds: the day put where the clocks change.
export async function alterReadings(page, change, shift = 0) {
  if (shift) {
    await page.evaluateOnNewDocument((d) => {
      const now = Date.now.bind(Date);
      Date.now = () => now() + d * 1000;
    }, shift);
  }
  const keys = /^(temperature_c|dew_point_c|humidity_pct|pressure_hpa|gas_ohm|air_quality_index)(_min|_max)?$/;
  const alter = (o) => {
    for (const [k, v] of Object.entries(o || {})) {
      const m = keys.exec(k);
      if (!m) continue;
      o[k] = Array.isArray(v) ? v.map((x) => (x === null ? null : change(m[1], x))) : v === null ? null : change(m[1], v);
    }
  };
  await page.setRequestInterception(true);
  page.on("request", async (r) => {
    if (!/\/api\/v1\/(latest|history\?)/.test(r.url())) return r.continue();
    try {
      const body = await (await fetch(r.url())).json();
      if (Array.isArray(body.sensors)) {
        for (const s of body.sensors) {
          alter(s.sample);
          if (s.sample) s.sample.time = new Date(Date.parse(s.sample.time) + shift * 1000).toISOString();
        }
      } else {
        for (const h of Object.values(body.sensors)) {
          alter(h);
          h.time = h.time.map((t) => t + shift);
        }
      }
      await r.respond({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
    } catch {
      await r.abort().catch(() => {});
    }
  });
}

// A browser of another language and time zone: the locale every Intl
// formatter and navigator.language give, before the page's scripts run.
export async function localise(page, locale, timezone) {
  await page.evaluateOnNewDocument((l) => {
    Object.defineProperty(navigator, "language", { get: () => l });
    Object.defineProperty(navigator, "languages", { get: () => [l] });
  }, locale);
  const cdp = await page.createCDPSession();
  await cdp.send("Emulation.setLocaleOverride", { locale });
  await page.emulateTimezone(timezone);
}

// Media features puppeteer does not name (forced-colors): set through the
// protocol, all of them at once; none to go back.
export async function emulateMedia(page, features) {
  const cdp = page.mediaSession || (page.mediaSession = await page.createCDPSession());
  await cdp.send("Emulation.setEmulatedMedia", { features });
}

// Whether any of the element's box is hidden by an ancestor that clips
// (overflow other than visible) or lies outside the viewport sideways.
export function clippedIn(page, selector) {
  return page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    if (r.left < -0.5 || r.right > document.documentElement.clientWidth + 0.5) return "outside the viewport";
    for (let a = e.parentElement; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX === "visible" && s.overflowY === "visible") continue;
      const c = a.getBoundingClientRect();
      if (r.left < c.left - 0.5 || r.right > c.right + 0.5 || r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5) {
        return "clipped by " + a.className;
      }
    }
    return "";
  });
}
