// The live page: every sensor's current values, large, grouped by sensor,
// and a chart per quantity over the range chosen (an hour to a week), each
// sensor in its own colour with its lowest and highest values shaded.
// Everything comes from the service itself: /api/v1/latest and
// /api/v1/history, downsampled by the service to about a point a pixel.
"use strict";

const RANGES = [["1h", 3600], ["6h", 6 * 3600], ["24h", 24 * 3600], ["7d", 7 * 24 * 3600]];
const COLOURS = ["#2563eb", "#e67e22", "#16a34a", "#9333ea", "#db2777", "#0891b2"];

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
  { key: "temperature_c", label: "Temperature and dew point (dashed), °C", span: 2, extra: "dew_point_c" },
  { key: "humidity_pct", label: "Humidity, %RH", span: 10 },
  { key: "pressure_hpa", label: "Pressure, hPa", span: 5 },
  { key: "gas_ohm", label: "Gas resistance, Ω (log scale)", ratio: 2 },
  { key: "air_quality_index", label: "Air quality index", bands: true },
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

const state = { range: rangeFromUrl(), hidden: new Set(), history: null, fetched: 0, pollMs: 5000, order: [] };
const charts = {};  // key -> uPlot
let built = "";     // what the charts were built for: sensors, range and theme

function rangeFromUrl() {
  const wanted = new URLSearchParams(location.hash.slice(1)).get("range");
  return RANGES.find(([name]) => name === wanted) ? wanted : "6h";
}

function rangeSeconds() {
  return RANGES.find(([name]) => name === state.range)[1];
}

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const c of children) e.append(c);
  return e;
}

function format(v, decimals) {
  return v === null || v === undefined ? "–" : Number(v).toFixed(decimals);
}

function colourOf(name, names) {
  return COLOURS[names.indexOf(name) % COLOURS.length];
}

function renderControls(names) {
  const ranges = document.getElementById("ranges");
  ranges.replaceChildren(...RANGES.map(([name]) => {
    const b = el("button", { type: "button", "data-range": name, "aria-pressed": String(name === state.range) }, name);
    b.addEventListener("click", () => { location.hash = "range=" + name; });
    return b;
  }));
  const legend = document.getElementById("legend");
  legend.replaceChildren(...names.map((name) => {
    const b = el("button", { type: "button", class: "sensor-toggle", "data-sensor": name,
                             "aria-pressed": String(!state.hidden.has(name)) },
      el("span", { class: "swatch", style: "background:" + colourOf(name, names) }), name);
    b.addEventListener("click", () => {
      if (state.hidden.has(name)) state.hidden.delete(name); else state.hidden.add(name);
      b.setAttribute("aria-pressed", String(!state.hidden.has(name)));
      applyHidden(names);
    });
    return b;
  }));
  document.getElementById("csv").setAttribute("href", "api/v1/history.csv?seconds=" + rangeSeconds());
}

function sensorState(s) {
  const errors = s.errors ? " · " + s.errors + (s.errors === 1 ? " error" : " errors") : "";
  if (s.up) return "up" + (s.sample ? " · " + new Date(s.sample.time).toLocaleTimeString() : "") + errors;
  const since = s.sample ? " since " + new Date(s.sample.time).toLocaleString() : "";
  return "down" + since + (s.error ? ": " + s.error : "") + errors;
}

function renderValues(latest) {
  const main = document.getElementById("sensors");
  const names = latest.sensors.map((s) => s.sensor);
  main.replaceChildren();
  for (const s of latest.sensors) {
    const values = el("div", { class: "values" });
    for (const q of QUANTITIES) {
      const v = s.sample ? s.sample[q.key] : null;
      const card = el("div", { class: "value", "data-key": q.key, "data-sensor": s.sensor },
        el("div", { class: "label" }, q.label),
        el("div", {}, el("span", { class: "number" }, format(v, q.decimals)), el("span", { class: "unit" }, q.unit)));
      if (q.key === "air_quality_index") card.append(el("div", { class: "note" }, airQualityNote(s.sample)));
      values.append(card);
    }
    main.append(el("section", { class: "sensor" + (s.up ? "" : " down"), "data-sensor": s.sensor },
      el("h2", {}, el("span", { class: "swatch", style: "background:" + colourOf(s.sensor, names) }), s.sensor,
        el("span", { class: "state" }, sensorState(s))), values));
  }
}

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
  return [mid - half, mid + half];
}

// The chart's data: one time axis, then per sensor its mean, lowest and
// highest (and for temperature the dew point's mean).
function chartData(chart, names) {
  const times = [...new Set(names.flatMap((n) => state.history.sensors[n].time))].sort((a, b) => a - b);
  const at = new Map(times.map((t, i) => [t, i]));
  const columns = [times];
  for (const n of names) {
    const h = state.history.sensors[n];
    for (const key of [chart.key, chart.key + "_min", chart.key + "_max", ...(chart.extra ? [chart.extra] : [])]) {
      const column = new Array(times.length).fill(null);
      (h[key] || []).forEach((v, i) => { column[at.get(h.time[i])] = v; });
      columns.push(column);
    }
  }
  return columns;
}

// The time axis in the browser's local time: the time of day, and the date
// only on the tick where the day changes (only the date when ticks are days
// apart).
function timeLabels(u, ticks) {
  const step = ticks.length > 1 ? ticks[1] - ticks[0] : 3600;
  const clock = step < 60 ? { hour: "2-digit", minute: "2-digit", second: "2-digit" }
                           : { hour: "2-digit", minute: "2-digit" };
  let previous = null;
  return ticks.map((t) => {
    const d = new Date(t * 1000);
    const day = d.toDateString();
    const date = d.toLocaleDateString([], { month: "short", day: "numeric" });
    const label = step >= 86400 ? date
                : previous !== null && day !== previous ? d.toLocaleTimeString([], clock) + "\n" + date
                : d.toLocaleTimeString([], clock);
    previous = day;
    return label;
  });
}

// Ticks of a log axis that spans less than a few decades: 1, 2 and 5 times
// a power of ten, or finer steps where those are too few.
function logTicks(lo, hi) {
  for (const steps of [[1, 2, 5], [1, 1.5, 2, 3, 5, 7], [1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 7, 8, 9]]) {
    const ticks = [];
    for (let e = Math.floor(Math.log10(lo)); e <= Math.ceil(Math.log10(hi)); ++e) {
      for (const s of steps) {
        const v = s * 10 ** e;
        if (v >= lo && v <= hi) ticks.push(v);
      }
    }
    if (ticks.length >= 3) return ticks;
  }
  return [lo, hi];
}

function ohms(v) {
  const [scale, unit] = v >= 1e6 ? [1e6, " M"] : v >= 1e3 ? [1e3, " k"] : [1, ""];
  return +(v / scale).toPrecision(3) + unit;
}

function perSensor(chart) {
  return chart.extra ? 4 : 3;
}

function chartOptions(chart, names, width) {
  const style = getComputedStyle(document.documentElement);
  const muted = style.getPropertyValue("--muted").trim() || "#667085";
  const grid = style.getPropertyValue("--grid").trim() || "rgba(0,0,0,.08)";
  const series = [{}];
  const bands = [];
  names.forEach((n, i) => {
    const colour = COLOURS[i % COLOURS.length];
    const base = series.length;
    series.push({ label: n, stroke: colour, width: 2, spanGaps: false });
    series.push({ label: n + " min", stroke: "transparent", points: { show: false } });
    series.push({ label: n + " max", stroke: "transparent", points: { show: false } });
    if (chart.extra) series.push({ label: n + " dew point", stroke: colour, width: 1, dash: [5, 4] });
    bands.push({ series: [base + 2, base + 1], fill: colour + "2e" });
  });
  const hooks = {};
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
    cursor: { points: { show: false } },
    scales: {
      x: { time: true },
      y: { distr: chart.ratio ? 3 : 1, range: (u, lo, hi) => fitted(chart, lo, hi) },
    },
    axes: [
      { stroke: muted, grid: { stroke: grid }, ticks: { stroke: grid }, space: 70, values: timeLabels },
      { stroke: muted, grid: { stroke: grid }, ticks: { stroke: grid }, size: 64,
        splits: chart.ratio ? (u) => logTicks(u.scales.y.min, u.scales.y.max) : undefined,
        values: chart.ratio ? (u, ticks) => ticks.map(ohms) : undefined },
    ],
  };
}

function applyHidden(names) {
  for (const chart of CHARTS) {
    const u = charts[chart.key];
    if (!u) continue;
    names.forEach((n, i) => {
      for (let k = 0; k < perSensor(chart); ++k) u.setSeries(1 + i * perSensor(chart) + k, { show: !state.hidden.has(n) });
    });
  }
}

function renderCharts() {
  // Without the chart library (a build without npm) the cards stand alone.
  if (!state.history || typeof uPlot !== "function") return;
  const section = document.getElementById("charts");
  const names = shownSensors();
  const theme = matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  const key = names.join("\n") + "|" + theme;
  if (key !== built) {  // the sensors or the theme changed: build the charts anew
    // How long building and drawing them takes, for the page's benchmark:
    // the charts draw once the current task is done.
    const drawing = performance.now();
    setTimeout(() => document.documentElement.setAttribute("data-render-ms",
      (performance.now() - drawing).toFixed(1)), 0);
    section.replaceChildren();
    for (const k of Object.keys(charts)) { charts[k].destroy(); delete charts[k]; }
    built = key;
    const boxes = CHARTS.map((c) => {
      const box = el("div", { class: "chart", "data-key": c.key }, el("h3", {}, c.label));
      section.append(box);
      return box;
    });
    CHARTS.forEach((c, i) => {
      const width = Math.max(260, boxes[i].clientWidth || 320);
      charts[c.key] = new uPlot(chartOptions(c, names, width), chartData(c, names), boxes[i]);
    });
    applyHidden(names);
  } else {
    for (const c of CHARTS) charts[c.key].setData(chartData(c, names));
  }
  for (const c of CHARTS) {
    charts[c.key].root.parentElement.setAttribute("data-points", String(charts[c.key].data[0].length));
  }
}

// The sensors in the service's order (the history's object is sorted by name).
function shownSensors() {
  return state.order.filter((n) => state.history.sensors[n]);
}

async function getJson(path) {
  const r = await fetch(path, { cache: "no-store" });
  if (!r.ok) throw new Error(path + ": HTTP " + r.status);
  return r.json();
}

// About a point a pixel of a chart (before the first, as wide as the grid
// of charts will make one).
function wantedPoints() {
  const chart = document.querySelector(".chart");
  const grid = document.getElementById("charts").clientWidth || 600;
  const width = chart ? chart.clientWidth : grid / Math.max(1, Math.floor(grid / 336));
  return Math.max(100, Math.min(4000, Math.round(width - 70)));
}

async function fetchHistory() {
  const seconds = rangeSeconds();
  state.history = await getJson("api/v1/history?seconds=" + seconds + "&points=" + wantedPoints());
  state.fetched = Date.now();
  state.pollMs = Math.max(1000, Math.min(10000, (state.history.interval_s || 5) * 1000));
}

async function poll() {
  try {
    const latest = await getJson("api/v1/latest");
    renderValues(latest);
    state.order = latest.sensors.map((s) => s.sensor);
    // The history again once a bucket's worth of time has passed.
    const bucketMs = (state.history?.bucket_s || 0) * 1000;
    if (!state.history || Date.now() - state.fetched >= Math.max(state.pollMs, bucketMs)) await fetchHistory();
    renderControls(shownSensors());
    renderCharts();
    document.getElementById("status").textContent = "updated " + new Date().toLocaleTimeString();
  } catch (e) {
    document.getElementById("status").textContent = "service unreachable: " + e.message;
  }
  clearTimeout(state.timer);
  state.timer = setTimeout(poll, state.pollMs);
}

addEventListener("hashchange", () => {
  state.range = rangeFromUrl();
  state.history = null;
  poll();
});
matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => renderCharts());
poll();
