// The live page in Debian's Chromium, used as people use it: a mouse, a
// keyboard, a tablet turned on its side, a service that goes away and comes
// back. Run by tests/serve/test_browser.py (node --test).
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Service, writeDay, tempDir, launch, open, chartState, sleep, until, axeSource, alterReadings, localise, emulateMedia,
  clippedIn } from "./harness.mjs";

const ROOMS = ["kitchen", "living room", "bedroom"];
const RANGES = { "1h": 3600, "6h": 21600, "24h": 86400, "7d": 604800 };
const SCREENSHOTS = process.env.BME680_SCREENSHOTS || "";

// A value axis label read back as the cards write their numbers: a point
// before the decimals, no grouping, a hyphen for minus, an SI prefix on
// the log axis ("1.5 k" is 1500). Anything else ("1,020", "1.020" in a
// German browser, "−5") is NaN.
function labelValue(label) {
  const m = /^(-?\d+(?:\.\d+)?)(?: ([kM]))?$/.exec(label);
  if (!m) return NaN;
  return Number(m[1]) * { undefined: 1, k: 1e3, M: 1e6 }[m[2]];
}

// Every label the value axes drew names its own split, and a log axis
// splits only at 1, 2 and 5 times a power of ten (or finer steps of those);
// on either axis no two splits read alike; humidity stays within 0-100 %.
function checkAxes(charts, where) {
  for (const c of charts) {
    if (c.empty) continue;
    assert.ok(c.splits.length >= 2, `${where} ${c.key}: at least two labelled splits (${c.splits})`);
    c.splits.forEach((split, i) => {
      const label = c.labels[i];
      assert.equal(typeof label, "string", `${where} ${c.key}: split ${split} has a label`);
      if (label === "") return;  // left unlabelled is honest, "0" is not
      const v = labelValue(label);
      assert.ok(Math.abs(v - split) <= Math.abs(split) * 0.005 + 1e-9,
        `${where} ${c.key}: label "${label}" at split ${split}`);
    });
    // Each time label whole on the chart, clear of the next.
    const drawn = c.timeBoxes.filter((b, i) => c.timeLabels[i]);
    drawn.forEach(([left, right], i) => {
      const label = JSON.stringify(c.timeLabels.filter((l) => l)[i]);
      assert.ok(left >= -0.5 && right <= c.width + 0.5, `${where} ${c.key}: time label ${label} inside the chart (${left}-${right} of ${c.width})`);
      if (i > 0) assert.ok(left >= drawn[i - 1][1] + 2, `${where} ${c.key}: time label ${label} clear of the one before`);
    });
    for (const [axis, labels] of [["value", c.labels], ["time", c.timeLabels]]) {
      const shown = labels.filter((l) => l !== "" && l !== null);
      assert.equal(new Set(shown).size, shown.length, `${where} ${c.key}: ${axis} labels each once (${labels})`);
    }
    if (c.key === "humidity_pct") {
      assert.ok(c.y[0] >= 0 && c.y[1] <= 100, `${where} humidity: its axis within 0-100 % (${c.y})`);
    }
    if (c.key === "gas_ohm") {
      for (const s of c.splits) {
        const mantissa = +(s / 10 ** Math.floor(Math.log10(s))).toPrecision(3);
        assert.ok([1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 7, 8, 9].includes(mantissa), `${where} gas split ${s}`);
      }
      assert.ok(c.labels.filter((l) => l !== "").length >= 2, `${where} gas: labelled (${c.labels})`);
    }
  }
}

// The text the page shows after the next poll has landed.
// What axe-core finds of serious or critical impact, in light and in dark.
async function axeFinds(page, where) {
  const bad = [];
  for (const scheme of ["light", "dark"]) {
    await emulateMedia(page, [{ name: "prefers-color-scheme", value: scheme }]);
    await page.evaluate(axeSource);
    const found = await page.evaluate(async () => (await axe.run(document)).violations.filter((v) =>
      v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.nodes[0].target} ${v.nodes[0].any[0]?.message}`));
    bad.push(...found.map((f) => `${where}, ${scheme}: ${f}`));
  }
  await emulateMedia(page, []);
  return bad;
}

async function nextPoll(page) {
  const before = await page.$eval("#updated", (e) => e.textContent);
  await until("a poll", () => page.$eval("#updated", (e, b) => e.textContent !== b && e.textContent, before));
}

const uplot = (key) => `document.querySelector('.chart[data-key="${key}"] .plot').__uplot`;

// The rooms' day and their air-quality baselines written just before the
// service starts: at speed 1 the live samples go on where the day ends;
// faster, they move between polls.
async function day(t, speed = 600) {
  const dir = tempDir();
  const { history, state } = writeDay(dir, ...ROOMS);
  const service = await new Service([...ROOMS.flatMap((r) => ["--sensor", r + "=sim"]), "--simulate-scene", "day",
    "--simulate-speed", String(speed), "--interval", "1", "--history", history, "--state", state]).start();
  const browser = await launch();
  t.after(async () => {
    await browser.close();
    await service.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return { service, browser };
}

test("a day of three rooms", async (t) => {
  const { service, browser } = await day(t);
  const page = await open(browser, service.base + "/#range=1h");
  await page.evaluate(() => localStorage.clear());

  await t.test("each range: its button pressed, its span shown, honest axes, lines whole, the newest point now",
    async () => {
      for (const name of ["1h", "6h", "24h", "7d"]) {
        await page.click(`#ranges button[data-range="${name}"]`);
        await until(name + " drawn", () => page.evaluate((n) => location.hash.includes("range=" + n) &&
          document.querySelector(".chart").dataset.points > 0, name));
        await nextPoll(page);
        const pressed = await page.$$eval("#ranges button", (bs) => bs.map((b) => b.getAttribute("aria-pressed")));
        assert.deepEqual(pressed, ["1h", "6h", "24h", "7d"].map((n) => String(n === name)), name + " pressed");
        assert.equal(await page.$eval("#csv", (a) => a.getAttribute("href")),
          "api/v1/history.csv?seconds=" + RANGES[name]);
        const charts = await chartState(page);
        assert.equal(charts.length, 5);
        checkAxes(charts, name);
        const shown = charts[0].x[1] - charts[0].x[0];
        const note = await page.$eval("#span", (e) => e.textContent);
        if (name === "7d") {
          // A day of history: the chart starts where it does, and says so.
          assert.ok(Math.abs(shown - 86400) < 600, `7d shows the day there is (${shown} s)`);
          assert.match(note, /^history holds (23 h \d+ min|24 h( \d+ min)?), since /, "7d says how much there is");
        } else {
          assert.ok(Math.abs(shown - RANGES[name]) < 5, `${name} spans ${shown} s`);
          assert.equal(note, "", name + ": the history covers the range");
        }
        for (const c of charts) assert.ok(c.points > 50 && !c.empty, `${name} ${c.key}: ${c.points} points`);
        // The newest point of each room is its latest sample; only the room
        // whose history misses ten minutes has a break, and only at 1 h and
        // 6 h, where buckets are finer than those minutes.
        const latest = await service.json("/api/v1/latest");
        const lines = await page.evaluate(`(() => { const u = ${uplot("temperature_c")};
          return [0, 1, 2].map((i) => { const ys = u.data[1 + i * 4], xs = u.data[0];
            let last = null, nulls = 0;
            ys.forEach((v, k) => { if (v === null) ++nulls; else if (v !== undefined) last = xs[k]; });
            return { last, nulls, value: ys.findLast((v) => v !== null && v !== undefined) }; }); })()`);
        lines.forEach((line, i) => {
          const sample = latest.sensors[i].sample;
          assert.ok(Date.parse(sample.time) / 1000 - line.last <= 2.5,
            `${name} ${ROOMS[i]}: the line ends at the latest sample (${sample.time}, ${line.last})`);
          const breaks = i === 1 && (name === "1h" || name === "6h") ? 1 : 0;
          assert.equal(line.nulls, breaks, `${name} ${ROOMS[i]}: ${breaks} breaks in its line`);
        });
      }
    });

  await t.test("ranges chosen while a poll is under way leave one poll a second, on the last range", async () => {
    // As on a slow network: every click lands while the first poll waits.
    await page.evaluate(() => {
      for (const name of ["6h", "1h", "7d", "24h", "1h", "6h"]) document.querySelector(`#ranges button[data-range="${name}"]`).click();
    });
    await sleep(1500);
    let polls = 0;
    const count = (r) => { if (r.url().endsWith("/api/v1/latest")) ++polls; };
    page.on("request", count);
    await sleep(5000);
    page.off("request", count);
    assert.ok(polls >= 3 && polls <= 6, `${polls} polls in 5 s at a poll a second`);
    const x = (await chartState(page))[0].x;
    assert.ok(Math.abs(x[1] - x[0] - 21600) < 5, "the last range chosen is shown");
    const first = await page.evaluate(`${uplot("temperature_c")}.data[0][0]`);
    assert.ok(first >= x[0] - 300, `the data of that range, not of one chosen before (from ${x[0] - first} s earlier)`);
  });

  await t.test("the figures under a chart are those of the history shown", async () => {
    await page.click('#ranges button[data-range="24h"]');
    await until("24h", () => page.evaluate(() => location.hash.includes("range=24h")));
    await nextPoll(page);
    const history = await service.json("/api/v1/history?seconds=86400&points=300");
    const rows = await page.$$eval('.chart[data-key="humidity_pct"] tbody tr', (trs) => trs.map((tr) =>
      [tr.dataset.sensor, ...[...tr.querySelectorAll("td")].map((td) => Number(td.textContent))]));
    for (const [name, min, mean, max, last] of rows) {
      const h = history.sensors[name];
      const lows = h.humidity_pct_min.filter((v) => v !== null), highs = h.humidity_pct_max.filter((v) => v !== null);
      assert.ok(Math.abs(min - Math.min(...lows)) <= 0.15, `${name}: min ${min} of ${Math.min(...lows)}`);
      assert.ok(Math.abs(max - Math.max(...highs)) <= 0.15, `${name}: max ${max} of ${Math.max(...highs)}`);
      assert.ok(min <= mean && mean <= max && min <= last && last <= max, `${name}: ${min} ${mean} ${max} ${last}`);
    }
    const summary = await page.$eval('.chart[data-key="humidity_pct"] .summary', (e) => e.textContent);
    for (const r of ROOMS) assert.ok(summary.includes(r + " from "), "the chart's text names " + r);
  });

  await t.test("a tooltip with the time and each room's value; the cursor on every chart", async () => {
    const over = await page.$('.chart[data-key="temperature_c"] .u-over');
    const box = await over.boundingBox();
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5);
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height * 0.5, { steps: 4 });
    const tip = await until("the tooltip", () => page.$eval('.chart[data-key="temperature_c"] .tip',
      (e) => !e.hidden && e.innerText));
    const lines = tip.split("\n");
    assert.ok(!Number.isNaN(Date.parse(lines[0])) || /\d:\d\d/.test(lines[0]), "the time first: " + lines[0]);
    const expected = await page.evaluate(`(() => { const u = ${uplot("temperature_c")}; const i = u.cursor.idx;
      const near = (ys) => { for (let d = 0; d < 9; ++d) for (const j of [i - d, i + d])
        if (ys[j] !== null && ys[j] !== undefined) return ys[j]; return null; };
      return [0, 1, 2].map((k) => near(u.data[1 + k * 4]).toFixed(2)); })()`);
    ROOMS.forEach((r, k) => assert.ok(lines.some((l) => l.includes(r + ": " + expected[k] + " °C")),
      `${r} at ${expected[k]} °C in ${JSON.stringify(lines)}`));
    const lefts = await page.evaluate(() => [...document.querySelectorAll(".chart .plot")].map((p) => p.__uplot.cursor.left));
    for (const left of lefts) assert.ok(Math.abs(left - lefts[0]) <= 1, "the cursor at one time on every chart: " + lefts);
    const others = await page.$$eval(".chart .tip", (tips) => tips.filter((e) => !e.hidden).length);
    assert.equal(others, 1, "one tooltip, on the chart under the mouse");
    await nextPoll(page);
    assert.ok(await page.$eval('.chart[data-key="temperature_c"] .tip', (e) => !e.hidden && e.innerText.includes("kitchen")),
      "the tooltip stays through a poll");
    await page.mouse.move(box.x + box.width * 0.5, box.y - 40);
  });

  await t.test("a drag zooms every chart, the zoom stays across polls and reloads, a reset undoes it", async () => {
    const before = (await chartState(page))[0].x;
    const box = await (await page.$('.chart[data-key="humidity_pct"] .u-over')).boundingBox();
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2, { steps: 8 });
    await page.mouse.up();
    const zoomed = (await chartState(page)).map((c) => c.x);
    const width = zoomed[0][1] - zoomed[0][0];
    assert.ok(width < (before[1] - before[0]) * 0.4 && width > (before[1] - before[0]) * 0.2, `zoomed to ${width} s`);
    for (const x of zoomed) assert.deepEqual(x, zoomed[0], "every chart zoomed alike");
    const url = await page.evaluate(() => location.href);
    assert.match(url, /from=\d+&to=\d+/, "the zoomed span in the URL");
    assert.equal(await page.$eval("#reset", (b) => b.hidden), false, "a reset button");
    const stats = await page.$eval('.chart[data-key="humidity_pct"] tbody td', (td) => td.textContent);
    await nextPoll(page);
    await nextPoll(page);
    assert.deepEqual((await chartState(page)).map((c) => c.x), zoomed, "the zoom survives polls");
    assert.match(await page.$eval("#span", (e) => e.textContent), /^zoomed: /);
    // Reloaded from the URL: the same span.
    const again = await open(browser, url);
    const restored = (await chartState(again))[0].x;
    assert.ok(Math.abs(restored[0] - zoomed[0][0]) < 1 && Math.abs(restored[1] - zoomed[0][1]) < 1,
      `the URL brings the zoom back (${restored} vs ${zoomed[0]})`);
    await again.close();
    // The button, then a double click.
    await page.click("#reset");
    const reset = (await chartState(page))[0].x;
    assert.ok(reset[1] - reset[0] > 86000, "reset to the range");
    assert.doesNotMatch(await page.evaluate(() => location.hash), /from=/);
    assert.ok(typeof stats === "string" && stats.length > 0);
    await page.mouse.move(box.x + box.width * 0.2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.4, box.y + box.height / 2, { steps: 8 });
    await page.mouse.up();
    assert.ok((await chartState(page))[0].x[1] - (await chartState(page))[0].x[0] < 40000, "zoomed again");
    await page.mouse.click(box.x + box.width * 0.5, box.y + box.height / 2, { clickCount: 2 });
    await until("the double click's reset", async () => {
      const x = (await chartState(page))[0].x;
      return x[1] - x[0] > 86000;
    });
  });

  await t.test("a room hidden in the legend stays hidden across polls and a reload", async () => {
    await page.click('.sensor-toggle[data-sensor="bedroom"]');
    const hidden = () => page.evaluate(`(() => { const u = ${uplot("gas_ohm")};
      return [u.series[9].show, document.querySelector('.sensor-toggle[data-sensor="bedroom"]').getAttribute("aria-pressed"),
              document.querySelector('.chart[data-key="gas_ohm"] tr[data-sensor="bedroom"]').hidden]; })()`);
    assert.deepEqual(await hidden(), [false, "false", true]);
    await nextPoll(page);
    assert.deepEqual(await hidden(), [false, "false", true], "still hidden after a poll");
    await page.reload({ waitUntil: "load" });
    await page.waitForSelector(".chart[data-points]");
    assert.deepEqual(await hidden(), [false, "false", true], "still hidden after a reload");
    await page.click('.sensor-toggle[data-sensor="bedroom"]');
    assert.deepEqual(await hidden(), [true, "true", false], "shown again");
    // Every room hidden: the charts say so, not that there is no data.
    const says = () => page.$$eval(".chart .nodata", (ns) => ns.map((n) => !n.hidden && n.textContent));
    for (const r of ROOMS) await page.click(`.sensor-toggle[data-sensor="${r}"]`);
    assert.deepEqual(await says(), Array(5).fill("every sensor hidden"));
    assert.match(await page.$eval(".chart .summary", (e) => e.textContent), /: every sensor hidden\.$/);
    for (const r of ROOMS) await page.click(`.sensor-toggle[data-sensor="${r}"]`);
    assert.deepEqual(await says(), Array(5).fill(false));
  });

  await t.test("the keyboard: Tab to a range, a poll, Enter chooses it; the focus is visible", async () => {
    await page.goto(service.base + "/#range=6h", { waitUntil: "load" });
    await page.waitForSelector(".chart[data-points]");
    const order = [];
    for (let i = 0; i < 12; ++i) {
      await page.keyboard.press("Tab");
      const here = await page.evaluate(() => document.activeElement.dataset.range || document.activeElement.dataset.sensor
        || document.activeElement.id || document.activeElement.tagName);
      order.push(here);
      if (here === "24h") break;
    }
    assert.equal(order.at(-1), "24h", "Tab reaches 24h: " + order);
    const outline = await page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 2;
    });
    assert.ok(outline, "the focused button is outlined");
    await nextPoll(page);
    await nextPoll(page);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.range), "24h", "focus kept across polls");
    await page.keyboard.press("Enter");
    await until("24h chosen", () => page.$eval('#ranges button[data-range="24h"]', (b) => b.getAttribute("aria-pressed") === "true"));
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.sensor), "kitchen", "then the legend");
    await page.keyboard.press("Enter");
    assert.equal(await page.$eval('.sensor-toggle[data-sensor="kitchen"]', (b) => b.getAttribute("aria-pressed")), "false");
    await nextPoll(page);
    await page.keyboard.press("Space");
    assert.equal(await page.$eval('.sensor-toggle[data-sensor="kitchen"]', (b) => b.getAttribute("aria-pressed")), "true",
      "toggled back by keyboard after a poll");
  });

  await t.test("the keyboard zooms and pans every chart from a focused one, kept across a poll", async () => {
    const spans = async () => (await chartState(page)).map((c) => c.x);
    const zoom = () => page.evaluate(() => [location.hash, document.querySelector("#reset").hidden,
      document.querySelector("#zoomed").textContent]);
    const now = () => page.evaluate(() => Date.now() / 1000);
    // On the legend's button the chart keys are not taken.
    await page.keyboard.press("+");
    assert.doesNotMatch((await zoom())[0], /from=/, "+ on a button zooms nothing");
    for (let i = 0; i < 8 && !(await page.evaluate(() => document.activeElement.matches(".plot"))); ++i) {
      await page.keyboard.press("Tab");
    }
    const focus = () => page.evaluate(() => {
      const e = document.activeElement, s = getComputedStyle(e);
      return [e.closest(".chart")?.dataset.key, e.getAttribute("aria-label"),
        document.getElementById(e.getAttribute("aria-describedby"))?.textContent,
        s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 2];
    });
    const [key, label, keys, outlined] = await focus();
    assert.equal(key, "temperature_c", "Tab reaches the first chart after the controls");
    assert.match(label, /^Temperature.*zoom/);
    assert.match(keys, /Plus.*minus.*arrows.*Escape or 0 resets/, "its description tells the keys");
    assert.ok(outlined, "the focused chart is outlined");
    // Each step: every chart on the same span, that span in the URL.
    const step = async (press, what) => {
      for (const k of [press].flat()) await page.keyboard.press(k);
      const x = await spans();
      // Unzoomed, each chart ends at the now of its own poll.
      for (const s of x) assert.ok(Math.abs(s[0] - x[0][0]) < 1 && Math.abs(s[1] - x[0][1]) < 1, what + ": every chart alike");
      const [hash, resetHidden, said] = await zoom();
      const m = /from=(\d+)&to=(\d+)/.exec(hash);
      if (m) assert.ok(Math.abs(m[1] - x[0][0]) <= 1 && Math.abs(m[2] - x[0][1]) <= 1, `${what}: ${hash} is ${x[0]}`);
      assert.equal(resetHidden, !m, what + ": the reset button shown while zoomed");
      assert.equal(said === "", !m, what + ": the zoom announced: " + said);
      return { from: x[0][0], to: x[0][1], width: x[0][1] - x[0][0], zoomed: !!m, said };
    };
    const full = await step([], "unzoomed");
    const half = await step("+", "+");
    assert.ok(half.zoomed && Math.abs(half.width - full.width / 2) < 2, `+ halves the span (${half.width} s)`);
    assert.ok(Math.abs(half.from + half.to - full.from - full.to) < 4, "around its middle");
    assert.match(half.said, /^zoomed: .+ to .+ \(12 h\)$/);
    await nextPoll(page);
    assert.deepEqual((await spans())[0], [half.from, half.to], "the zoom stays across a poll");
    assert.equal((await focus())[0], "temperature_c", "and so does the focus");
    await page.evaluate(() => addEventListener("keydown", (e) => { window.claimed = e.defaultPrevented; }));
    const left = await step("ArrowLeft", "ArrowLeft");
    assert.ok(Math.abs(left.from - (half.from - half.width / 4)) < 1 && Math.abs(left.width - half.width) < 1,
      "ArrowLeft moves a quarter back");
    assert.equal(await page.evaluate(() => window.claimed), true, "the arrow does not scroll the page");
    // Past now it never goes: the arrows stop there, and so does a zoom out.
    const end = await step(["+", ...Array(10).fill("ArrowRight")], "+ and ArrowRight × 10");
    assert.ok(Math.abs(end.width - half.width / 2) < 1 && end.to <= await now() && end.to > await now() - 3,
      `the arrows stop at now (${end.to - await now()} s)`);
    const out = await step("-", "-");
    assert.ok(Math.abs(out.width - end.width * 2) < 1 && Math.abs(out.to - end.to) < 1, "- doubles the span up to now");
    const back = await step("-", "- again");
    assert.ok(!back.zoomed && Math.abs(back.width - full.width) < 5, "- at the whole range is the unzoomed view");
    for (const k of ["Escape", "0"]) {
      assert.ok((await step("+", "+")).zoomed);
      assert.ok(!(await step(k, k)).zoomed, k + " resets");
    }
    assert.equal((await focus())[0], "temperature_c", "the focus stays on the chart");
    // Back to the reset button, Enter: the zoom undone, the focus not dropped
    // with the button but on the range now shown.
    assert.ok((await step("+", "+")).zoomed);
    await page.keyboard.down("Shift");
    for (let i = 0; i < 4 && (await page.evaluate(() => document.activeElement.id)) !== "reset"; ++i) await page.keyboard.press("Tab");
    await page.keyboard.up("Shift");
    assert.equal(await page.evaluate(() => document.activeElement.id), "reset", "Shift+Tab reaches the reset button");
    await page.keyboard.press("Enter");
    assert.ok(!(await step([], "the reset button")).zoomed);
    assert.ok(await page.evaluate(() => document.activeElement.matches('#ranges button[aria-pressed="true"]')),
      "the focus on the range shown");
  });

  await t.test("every width from 320 to 2560 px and a tablet turned: no sideways scroll, charts fill their columns, "
    + "cards hold their longest values", async () => {
    const views = [{ width: 768, height: 1024, isMobile: true, hasTouch: true, deviceScaleFactor: 2 },
      { width: 1024, height: 768, isMobile: true, hasTouch: true, isLandscape: true, deviceScaleFactor: 2 },
      { width: 320, height: 640, deviceScaleFactor: 3 }, { width: 390, height: 844, isMobile: true, hasTouch: true,
        deviceScaleFactor: 3 }, { width: 600, height: 900 }, { width: 1440, height: 900 }, { width: 2560, height: 1440 }];
    for (const view of views) {
      await page.setViewport(view);
      await sleep(300);
      const layout = await page.evaluate(() => {
        const plots = [...document.querySelectorAll(".chart .plot")];
        return {
          scroll: document.documentElement.scrollWidth - document.documentElement.clientWidth,
          fits: plots.map((p) => [Math.round(p.clientWidth), p.__uplot.width]),
          rects: plots.map((p) => p.parentElement.getBoundingClientRect().toJSON()),
        };
      });
      const where = `${view.width}×${view.height}`;
      assert.ok(layout.scroll <= 0, `${where}: no sideways scroll (${layout.scroll} px)`);
      checkAxes(await chartState(page), where);
      for (const [column, chart] of layout.fits) {
        assert.ok(Math.abs(column - chart) <= 1, `${where}: a chart ${chart} px wide in a ${column} px column`);
      }
      layout.rects.forEach((a, i) => layout.rects.slice(i + 1).forEach((b) => {
        const apart = a.right <= b.left + 0.5 || b.right <= a.left + 0.5 || a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5;
        assert.ok(apart, `${where}: charts overlap`);
      }));
      // The longest each quantity can read, set into every card, in the same
      // task as the measurement (a poll would put the real values back).
      const outside = await page.evaluate(() => {
        const longest = { temperature_c: "-40.00", humidity_pct: "100.0", pressure_hpa: "1100.0",
          gas_ohm: "13197970", dew_point_c: "-40.0", air_quality_index: "500" };
        const bad = [];
        for (const card of document.querySelectorAll(".value")) {
          card.querySelector(".number").textContent = longest[card.dataset.key];
          const c = card.getBoundingClientRect(), pad = parseFloat(getComputedStyle(card).paddingRight);
          for (const part of card.querySelectorAll(".number, .unit")) {
            const r = part.getBoundingClientRect();
            if (r.right > c.right - pad + 0.5 || r.left < c.left) bad.push(card.dataset.key + " " + part.className);
          }
        }
        return bad;
      });
      assert.deepEqual(outside, [], `${where}: values and units inside their cards`);
      // The figures under the charts, at their longest too, never cut short.
      const cut = await page.evaluate(() => {
        const longest = { temperature_c: "-40.00", humidity_pct: "100.0", pressure_hpa: "1100.0", gas_ohm: "13197970",
          air_quality_index: "500" };
        const bad = [];
        for (const chart of document.querySelectorAll(".chart")) {
          for (const cell of chart.querySelectorAll(".stats td, .stats th")) {
            if (cell.matches("td")) cell.textContent = longest[chart.dataset.key];
            if (cell.scrollWidth > cell.clientWidth + 0.5) bad.push(chart.dataset.key + " " + cell.textContent);
          }
        }
        return bad;
      });
      assert.deepEqual(cut, [], `${where}: every figure under the charts whole`);
      // The tooltip near either edge: all of it on the screen, nothing cut.
      const over = await page.$('.chart[data-key="temperature_c"] .u-over');
      await over.evaluate((e) => e.scrollIntoView({ block: "center" }));
      for (const at of [0.05, 0.95]) {
        const box = await over.boundingBox();
        await page.mouse.move(box.x + box.width * at, box.y + 20);
        await page.mouse.move(box.x + box.width * at + 2, box.y + 22, { steps: 2 });
        await until("the tooltip", () => page.$eval('.chart[data-key="temperature_c"] .tip', (e) => !e.hidden));
        assert.equal(await clippedIn(page, '.chart[data-key="temperature_c"] .tip'), "", `${where}: the tooltip at ${at} whole`);
      }
      await page.mouse.move(0, 0);
    }
    await page.setViewport({ width: 1200, height: 1000 });
  });

  await t.test("axe-core finds nothing serious or critical: a desktop light, dark, with less motion and in forced "
    + "colours, a phone, zoomed", async () => {
    const forced = [{ name: "forced-colors", value: "active" }];
    for (const [features, view, zoomed] of [[[], { width: 1200, height: 1000 }],
      [[{ name: "prefers-color-scheme", value: "dark" }, { name: "prefers-reduced-motion", value: "reduce" }],
        { width: 1200, height: 1000 }], [forced, { width: 1200, height: 1000 }, true],
      [[], { width: 390, height: 844, isMobile: true }, true]]) {
      await emulateMedia(page, features);
      await page.setViewport(view);
      if (zoomed) {
        // The charts may be built anew after a resize (a slower service's
        // poll lands then): the focus goes to the chart once it is there.
        const plot = '.chart[data-key="temperature_c"] .plot';
        await page.waitForSelector(plot, { timeout: 10000 });
        await page.$eval(plot, (e) => e.focus());
        await page.keyboard.press("+");
      }
      await sleep(300);
      const where = `${view.width} px, ${JSON.stringify(features)}${zoomed ? ", zoomed" : ""}`;
      await page.evaluate(axeSource);
      const found = await page.evaluate(async () => (await axe.run(document)).violations
        .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length })));
      const bad = found.filter((v) => v.impact === "serious" || v.impact === "critical");
      assert.deepEqual(bad, [], `${where}: ${JSON.stringify(found)}`);
      const regions = found.filter((v) => v.id === "region");
      assert.deepEqual(regions, [], "everything inside a landmark");
      // What the colours alone told: the range chosen and each room's
      // colour in the legend, kept where the system forces its own.
      const looks = await page.evaluate(() => {
        const look = (e) => {
          const s = getComputedStyle(e);
          return [s.borderTopWidth, s.borderTopStyle, s.borderTopColor, s.backgroundColor, s.color, s.fontWeight,
            s.outlineStyle].join(" ");
        };
        const buttons = [...document.querySelectorAll("#ranges button")];
        return { pressed: look(buttons.find((b) => b.getAttribute("aria-pressed") === "true")),
          others: buttons.filter((b) => b.getAttribute("aria-pressed") !== "true").map(look),
          swatches: [...document.querySelectorAll(".sensor-toggle .swatch")].map((e) => getComputedStyle(e).backgroundColor) };
      });
      for (const other of looks.others) assert.notEqual(looks.pressed, other, where + ": the range chosen stands out");
      assert.equal(new Set(looks.swatches).size, looks.swatches.length, `${where}: each room's colour (${looks.swatches})`);
      if (zoomed) await page.keyboard.press("Escape");
    }
    await emulateMedia(page, []);
    const head = await page.evaluate(() => [document.querySelector('meta[name="description"]')?.content,
      document.querySelector('link[rel="icon"]')?.href.slice(0, 19), document.querySelector("#status").getAttribute("aria-live")]);
    assert.ok(head[0] && head[0].length > 40, "a meta description");
    assert.equal(head[1], "data:image/svg+xml,", "an inline favicon");
    assert.equal(head[2], "polite", "the status is announced");
    await page.setViewport({ width: 1200, height: 1000 });
  });

  await t.test("numbers read alike in any locale and time zone and at the sensor's extremes: axes, cards, "
    + "figures and tooltips", async () => {
    // Each case: the browser's locale and zone, and what the rooms send instead.
    const cases = [
      { locale: "de-DE", zone: "Asia/Kolkata", what: "a freezer, saturated, huge resistances, a mountain top",
        change: (k, v) => k === "temperature_c" || k === "dew_point_c" ? v - 45 : k === "humidity_pct" ? Math.min(100, v * 2)
          : k === "gas_ohm" ? v * 250 : k === "pressure_hpa" ? v / 3 : v },
      { locale: "fr-FR", zone: "America/New_York", what: "freezing point, bone dry, tiny resistances",
        change: (k, v) => k === "temperature_c" ? (v - 20.5) / 200 : k === "humidity_pct" ? Math.max(0, v - 50)
          : k === "gas_ohm" ? v / 100 : v },
      { locale: "en-US", zone: "Australia/Lord_Howe", what: "a sauna at a 12-hour clock",
        change: (k, v) => k === "temperature_c" ? v + 60 : k === "humidity_pct" ? 100 : v },
    ];
    const number = /^-?\d+(\.\d+)?$/;
    for (const { locale, zone, what, change } of cases) {
      const where = `${locale} ${zone}, ${what}`;
      const p = await browser.newPage();
      await localise(p, locale, zone);
      await alterReadings(p, change);
      await p.setViewport({ width: 1200, height: 1000 });
      await p.goto(service.base + "/#range=6h", { waitUntil: "load" });
      await p.waitForSelector(".chart[data-points]");
      await nextPoll(p);
      const charts = await chartState(p);
      for (const c of charts) assert.ok(!c.empty, `${where} ${c.key}: drawn`);
      checkAxes(charts, where);
      const shown = await p.evaluate(() => [...document.querySelectorAll(".value .number, .stats td")].map((e) => e.textContent));
      for (const v of shown) {
        assert.match(v, number, `${where}: "${v}" written as the page writes numbers`);
        assert.ok(!/^-0(\.0*)?$/.test(v), `${where}: no negative zero ("${v}")`);
      }
      // Zoomed to two minutes: labels with seconds, at a 12-hour clock the longest.
      const now = await p.evaluate(() => Math.round(Date.now() / 1000));
      await p.evaluate((h) => { location.hash = h; }, `range=6h&from=${now - 300}&to=${now - 180}`);
      await until("the zoom", async () => (await chartState(p))[0].x[0] === now - 300);
      checkAxes(await chartState(p), where + ", two minutes");
      await p.evaluate(() => { location.hash = "range=6h"; });
      await until("the range", async () => (await chartState(p))[0].x[1] - (await chartState(p))[0].x[0] > 21000);
      const over = await p.$('.chart[data-key="humidity_pct"] .u-over');
      const box = await over.boundingBox();
      await p.mouse.move(box.x + box.width * 0.7, box.y + 60);
      await p.mouse.move(box.x + box.width * 0.7 + 3, box.y + 62, { steps: 3 });
      const tip = await until("the tooltip", () => p.$eval('.chart[data-key="humidity_pct"] .tip', (e) => !e.hidden && e.innerText));
      for (const line of tip.split("\n").slice(1)) {
        assert.match(line.trim(), /^.+: -?\d+\.\d %( \(-?\d+\.\d to -?\d+\.\d\))?$/, `${where}: tooltip line "${line}"`);
      }
      await p.close();
    }
  });

  await t.test("where the clocks change in the span shown, the time axis stays on whole local hours", async () => {
    // The day moved to end hours after a change: back an hour in Berlin, on an hour in New York.
    for (const [zone, end, range] of [["Europe/Berlin", "2026-10-25T07:00:00Z", "24h"],
      ["America/New_York", "2027-03-14T09:00:00Z", "6h"], ["Europe/Berlin", "2026-10-25T03:00:00Z", "6h"]]) {
      const p = await browser.newPage();
      await localise(p, "en-GB", zone);
      await alterReadings(p, (k, v) => v, Date.parse(end) / 1000 - Date.now() / 1000);
      await p.setViewport({ width: 1200, height: 1000 });
      await p.goto(service.base + "/#range=" + range, { waitUntil: "load" });
      await p.waitForSelector(".chart[data-points]");
      const charts = await chartState(p);
      checkAxes(charts, `${zone} to ${end}`);
      const c = charts[0];
      const hours = c.times.map((t) => new Intl.DateTimeFormat("en-GB", { timeZone: zone, hour: "2-digit", minute: "2-digit",
        hourCycle: "h23" }).format(t * 1000));
      // Ticks at whole hours, every so many hours of the local clock.
      const local = hours.map((h) => Number(h.slice(0, 2)));
      const step = Math.min(...local.slice(1).map((h, i) => (h - local[i] + 24) % 24));
      assert.ok(hours.length >= 2 && step >= 1, `${zone}: ticks hours apart (${hours})`);
      for (const h of hours) {
        assert.ok(h.endsWith(":00") && Number(h.slice(0, 2)) % step === 0, `${zone} ${end}: a tick at ${h} (${hours})`);
      }
      c.timeLabels.forEach((l, i) => {
        if (l) assert.equal(l.split("\n")[0], hours[i], `${zone}: the label of the tick at ${hours[i]}`);
      });
      await p.close();
    }
  });

  await t.test("hours of polls leave the page no bigger: no node, listener or heap left behind", async () => {
    // The page's timers forty times faster, its clock as it is: 600 polls,
    // well over an hour of them at the service's usual ten seconds, in seconds.
    const p = await browser.newPage();
    await p.evaluateOnNewDocument(() => {
      const later = window.setTimeout;
      window.setTimeout = (f, ms, ...rest) => later(f, (ms || 0) / 40, ...rest);
    });
    let polls = 0;
    p.on("request", (r) => { if (r.url().endsWith("/api/v1/latest")) ++polls; });
    await p.setViewport({ width: 1200, height: 1000 });
    await p.goto(service.base + "/#range=6h", { waitUntil: "load" });
    const cdp = await p.createCDPSession();
    await cdp.send("Performance.enable");
    // The size after a collection, the least of three.
    const size = async () => {
      let least = null;
      for (let i = 0; i < 3; ++i) {
        await cdp.send("HeapProfiler.collectGarbage");
        const m = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((x) => [x.name, x.value]));
        if (!least || m.JSHeapUsedSize < least.heap) least = { heap: m.JSHeapUsedSize, nodes: m.Nodes, listeners: m.JSEventListeners };
      }
      return least;
    };
    // Measured once the script's code is warm and the tail of samples
    // polled between two fetches of the history has reached its length.
    await until("300 polls", () => polls >= 300, 60000);
    const before = await size();
    const start = polls;
    await until("600 polls more", () => polls >= start + 600, 120000);
    const after = await size();
    assert.ok(after.nodes <= before.nodes, `nodes ${before.nodes} → ${after.nodes}`);
    assert.ok(after.listeners <= before.listeners, `listeners ${before.listeners} → ${after.listeners}`);
    // A sample's worth (a kilobyte) a poll kept would be 600 kB.
    assert.ok(after.heap <= before.heap + 320 * 1024, `heap ${before.heap} → ${after.heap} bytes`);
    checkAxes(await chartState(p), "after an hour of polls");
    await p.close();
  });

  await t.test("no console error, no failed request (no /favicon.ico 404)", () => {
    assert.deepEqual(page.problems, []);
  });
});

// The scene at its own pace, so that each line's newest sample continues
// the day before it.
if (SCREENSHOTS) {
  test("the README's screenshots", async (t) => {
    const { service, browser } = await day(t, 1);
    for (const [file, view] of [["serve-page.png", { width: 1200, height: 1100 }],
      ["serve-page-phone.png", { width: 390, height: 1600, deviceScaleFactor: 1 }]]) {
      const shot = await open(browser, service.base + "/#range=24h", view);
      await nextPoll(shot);
      // Each room's newest sample, the live one, goes on where its day ended
      // (a history of its own made a step of 3.5 hPa there).
      const steps = await shot.evaluate((rooms) => {
        const u = document.querySelector('.chart[data-key="pressure_hpa"] .plot').__uplot;
        return u.series.flatMap((s, i) => rooms.includes(s.label) ? [u.data[i]] : []).map((ys) => {
          const seen = ys.filter((y) => y !== null && y !== undefined);
          return Math.abs(seen.at(-1) - seen.at(-2));
        });
      }, ROOMS);
      assert.equal(steps.length, ROOMS.length);
      for (const step of steps) assert.ok(step < 0.3, `the live pressure goes on from the day (a step of ${step} hPa)`);
      await shot.screenshot({ path: path.join(SCREENSHOTS, file) });
      assert.ok(fs.statSync(path.join(SCREENSHOTS, file)).size > 10000);
      assert.deepEqual(shot.problems, []);
      await shot.close();
    }
  });
}

test("an outage: every card says so and ages, the page comes back by itself", async (t) => {
  const service = await new Service(["--sensor", "office=sim", "--sensor", "hall=sim", "--interval", "0.5"]).start();
  const browser = await launch();
  t.after(async () => {
    await browser.close();
    await service.stop();
  });
  const page = await open(browser, service.base + "/");
  const states = () => page.$$eval("section.sensor", (ss) => ss.map((s) => ({
    cls: s.className, state: s.querySelector(".state").textContent,
    opacity: Number(getComputedStyle(s.querySelector(".values")).opacity) })));
  await until("both up", async () => (await states()).every((s) => s.state.startsWith("up")));
  // The charts take in each sample as it is polled, between fetches of the history.
  const points = () => page.$$eval(".chart", (cs) => cs.map((c) => Number(c.dataset.points)));
  const before = await points();
  await nextPoll(page);
  await nextPoll(page);
  const after = await points();
  assert.ok(after.every((n, i) => n > before[i]), `the charts grow with the samples: ${before} → ${after}`);
  assert.ok((await states()).every((s) => s.cls === "sensor" && s.opacity === 1));

  page.expectOutage = true;
  await service.stop();
  const down = await until("the outage on every card", async () => {
    const s = await states();
    return s.every((x) => x.cls.includes("offline") && /^service unreachable · last seen \d+ s ago$/.test(x.state)) && s;
  });
  for (const s of down) assert.ok(s.opacity < 1, "values dimmed: " + s.opacity);
  // Dimmed, and still readable: the contrast kept.
  assert.deepEqual(await axeFinds(page, "the service unreachable"), []);
  assert.equal(await page.$eval("#status", (e) => e.textContent), "service unreachable");
  await sleep(3500);  // a poll a second: the text at most one behind
  const later = await states();
  const age = (s) => Number(/last seen (\d+) s/.exec(s.state)[1]);
  assert.ok(age(later[0]) >= age(down[0]) + 2, `the age grows (${down[0].state} → ${later[0].state})`);

  await service.start(service.port);  // the same address
  await until("recovery", async () => (await states()).every((s) => s.cls === "sensor" && s.state.startsWith("up")));
  assert.equal(await page.$eval("#status", (e) => e.textContent), "live again");
  assert.ok((await states()).every((s) => s.opacity === 1), "no longer dimmed");

  // Back with a sensor more, then with one fewer (the service restarted on
  // another list): cards, legend and charts follow; the keyboard keeps its
  // place on the legend and every room its colour.
  const rooms = () => page.evaluate(() => ({
    cards: [...document.querySelectorAll("section.sensor")].map((s) => s.dataset.sensor).join(),
    legend: [...document.querySelectorAll(".sensor-toggle")].map((b) => b.dataset.sensor).join(),
    rows: [...document.querySelectorAll('.chart[data-key="humidity_pct"] tbody tr')].map((r) => r.dataset.sensor).join(),
    colour: Object.fromEntries([...document.querySelectorAll(".sensor-toggle")].map((b) =>
      [b.dataset.sensor, getComputedStyle(b.querySelector(".swatch")).backgroundColor])),
    focus: document.activeElement.dataset.sensor || document.activeElement.tagName,
  }));
  await page.focus('.sensor-toggle[data-sensor="hall"]');
  const colours = (await rooms()).colour;
  for (const [list, expected] of [[["office", "hall", "attic"], "office,hall,attic"], [["hall", "attic"], "hall,attic"]]) {
    await service.stop();
    service.args = [...list.flatMap((n) => ["--sensor", n + "=sim"]), "--interval", "0.5"];
    await service.start(service.port);
    const now = await until(expected, async () => {
      const r = await rooms();
      return r.cards === expected && r.legend === expected && r.rows === expected && r;
    });
    assert.equal(now.focus, "hall", expected + ": the focus stays on hall's button");
    for (const n of ["office", "hall"]) {
      if (now.colour[n]) assert.equal(now.colour[n], colours[n], `${expected}: ${n} keeps its colour`);
    }
    assert.equal(new Set(Object.values(now.colour)).size, list.length, expected + ": a colour each");
  }
  page.expectOutage = false;

  // A browser whose clock is two minutes ahead sees every sample as two
  // minutes old: stale, while the service still answers.
  const ahead = await browser.newPage();
  await ahead.evaluateOnNewDocument(() => {
    const now = Date.now.bind(Date);
    Date.now = () => now() + 120000;
  });
  await ahead.goto(service.base + "/", { waitUntil: "load" });
  const stale = await until("stale marks", () => ahead.$$eval("section.sensor", (ss) => ss.every((s) =>
    s.classList.contains("stale") && /^stale · last seen 2 min ago/.test(s.querySelector(".state").textContent)) &&
    getComputedStyle(ss[0].querySelector(".values")).opacity));
  assert.ok(Number(stale) < 1, "stale values dimmed");
  assert.deepEqual(await axeFinds(ahead, "stale"), []);
});

test("sixteen sensors from a fresh start: honest axes from the first second, a colour each, a whole tooltip, "
  + "a long name wrapped, nothing for axe-core", async (t) => {
  const dir = tempDir();
  // The last with the longest name a sensor may have, one word without a
  // place to break.
  const names = [...Array.from({ length: 15 }, (_, i) => "room " + (i + 1)),
    "north_facing_window_sill_of_the_guest_bedroom_over_the_garage_n2"];
  const service = await new Service([...names.flatMap((n) => ["--sensor", n + "=sim"]), "--interval", "1",
    "--history", path.join(dir, "{sensor}.history"), "--state", path.join(dir, "{sensor}.state")]).start();
  const browser = await launch();
  t.after(async () => {
    await browser.close();
    await service.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const page = await browser.newPage();
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push(e.message));
  await page.setViewport({ width: 1200, height: 1000 });
  await page.goto(service.base + "/#range=1h", { waitUntil: "load" });
  await page.waitForSelector(".chart[data-points]");

  // Seconds of history: a minute shown at least, each time label once.
  const first = await chartState(page);
  checkAxes(first, "a fresh start");
  for (const c of first) assert.ok(c.x[1] - c.x[0] >= 59, `a fresh start ${c.key}: a minute shown (${c.x[1] - c.x[0]} s)`);
  assert.match(await page.$eval("#holds", (e) => e.textContent), /^history holds \d+ s, since /);

  const swatches = await page.$$eval(".sensor-toggle .swatch", (ss) => ss.map((e) => getComputedStyle(e).backgroundColor));
  assert.equal(swatches.length, 16);
  assert.equal(new Set(swatches).size, 16, "a colour for each of 16 rooms: " + swatches);
  const over = await page.$('.chart[data-key="humidity_pct"] .u-over');
  await over.evaluate((e) => e.scrollIntoView({ block: "center" }));
  const box = await over.boundingBox();
  await page.mouse.move(box.x + box.width * 0.6, box.y + 30);
  await page.mouse.move(box.x + box.width * 0.6 + 2, box.y + 32, { steps: 2 });
  const tip = await until("the tooltip", () => page.$eval('.chart[data-key="humidity_pct"] .tip', (e) => !e.hidden && e.innerText));
  assert.equal(tip.split("\n").length, 17, "the time and 16 rooms: " + tip);
  assert.equal(await clippedIn(page, '.chart[data-key="humidity_pct"] .tip'), "", "all of the tooltip shown");
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => (await axe.run(document)).violations.map((v) => v.id + " " + v.impact));
  assert.deepEqual(found.filter((v) => / (serious|critical)$/.test(v)), [], "axe-core with 16 rooms");
  await page.mouse.move(0, 0);
  // On a phone, the long name wraps: nothing wider than the screen.
  await page.setViewport({ width: 320, height: 640, deviceScaleFactor: 2 });
  await sleep(300);
  const wide = await page.evaluate(() => [document.documentElement.scrollWidth - document.documentElement.clientWidth,
    ...[...document.querySelectorAll("body *")].filter((e) => !e.closest(".sr-only") &&
      e.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5).map((e) => e.tagName + "." + e.className)]);
  assert.deepEqual(wide, [0], "at 320 px no sideways scroll and nothing past the screen");

  assert.deepEqual(page.problems, []);
});

test("a sensor down from the start and one down since ten minutes: no data, honest axes", async (t) => {
  const dir = tempDir();
  const { history } = writeDay(dir, "kitchen", "attic@600");
  const services = [];
  const browser = await launch();
  t.after(async () => {
    await browser.close();
    for (const s of services) await s.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  // Only a sensor that never answered: every chart says "no data".
  const none = await new Service(["--sensor", "cellar=i2c:/dev/i2c-99", "--interval", "1",
    "--history", path.join(dir, "none-{sensor}.history")]).start();
  services.push(none);
  const page = await open(browser, none.base + "/#range=1h");
  for (const range of Object.keys(RANGES)) {
    await page.click(`#ranges button[data-range="${range}"]`);
    await nextPoll(page);
    const charts = await chartState(page);
    for (const c of charts) assert.ok(c.empty, `${range} ${c.key}: no data, not an empty 0–1 axis`);
    const visible = await page.$$eval(".chart .nodata", (ns) => ns.map((n) => getComputedStyle(n).display !== "none" &&
      n.textContent));
    assert.deepEqual(visible, Array(5).fill("no data"));
    assert.match(await page.$eval("section.sensor .state", (e) => e.textContent), /^down: /);
  }
  // A live sensor beside one down since ten minutes, its day in the file.
  const some = await new Service(["--sensor", "kitchen=sim", "--sensor", "attic=i2c:/dev/i2c-99", "--interval", "1",
    "--history", history]).start();
  services.push(some);
  const page2 = await open(browser, some.base + "/#range=1h");
  for (const range of Object.keys(RANGES)) {
    await page2.click(`#ranges button[data-range="${range}"]`);
    await nextPoll(page2);
    checkAxes(await chartState(page2), range + " with a sensor down");
  }
  await page2.click('#ranges button[data-range="1h"]');
  await nextPoll(page2);
  const attic = await page2.$eval('section.sensor[data-sensor="attic"]', (s) => [s.className,
    s.querySelector(".state").textContent, getComputedStyle(s.querySelector(".values")).opacity]);
  assert.equal(attic[0], "sensor down");
  assert.match(attic[1], /^down · last seen 1\d min ago: cannot open \/dev\/i2c-99/);
  assert.ok(Number(attic[2]) < 1);
  assert.deepEqual([...await axeFinds(page, "no data at all"), ...await axeFinds(page2, "a sensor down")], []);
  assert.deepEqual([...page.problems, ...page2.problems], []);
});
