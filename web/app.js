// The live page: every sensor's current values, large, grouped by sensor,
// and a chart per quantity over the range chosen (an hour to a week), each
// sensor in its own colour with its lowest and highest values shaded.
// Everything comes from the service itself: /api/v1/latest and
// /api/v1/history, downsampled by the service to about a point a pixel.
// A poll changes text and data in place, never the controls, so that focus,
// the cursor and a zoom stay where the user left them.
"use strict";

const RANGES = { "1h": 3600, "6h": 6 * 3600, "24h": 24 * 3600, "7d": 7 * 24 * 3600 };
// Sixteen colours, one a sensor, each kept while its sensor is there.
const COLOURS = ["#2563eb", "#e67e22", "#16a34a", "#9333ea", "#db2777", "#0891b2", "#ca8a04", "#0d9488", "#c026d3",
  "#4f46e5", "#b45309", "#65a30d", "#e11d48", "#0284c7", "#78716c", "#854d0e"];
const SHORTEST = 60;  // seconds: the narrowest span a chart shows
const STALE_INTERVALS = 3;  // a sensor is stale when its last sample is older
const HIDDEN_KEY = "bme680-hidden";

// The cards, in their order; the charts, each with the span its value axis
// shows at least, so that noise of a few hundredths never fills a chart.
const QUANTITIES = [
  { key: "temperature_c", label: "Temperature", unit: "°C", decimals: 2 },
  { key: "humidity_pct", label: "Humidity", unit: "%", decimals: 1 },
  { key: "pressure_hpa", label: "Pressure", unit: "hPa", decimals: 1 },
  { key: "gas_ohm", label: "Gas resistance", unit: "Ω", decimals: 0 },
  { key: "dew_point_c", label: "Dew point", unit: "°C", decimals: 1 },
  { key: "air_quality_index", label: "Air quality", unit: "index", decimals: 0 },
];
const CHARTS = [
  { key: "temperature_c", label: "Temperature and dew point (dashed), °C", unit: "°C", decimals: 2, span: 2,
    extra: "dew_point_c" },
  { key: "humidity_pct", label: "Humidity, %RH", unit: "%", decimals: 1, span: 10, within: [0, 100] },
  { key: "pressure_hpa", label: "Pressure, hPa", unit: "hPa", decimals: 1, span: 5 },
  { key: "gas_ohm", label: "Gas resistance, Ω (log scale)", unit: "Ω", decimals: 0, ratio: 2 },
  { key: "air_quality_index", label: "Air quality index", unit: "", decimals: 0, bands: true },
];
// The bands of docs/air-quality.md: 100 is this sensor's clean air.
const BANDS = [[0, 150, "clean", "rgba(22,163,74,.10)"], [150, 200, "moderate", "rgba(234,179,8,.14)"],
  [200, 300, "high", "rgba(234,88,12,.14)"], [300, 500, "very high", "rgba(220,38,38,.14)"]];

function band(index) {
  return BANDS.find(([, hi]) => index <= hi)?.[2] || "very high";
}

// What the air-quality card says under its number: the band, how far to
// trust it while the reference forms, and the CO2 estimate once there is one.
function airQualityNote(sample) {
  if (!sample || sample.air_quality_index === null || sample.air_quality_index === undefined) return "no gas reading";
  const status = { warming_up: "warming up", burn_in: "burn-in", learning: "learning", ready: "" }[
    sample.air_quality_status] || "";
  const co2 = sample.co2_equivalent_ppm;
  return band(sample.air_quality_index) + (status ? " · " + status : "") +
    (co2 === null || co2 === undefined ? "" : " · CO2 ~" + co2 + " ppm (estimate)");
}

const state = {
  ...fromUrl(), hidden: loadHidden(), history: null, fetched: 0, pollMs: 5000, intervalS: 5,
  order: [], latest: null, tail: {}, reachable: true, hovered: null, colours: {},
};
const charts = {};  // key -> { u, box, stats rows, ... }
let built = "";     // what the page was built for: the sensors and the theme

// The URL's hash: the range, and a zoomed span as from/to in Unix seconds.
function fromUrl() {
  const p = new URLSearchParams(location.hash.slice(1));
  const range = RANGES[p.get("range")] ? p.get("range") : "6h";
  const from = Number(p.get("from")), to = Number(p.get("to"));
  return { range, zoom: from > 0 && to > from ? widened([from, to]) : null };
}

function writeUrl() {
  const p = new URLSearchParams({ range: state.range });
  if (state.zoom) {
    p.set("from", state.zoom[0].toFixed(0));
    p.set("to", state.zoom[1].toFixed(0));
  }
  history.replaceState(null, "", "#" + p.toString());
}

function loadHidden() {
  try {
    return new Set(JSON.parse(localStorage.getItem(HIDDEN_KEY) || "[]"));
  } catch {
    return new Set();
  }
}

function saveHidden() {
  try {
    localStorage.setItem(HIDDEN_KEY, JSON.stringify([...state.hidden]));
  } catch {
    // private browsing without storage: remembered for this page only
  }
}

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const c of children) e.append(c);
  return e;
}

function $(id) {
  return document.getElementById(id);
}

function setText(e, text) {
  if (e.textContent !== text) e.textContent = text;
}

// Every number the page writes: a point before the decimals, no grouping,
// whatever the browser's language (the page's is English), never "-0.0".
function format(v, decimals) {
  if (v === null || v === undefined) return "–";
  const s = Number(v).toFixed(decimals);
  return /^-0(\.0*)?$/.test(s) ? s.slice(1) : s;
}

// As many decimals as a step of the axis has: 2.5 has one, 0.25 two.
function decimalsOf(step) {
  const [digits, exponent] = String(+step.toPrecision(6)).split("e");
  return Math.max(0, (digits.split(".")[1] || "").length - Number(exponent || 0));
}

// Each sensor its colour from when it is first seen; one that comes later
// takes the first colour free.
function assignColours(names) {
  const kept = {};
  for (const n of names) if (n in state.colours) kept[n] = state.colours[n];
  for (const n of names) {
    if (n in kept) continue;
    let i = 0;
    while (Object.values(kept).includes(i)) ++i;
    kept[n] = i;
  }
  state.colours = kept;
}

function colourOf(name) {
  return COLOURS[(state.colours[name] ?? 0) % COLOURS.length];
}

// "42 s", "2 min", "3 h 5 min", "2 d 4 h"
function duration(s) {
  s = Math.max(0, Math.round(s));
  if (s < 90) return s + " s";
  const m = Math.round(s / 60);
  if (m < 60) return m + " min";
  const h = Math.floor(m / 60);
  if (h < 48) return h + " h" + (m % 60 ? " " + (m % 60) + " min" : "");
  return Math.floor(h / 24) + " d" + (h % 24 ? " " + (h % 24) + " h" : "");
}

// Formatters made once: making one per call costs more than the charts.
const FORMATS = {
  when: new Intl.DateTimeFormat([], { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" }),
  date: new Intl.DateTimeFormat([], { month: "short", day: "numeric" }),
  minutes: new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit" }),
  seconds: new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit", second: "2-digit" }),
  full: new Intl.DateTimeFormat([], { year: "numeric", month: "short", day: "numeric", hour: "2-digit",
                                      minute: "2-digit", second: "2-digit" }),
};

function when(t) {
  return FORMATS.when.format(t * 1000);
}

// --- the cards -------------------------------------------------------------

function buildCards(latest) {
  const main = $("sensors");
  main.replaceChildren();
  for (const s of latest.sensors) {
    const values = el("div", { class: "values" });
    for (const q of QUANTITIES) {
      const card = el("div", { class: "value", "data-key": q.key, "data-sensor": s.sensor },
        el("div", { class: "label" }, q.label),
        el("div", { class: "reading" }, el("span", { class: "number" }, "–"), el("span", { class: "unit" }, q.unit)));
      if (q.key === "air_quality_index") card.append(el("div", { class: "note" }, ""));
      values.append(card);
    }
    const id = "sensor-" + state.order.indexOf(s.sensor);
    main.append(el("section", { class: "sensor", "data-sensor": s.sensor, "aria-labelledby": id },
      el("h2", { id }, el("span", { class: "swatch", style: "background:" + colourOf(s.sensor) }), s.sensor,
        el("span", { class: "state" }, "")), values));
  }
}

// How long ago the sensor was last heard of: its latest sample, else (a
// sensor down since the service started) the start of its history's last
// bucket, which never makes it younger than it is.
function ageOf(s) {
  let t = s.sample ? Date.parse(s.sample.time) / 1000 : null;
  const times = state.history?.sensors[s.sensor]?.time;
  if (t === null && times?.length) t = times[times.length - 1];
  return t === null ? null : Date.now() / 1000 - t;
}

function sensorState(s) {
  const errors = s.errors ? " · " + s.errors + (s.errors === 1 ? " error" : " errors") : "";
  const age = ageOf(s);
  const seen = age === null ? " · no sample yet" : " · last seen " + duration(age) + " ago";
  if (!state.reachable) return "service unreachable" + seen;
  if (!s.up) return "down" + (age === null ? "" : seen) + (s.error ? ": " + s.error : "") + errors;
  if (age !== null && age > STALE_INTERVALS * state.intervalS) return "stale" + seen + errors;
  return "up" + (s.sample ? " · " + FORMATS.seconds.format(Date.parse(s.sample.time)) : "") + errors;
}

// The cards' text and marks, in place; also on a failed poll, from what
// the last good one said.
function updateCards() {
  const latest = state.latest;
  if (!latest) return;
  for (const s of latest.sensors) {
    const section = document.querySelector(`section.sensor[data-sensor="${CSS.escape(s.sensor)}"]`);
    if (!section) continue;
    const age = ageOf(s);
    section.classList.toggle("down", !s.up);
    section.classList.toggle("offline", !state.reachable);
    section.classList.toggle("stale", state.reachable && s.up && age !== null &&
      age > STALE_INTERVALS * state.intervalS);
    setText(section.querySelector(".state"), sensorState(s));
    for (const q of QUANTITIES) {
      const card = section.querySelector(`.value[data-key="${q.key}"]`);
      setText(card.querySelector(".number"), format(s.sample ? s.sample[q.key] : null, q.decimals));
      if (q.key === "air_quality_index") setText(card.querySelector(".note"), airQualityNote(s.sample));
    }
  }
}

// --- the controls ----------------------------------------------------------

// The legend's buttons of sensors still there stay where they are, so
// that one keeps the focus while others come and go.
function buildLegend(names) {
  const legend = $("legend");
  const have = new Map([...legend.children].map((b) => [b.dataset.sensor, b]));
  for (const [n, b] of have) if (!names.includes(n)) b.remove();
  names.forEach((name, i) => {
    let b = have.get(name);
    if (!b) {
      b = el("button", { type: "button", class: "sensor-toggle", "data-sensor": name,
                         "aria-pressed": String(!state.hidden.has(name)) },
        el("span", { class: "swatch", style: "background:" + colourOf(name) }), name);
      b.addEventListener("click", () => {
        if (state.hidden.has(name)) state.hidden.delete(name); else state.hidden.add(name);
        b.setAttribute("aria-pressed", String(!state.hidden.has(name)));
        saveHidden();
        applyHidden();
        updateStats();
      });
    }
    if (legend.children[i] !== b) legend.insertBefore(b, legend.children[i] || null);
  });
}

function updateControls() {
  for (const b of document.querySelectorAll("#ranges button")) {
    b.setAttribute("aria-pressed", String(b.dataset.range === state.range));
  }
  $("csv").setAttribute("href", "api/v1/history.csv?seconds=" + RANGES[state.range]);
  $("reset").hidden = !state.zoom;
}

function setRange(range) {
  if (!RANGES[range]) return;
  const changed = range !== state.range;
  state.range = range;
  state.zoom = null;
  writeUrl();
  updateControls();
  if (changed) {
    state.history = null;
    poll();
  } else {
    applyScales();
  }
}

// --- the charts' data ------------------------------------------------------

// The value range a chart shows: the data's, widened to at least `span`
// (or, on a log axis, a factor of `ratio`) around its middle.
function fitted(chart, lo, hi) {
  if (lo === null || hi === null || !isFinite(lo) || !isFinite(hi)) return chart.ratio ? [1e3, 1e6] : [0, 1];
  if (chart.bands) return [0, Math.min(500, Math.max(200, Math.ceil((hi + 20) / 50) * 50))];
  if (chart.ratio) {
    const mid = Math.sqrt(lo * hi), half = Math.sqrt(Math.max(hi / lo, chart.ratio));
    return [mid / half / 1.05, mid * half * 1.05];
  }
  const mid = (lo + hi) / 2, half = Math.max(hi - lo, chart.span) / 2 * 1.1;
  if (!chart.within) return [mid - half, mid + half];
  // Never past what the quantity can be (humidity's 0 and 100 %).
  const [least, most] = chart.within, width = Math.min(2 * half, most - least);
  const from = Math.min(Math.max(mid - width / 2, least), most - width);
  return [from, from + width];
}

// One sensor's points: the history's buckets at their middle (the last,
// still filling when it was fetched, at the middle of what it held), then
// the samples polled since, the newest last.
function ownPoints(name) {
  const h = state.history.sensors[name];
  const bucket = state.history.bucket_s || 0;
  const tail = state.tail[name] || [];
  const fetched = state.fetched / 1000;
  const points = h.time.map((t, i) => ({ t: t + Math.min(bucket, Math.max(0, fetched - t)) / 2, i }));
  const last = points.length ? points[points.length - 1].t : -Infinity;
  for (const p of tail) if (p.t > last) points.push({ t: p.t, sample: p.sample });
  return points;
}

// The time a sensor's line may jump without a break: a few times its own
// usual step, and never less than a few buckets or samples.
function gapLimit(points) {
  const steps = [];
  for (let i = 1; i < points.length; ++i) steps.push(points[i].t - points[i - 1].t);
  steps.sort((a, b) => a - b);
  const usual = steps.length ? steps[Math.floor(steps.length / 2)] : 0;
  return 3 * Math.max(usual, state.history.bucket_s || 0, state.intervalS);
}

// Every sensor on its own times: one time axis of all of them, where a
// sensor without a point at another's time is left undefined (its line
// runs on) and a real gap in its own data is a null (its line breaks).
// Worked out once for all the charts.
function timeLayout(names) {
  const own = names.map((n) => {
    const points = ownPoints(n), limit = gapLimit(points), out = [];
    points.forEach((p, i) => {
      if (i > 0 && p.t - points[i - 1].t > limit) out.push({ t: points[i - 1].t + limit / 3, gap: true });
      out.push(p);
    });
    return out;
  });
  const times = [...new Set(own.flatMap((ps) => ps.map((p) => p.t)))].sort((a, b) => a - b);
  const at = new Map(times.map((t, i) => [t, i]));
  for (const ps of own) for (const p of ps) p.at = at.get(p.t);
  return { names, times, own };
}

function chartData(chart, layout) {
  const { names, times, own } = layout;
  const columns = [times];
  names.forEach((n, k) => {
    const h = state.history.sensors[n];
    for (const key of [chart.key, chart.key + "_min", chart.key + "_max", ...(chart.extra ? [chart.extra] : [])]) {
      const column = new Array(times.length).fill(undefined);
      const values = h[key] || [], plain = key.replace(/_(min|max)$/, "");
      for (const p of own[k]) {
        column[p.at] = p.gap ? null : p.sample ? p.sample[plain] ?? null : values[p.i] ?? null;
      }
      columns.push(column);
    }
  });
  return columns;
}

// The time axis in the browser's local time: the time of day, and the date
// only on the tick where the day changes (only the date when ticks are days
// apart).
// A label that would run off either end of the chart is left out.
function timeLabels(u, ticks) {
  const step = ticks.length > 1 ? ticks[1] - ticks[0] : 3600;
  const time = step < 60 ? FORMATS.seconds : FORMATS.minutes;
  let previous = null;
  return ticks.map((t) => {
    if (t === null) return "";
    const d = new Date(t * 1000);
    const day = d.getFullYear() * 400 + d.getMonth() * 32 + d.getDate();
    const label = step >= 86400 ? FORMATS.date.format(d)
                : previous !== null && day !== previous ? time.format(d) + "\n" + FORMATS.date.format(d)
                : time.format(d);
    previous = day;
    const x = u.valToPos(t, "x") + u.bbox.left / devicePixelRatio, half = labelWidth(u, label) / 2;
    return x - half < 0 || x + half > u.width ? "" : label;
  });
}

// How wide the time axis draws a label, in CSS pixels.
const measure = document.createElement("canvas").getContext("2d");
function labelWidth(u, label) {
  measure.font = u.axes[0].font[0];
  return Math.max(...label.split("\n").map((l) => measure.measureText(l).width)) / devicePixelRatio;
}

// The room between time ticks: the widest label this span can have, and
// some air (a 12-hour clock with seconds needs more than 70 pixels).
function timeSpace(u, axis, min, max) {
  const sample = (max - min < 1800 ? FORMATS.seconds : FORMATS.minutes).format(new Date(2027, 0, 1, 12, 59, 59));
  return Math.max(70, labelWidth(u, sample) + 16);
}

// Ticks of a log axis: 1, 2 and 5 times a power of ten, finer where those
// are too few, only the powers (or every other) where they would crowd.
function logTicks(lo, hi, most) {
  const ticks = (steps, every = 1) => {
    const out = [];
    for (let e = Math.floor(Math.log10(lo)); e <= Math.ceil(Math.log10(hi)); ++e) {
      if (e % every) continue;
      for (const s of steps) {
        const v = +(s * 10 ** e).toPrecision(6);
        if (v >= lo && v <= hi) out.push(v);
      }
    }
    return out;
  };
  const tries = [[1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 7, 8, 9], [1, 1.5, 2, 3, 5, 7], [1, 2, 5], [1, 3], [1]];
  let best = null;
  for (const steps of tries) {
    const t = ticks(steps);
    if (t.length <= most && t.length >= 2) return t;
    if (t.length >= 2) best = t;
  }
  for (let every = 2; every < 10; ++every) {
    const t = ticks([1], every);
    if (t.length <= most) return t;
  }
  return best || [lo, hi];
}

// A value with an SI prefix and at most three significant digits: 1.5 k, 30 k, 1 M.
function si(v) {
  if (v === null || v === undefined || !isFinite(v)) return "";
  const [scale, prefix] = Math.abs(v) >= 1e6 ? [1e6, " M"] : Math.abs(v) >= 1e3 ? [1e3, " k"] : [1, ""];
  return +(v / scale).toPrecision(3) + prefix;
}

function perSensor(chart) {
  return chart.extra ? 4 : 3;
}

// --- the charts ------------------------------------------------------------

function chartOptions(chart, names, width) {
  const style = getComputedStyle(document.documentElement);
  const muted = style.getPropertyValue("--muted").trim() || "#667085";
  const grid = style.getPropertyValue("--grid").trim() || "rgba(0,0,0,.08)";
  const series = [{}];
  const bands = [];
  names.forEach((n) => {
    const colour = colourOf(n);
    const base = series.length;
    series.push({ label: n, stroke: colour, width: 2 });
    series.push({ label: n + " min", stroke: "transparent", points: { show: false } });
    series.push({ label: n + " max", stroke: "transparent", points: { show: false } });
    if (chart.extra) series.push({ label: n + " dew point", stroke: colour, width: 1, dash: [5, 4] });
    bands.push({ series: [base + 2, base + 1], fill: colour + "2e" });
  });
  const hooks = {
    setCursor: [(u) => showTip(chart, u)],
    setSelect: [(u) => zoomTo(u)],
    setScale: [(u, key) => { if (key === "x") updateStatsOf(chart); }],
  };
  if (chart.bands) {
    hooks.drawClear = [(u) => {
      const ctx = u.ctx, { left, width: w } = u.bbox;
      for (const [lo, hi, , fill] of BANDS) {
        const top = u.valToPos(Math.min(hi, u.scales.y.max), "y", true);
        const bottom = u.valToPos(Math.max(lo, u.scales.y.min), "y", true);
        if (bottom <= top) continue;
        ctx.fillStyle = fill;
        ctx.fillRect(left, top, w, bottom - top);
      }
    }];
  }
  return {
    width, height: 200, series, bands, hooks,
    legend: { show: false },
    cursor: {
      points: { show: false },
      sync: { key: "bme680", setSeries: false },
      drag: { x: true, y: false, setScale: false },
      // A double click resets the zoom of every chart (below), not uPlot's own.
      bind: { dblclick: () => null },
    },
    scales: {
      // Always the span chosen (the zoom, else the range up to now), also
      // when new data comes: one draw per update.
      x: { time: true, range: () => span() },
      y: { distr: chart.ratio ? 3 : 1, range: (u, lo, hi) => fitted(chart, lo, hi) },
    },
    axes: [
      { stroke: muted, grid: { stroke: grid }, ticks: { stroke: grid }, space: timeSpace, values: timeLabels },
      chart.ratio ? {
        stroke: muted, grid: { stroke: grid }, ticks: { stroke: grid }, size: 64,
        splits: (u) => logTicks(u.scales.y.min, u.scales.y.max, Math.max(2, Math.floor(u.bbox.height /
          devicePixelRatio / 24))),
        // Every split keeps its label: the library's own filter blanks some.
        filter: (u, splits) => splits,
        values: (u, ticks) => ticks.map(si),
      } : { stroke: muted, grid: { stroke: grid }, ticks: { stroke: grid }, size: 64,
        // Written as the cards write them, not in the browser's language.
        values: (u, ticks, axis, space, step) => ticks.map((v) => format(v, decimalsOf(step))) },
    ],
  };
}

function buildCharts(names, layout) {
  const section = $("charts");
  const focused = document.activeElement?.closest(".chart")?.dataset.key;
  for (const k of Object.keys(charts)) {
    charts[k].observer.disconnect();
    charts[k].u.destroy();
    delete charts[k];
  }
  // All the figures first, then one measure of their width (a layout), then
  // the charts: no layout forced between one chart and the next.
  const parts = CHARTS.map((c) => {
    const caption = el("figcaption", { id: "chart-" + c.key }, c.label);
    // The plot takes the zoom's keys; the text and table under it tell what it draws.
    const plot = el("div", { class: "plot", tabindex: "0", role: "application",
                             "aria-label": c.label + ": zoom and pan", "aria-describedby": "chart-keys" });
    const tip = el("div", { class: "tip", hidden: "" });
    const empty = el("div", { class: "nodata", hidden: "" }, "no data");
    const summary = el("p", { class: "sr-only summary" });
    const body = el("tbody");
    const table = el("table", { class: "stats" },
      el("caption", { class: "sr-only" }, c.label + ": lowest, mean, highest and last of the span shown"),
      el("thead", {}, el("tr", {}, ...["sensor", "min", "mean", "max", "last"].map((h) => el("th", { scope: "col" }, h)))),
      body);
    const rows = {};
    for (const n of names) {
      const row = el("tr", { "data-sensor": n },
        el("th", { scope: "row" }, el("span", { class: "swatch", style: "background:" + colourOf(n) }), n),
        el("td"), el("td"), el("td"), el("td"));
      rows[n] = row;
      body.append(row);
    }
    const box = el("figure", { class: "chart", "data-key": c.key, "aria-labelledby": "chart-" + c.key },
      caption, plot, summary, table);
    return { c, box, plot, tip, empty, summary, rows };
  });
  section.replaceChildren(...parts.map((p) => p.box));
  const measured = Math.max(200, Math.floor(parts[0].plot.clientWidth) || 300);
  for (const { c, box, plot, tip, empty, summary, rows } of parts) {
    let width = measured;
    const u = new uPlot(chartOptions(c, names, width), chartData(c, layout), plot);
    plot.append(empty);
    box.append(tip);  // over the figure, not cut at the plot's edges
    plot.addEventListener("keydown", zoomKey);
    plot.__uplot = u;  // what the page's tests read: the axes as drawn
    u.over.addEventListener("mouseenter", () => { state.hovered = c.key; });
    u.over.addEventListener("mouseleave", () => {
      if (state.hovered === c.key) state.hovered = null;
      tip.hidden = true;
    });
    u.over.addEventListener("dblclick", resetZoom);
    // The chart as wide as its column: on every resize and rotation.
    const observer = new ResizeObserver(() => {
      const w = Math.floor(plot.clientWidth);
      if (w > 0 && w !== width) {
        width = w;
        u.setSize({ width: w, height: 200 });
      }
    });
    observer.observe(plot);
    charts[c.key] = { u, box, plot, tip, empty, summary, rows, names, chart: c, observer };
  }
  // Built anew (a sensor came or went), the keyboard keeps its chart.
  if (focused) charts[focused]?.plot.focus();
}

function applyHidden() {
  for (const c of CHARTS) {
    const entry = charts[c.key];
    if (!entry) continue;
    entry.names.forEach((n, i) => {
      const show = !state.hidden.has(n);
      for (let k = 0; k < perSensor(c); ++k) {
        if (entry.u.series[1 + i * perSensor(c) + k].show !== show) entry.u.setSeries(1 + i * perSensor(c) + k, { show });
      }
      entry.rows[n].hidden = !show;
    });
  }
}

// The span every chart shows: the zoom, else the range, from where the
// history really starts when it holds less, up to now.
function span() {
  return state.zoom || whole();
}

function whole() {
  const now = Date.now() / 1000, from = now - RANGES[state.range];
  const start = historyStart();
  return [Math.min(start !== null && start > from + RANGES[state.range] * 0.02 ? start : from, now - SHORTEST), now];
}

function historyStart() {
  if (!state.history) return null;
  let start = null;
  for (const n of Object.keys(state.history.sensors)) {
    const t = state.history.sensors[n].time[0] ?? state.tail[n]?.[0]?.t;
    if (t !== undefined && (start === null || t < start)) start = t;
  }
  return start;
}

// After a zoom or its reset: every chart at once.
function applyScales() {
  const [min, max] = span();
  for (const c of CHARTS) {
    const entry = charts[c.key];
    if (entry) entry.u.setScale("x", { min, max });
  }
  updateSpanNote();
  updateControls();
}

// The zoom in a status of its own: announced, unlike a short history's age.
function updateSpanNote() {
  const start = historyStart(), zoom = state.zoom, now = Date.now() / 1000;
  setText($("zoomed"), zoom ? "zoomed: " + when(zoom[0]) + " to " + when(zoom[1]) + " (" + duration(zoom[1] - zoom[0]) + ")" : "");
  setText($("holds"), zoom ? "" : start === null ? (state.history ? "no history yet" : "")
    : now - start < RANGES[state.range] * 0.98 ? "history holds " + duration(now - start) + ", since " + when(start) : "");
}

function zoomTo(u) {
  const sel = u.select;
  if (sel.width < 5) return;
  // Synced charts select too; the chart under the pointer decides.
  const key = Object.keys(charts).find((k) => charts[k].u === u);
  if (state.hovered && key !== state.hovered) {
    u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
    return;
  }
  const min = u.posToVal(sel.left, "x"), max = u.posToVal(sel.left + sel.width, "x");
  for (const entry of Object.values(charts)) entry.u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
  if (!(max > min)) return;
  setZoom([min, max]);
}

// A minute at the narrowest: finer, the time axis would repeat its labels.
function widened(zoom) {
  const mid = (zoom[0] + zoom[1]) / 2;
  return zoom[1] - zoom[0] >= SHORTEST ? zoom : [mid - SHORTEST / 2, mid + SHORTEST / 2];
}

function setZoom(zoom) {
  state.zoom = zoom && widened(zoom);
  writeUrl();
  applyScales();
}

function resetZoom() {
  if (state.zoom) setZoom(null);
}

// A focused chart's keys: + or = halves the span around its middle, -
// doubles it up to the whole range, the arrows move it a quarter within the
// range, Escape or 0 resets. With Ctrl, Alt or Meta they stay the browser's.
function zoomKey(e) {
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  const [lo, hi] = whole(), [a, b] = span(), w = b - a, mid = (a + b) / 2;
  let next = state.zoom;
  if (e.key === "+" || e.key === "=") {
    if (w >= 2 * SHORTEST) next = [mid - w / 4, mid + w / 4];
  } else if (e.key === "-") {
    // Moved back inside the range where it sticks out.
    const shift = Math.max(0, lo - (mid - w)) - Math.max(0, mid + w - hi);
    next = 2 * w >= hi - lo ? null : [mid - w + shift, mid + w + shift];
  } else if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
    const d = e.key === "ArrowLeft" ? -Math.min(w / 4, Math.max(0, a - lo)) : Math.min(w / 4, Math.max(0, hi - b));
    if (d) next = [a + d, b + d];
  } else if (e.key === "Escape" || e.key === "0") {
    next = null;
  } else {
    return;
  }
  e.preventDefault();  // the arrows never scroll the page
  if (next !== state.zoom) setZoom(next);
}

// The data index of one sensor's series nearest to idx that holds a value.
function nearest(data, idx, limit) {
  for (let d = 0; d <= limit; ++d) {
    if (data[idx - d] !== undefined && data[idx - d] !== null) return idx - d;
    if (data[idx + d] !== undefined && data[idx + d] !== null) return idx + d;
  }
  return null;
}

function showTip(chart, u) {
  const entry = charts[chart.key];
  if (!entry) return;
  const idx = u.cursor.idx;
  if (state.hovered !== chart.key || idx === null || idx === undefined || u.cursor.left < 0) {
    entry.tip.hidden = true;
    return;
  }
  const x = u.data[0];
  const lines = [el("div", { class: "tip-time" }, FORMATS.full.format(x[idx] * 1000))];
  const step = perSensor(chart);
  entry.names.forEach((n, i) => {
    if (state.hidden.has(n)) return;
    const base = 1 + i * step;
    const j = nearest(u.data[base], idx, 8);
    if (j === null) return;
    const mean = u.data[base][j], lo = u.data[base + 1][j], hi = u.data[base + 2][j];
    let text = " " + n + ": " + format(mean, chart.decimals) + (chart.unit ? " " + chart.unit : "");
    if (lo !== null && hi !== null && lo !== undefined && hi !== undefined && hi > lo) {
      text += " (" + format(lo, chart.decimals) + " to " + format(hi, chart.decimals) + ")";
    }
    if (chart.extra && u.data[base + 3][j] !== null && u.data[base + 3][j] !== undefined) {
      text += ", dew point " + format(u.data[base + 3][j], 1);
    }
    lines.push(el("div", { "data-sensor": n }, el("span", { class: "swatch", style: "background:" + colourOf(n) }), text));
  });
  entry.tip.replaceChildren(...lines);
  entry.tip.hidden = false;
  // Beside the cursor, on its left where the right has no room, and
  // within the figure where neither side has.
  const room = entry.box.clientWidth, w = entry.tip.offsetWidth;
  const at = entry.plot.offsetLeft + u.over.offsetLeft + u.cursor.left;
  const left = at + 12 + w <= room ? at + 12 : at - 12 - w;
  entry.tip.style.left = Math.max(0, Math.min(left, room - w)) + "px";
  entry.tip.style.top = Math.max(0, entry.plot.offsetTop + u.over.offsetTop + u.cursor.top - entry.tip.offsetHeight - 8) +
    "px";
}

// --- the figures under each chart -------------------------------------------

function figures(chart, entry, n, i) {
  const u = entry.u, step = perSensor(chart), base = 1 + i * step;
  const [min, max] = [u.scales.x.min, u.scales.x.max];
  const x = u.data[0];
  let lo = Infinity, hi = -Infinity, sum = 0, count = 0, last = null;
  for (let k = 0; k < x.length; ++k) {
    if (x[k] < min || x[k] > max) continue;
    const v = u.data[base][k];
    if (v === null || v === undefined) continue;
    const a = u.data[base + 1][k] ?? v, b = u.data[base + 2][k] ?? v;
    lo = Math.min(lo, a);
    hi = Math.max(hi, b);
    sum += v;
    ++count;
    last = v;
  }
  return count ? { min: lo, mean: sum / count, max: hi, last } : null;
}

function updateStatsOf(chart) {
  const entry = charts[chart.key];
  if (!entry || !entry.u.scales.x || entry.u.scales.x.min === null) return;
  const parts = [];
  let any = false, held = false;  // anything shown; anything at all
  entry.names.forEach((n, i) => {
    const f = figures(chart, entry, n, i);
    const cells = entry.rows[n].querySelectorAll("td");
    const unit = chart.unit ? " " + chart.unit : "";
    const show = (v) => (v === null ? "–" : format(v, chart.decimals));
    [f?.min ?? null, f?.mean ?? null, f?.max ?? null, f?.last ?? null].forEach((v, k) => setText(cells[k], show(v)));
    held ||= !!f;
    if (f && !state.hidden.has(n)) {
      any = true;
      parts.push(n + " from " + show(f.min) + " to " + show(f.max) + unit + ", mean " + show(f.mean) +
                 ", last " + show(f.last) + unit);
    }
  });
  const [min, max] = [entry.u.scales.x.min, entry.u.scales.x.max];
  setText(entry.summary, chart.label + ", " + when(min) + " to " + when(max) + ": " +
    (any ? parts.join("; ") + "." : (held ? "every sensor hidden" : "no data") + "."));
  setText(entry.empty, held ? "every sensor hidden" : "no data");
  entry.empty.hidden = any;
  entry.box.classList.toggle("empty", !any);
}

function updateStats() {
  for (const c of CHARTS) updateStatsOf(c);
}

function renderCharts() {
  // Without the chart library (a build without npm) the cards stand alone.
  if (!state.history || typeof uPlot !== "function") return;
  const names = shownSensors();
  const theme = matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  const key = names.join("\n") + "|" + theme;
  // How long building or updating and drawing them takes, for the page's
  // benchmark: the charts draw once the current task is done.
  const drawing = performance.now();
  setTimeout(() => document.documentElement.setAttribute("data-render-ms",
    (performance.now() - drawing).toFixed(1)), 0);
  const layout = timeLayout(names);
  if (key !== built) {  // the sensors or the theme changed: build the charts anew
    built = key;
    buildCharts(names, layout);
    applyHidden();
  } else {
    for (const c of CHARTS) charts[c.key].u.setData(chartData(c, layout));
  }
  updateSpanNote();
  updateControls();
  updateStats();
  for (const c of CHARTS) charts[c.key].box.setAttribute("data-points", String(charts[c.key].u.data[0].length));
}

// The sensors in the service's order (the history's object is sorted by name).
function shownSensors() {
  return state.order.filter((n) => state.history.sensors[n]);
}

// --- polling ----------------------------------------------------------------

async function getJson(path) {
  const r = await fetch(path, { cache: "no-store" });
  if (!r.ok) throw new Error(path + ": HTTP " + r.status);
  return r.json();
}

// About a point a pixel of a chart (before the first, as wide as the grid
// of charts will make one).
function wantedPoints() {
  const plot = document.querySelector(".chart .plot");
  const grid = $("charts").clientWidth || 600;
  const width = plot ? plot.clientWidth : grid / Math.max(1, Math.floor(grid / 336));
  return Math.max(100, Math.min(4000, Math.round(width - 70)));
}

async function fetchHistory() {
  const range = state.range;
  const history = await getJson("api/v1/history?seconds=" + RANGES[range] + "&points=" + wantedPoints());
  if (range !== state.range) return;  // another range was chosen meanwhile: the next poll fetches it
  state.history = history;
  state.fetched = Date.now();
  state.intervalS = history.interval_s || 5;
  state.pollMs = Math.max(1000, Math.min(10000, state.intervalS * 1000));
  // The samples polled before this history are in its buckets now; the
  // newest stays, drawn at its own time after the last bucket's middle.
  for (const n of Object.keys(state.tail)) state.tail[n] = state.tail[n].slice(-1);
}

// The newest sample of each sensor, kept until the history holds it: the
// right end of every chart is now, not the start of the last bucket.
function keepLatest(latest) {
  for (const s of latest.sensors) {
    if (!s.sample) continue;
    const t = Date.parse(s.sample.time) / 1000;
    const tail = state.tail[s.sensor] || (state.tail[s.sensor] = []);
    if (!tail.length || tail[tail.length - 1].t < t) tail.push({ t, sample: s.sample });
  }
}

// One poll at a time: a range chosen during one makes another follow it.
async function poll() {
  if (state.polling) {
    state.again = true;
    return;
  }
  state.polling = true;
  clearTimeout(state.timer);
  try {
    const latest = await getJson("api/v1/latest");
    const names = latest.sensors.map((s) => s.sensor);
    const fresh = names.join("\n") !== state.order.join("\n");
    state.order = names;
    state.latest = latest;
    if (fresh) {
      assignColours(names);
      buildCards(latest);
      buildLegend(names);
    }
    keepLatest(latest);
    // The history again once a bucket's worth of time has passed.
    const bucketMs = (state.history?.bucket_s || 0) * 1000;
    if (!state.history || Date.now() - state.fetched >= Math.max(state.pollMs, bucketMs)) await fetchHistory();
    const was = state.reachable;
    state.reachable = true;
    updateCards();
    renderCharts();
    document.querySelector(".status").classList.remove("offline");
    setText($("status"), was ? "live" : "live again");
    setText($("updated"), "updated " + FORMATS.seconds.format(Date.now()));
  } catch (e) {
    state.reachable = false;
    updateCards();
    document.querySelector(".status").classList.add("offline");
    setText($("status"), "service unreachable");
    setText($("updated"), e.message);
  }
  state.polling = false;
  if (state.again) {
    state.again = false;
    poll();
  } else {
    state.timer = setTimeout(poll, state.pollMs);
  }
}

for (const b of document.querySelectorAll("#ranges button")) {
  b.addEventListener("click", () => setRange(b.dataset.range));
}
// The button hides with the zoom: the focus goes to the range now shown.
$("reset").addEventListener("click", () => {
  const had = document.activeElement === $("reset");
  resetZoom();
  if (had) document.querySelector('#ranges button[aria-pressed="true"]')?.focus();
});
addEventListener("hashchange", () => {
  const wanted = fromUrl();
  const changed = wanted.range !== state.range;
  state.range = wanted.range;
  state.zoom = wanted.zoom;
  if (changed) state.history = null;
  changed ? poll() : applyScales();
});
matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => renderCharts());
updateControls();
poll();
