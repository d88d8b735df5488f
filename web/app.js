// The live page: the current values of every sensor, large, and a chart per
// quantity over the last hours, updated as samples arrive. Everything comes
// from the service itself: /api/v1/latest and /api/v1/history.
"use strict";

const HOURS = 6;
const QUANTITIES = [
  { key: "temperature_c", label: "Temperature", unit: "°C", decimals: 2 },
  { key: "humidity_pct", label: "Humidity", unit: "%", decimals: 1 },
  { key: "pressure_hpa", label: "Pressure", unit: "hPa", decimals: 1 },
  { key: "gas_ohm", label: "Gas resistance", unit: "Ω", decimals: 0 },
  { key: "dew_point_c", label: "Dew point", unit: "°C", decimals: 1 },
  { key: "air_quality_index", label: "Air quality", unit: "index", decimals: 0 },
];

// The bands of docs/air-quality.md: 100 is this sensor's clean air.
function band(index) {
  return index <= 150 ? "clean" : index <= 200 ? "moderate" : index <= 300 ? "high" : "very high";
}

// What the air-quality card says under its number: the band, and how far to
// trust it while the baseline forms.
function airQualityNote(sample) {
  if (!sample || sample.air_quality_index === null || sample.air_quality_index === undefined) return "no gas reading";
  const status = { warming_up: "warming up", burn_in: "burn-in", learning: "learning", ready: "" }[
    sample.air_quality_status] || "";
  const co2 = sample.co2_equivalent_ppm;
  return band(sample.air_quality_index) + (status ? " · " + status : "") +
    (co2 === null || co2 === undefined ? "" : " · CO2 ~" + co2 + " ppm (estimate)");
}

const history = {};  // sensor -> { time: [], key: [] ... }
const charts = {};   // key -> uPlot
let sensorsShown = [];
let pollMs = 5000;

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const c of children) e.append(c);
  return e;
}

function format(v, decimals) {
  return v === null || v === undefined ? "–" : Number(v).toFixed(decimals);
}

function renderValues(latest) {
  const main = document.getElementById("sensors");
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
    const state = s.up ? "up" + (s.sample ? ", " + new Date(s.sample.time).toLocaleTimeString() : "")
                       : "down" + (s.error ? ": " + s.error : "");
    main.append(el("section", { class: "sensor" + (s.up ? "" : " down"), "data-sensor": s.sensor },
      el("h2", {}, s.sensor, el("span", { class: "state" }, state)), values));
  }
}

function chartData(key) {
  // One time axis for all sensors: the union of their sample times.
  const names = Object.keys(history);
  const times = [...new Set(names.flatMap((n) => history[n].time))].sort((a, b) => a - b);
  const index = new Map(times.map((t, i) => [t, i]));
  const series = names.map((n) => {
    const column = new Array(times.length).fill(null);
    history[n].time.forEach((t, i) => { column[index.get(t)] = history[n][key][i]; });
    return column;
  });
  return [times, ...series];
}

function renderCharts() {
  const section = document.getElementById("charts");
  const names = Object.keys(history);
  if (names.join() !== sensorsShown.join()) {  // the sensors changed: build the charts anew
    section.replaceChildren();
    for (const k of Object.keys(charts)) delete charts[k];
    sensorsShown = names;
  }
  // Every box first, so that each chart is sized by its own grid cell.
  const boxes = {};
  for (const q of QUANTITIES) {
    if (!charts[q.key]) {
      boxes[q.key] = el("div", { class: "chart", "data-key": q.key }, el("h3", {}, q.label + " (" + q.unit + ")"));
      section.append(boxes[q.key]);
    }
  }
  for (const q of QUANTITIES) {
    const data = chartData(q.key);
    if (!charts[q.key]) {
      const box = boxes[q.key];
      const opts = {
        width: Math.max(260, box.clientWidth || 320), height: 180,
        series: [{}, ...names.map((n, i) => ({ label: n, stroke: ["#2563eb", "#e67e22", "#16a34a", "#9333ea"][i % 4],
                                                width: 2, spanGaps: false }))],
        axes: [{ space: 60 }, { size: 60 }],
        legend: { show: names.length > 1 },
      };
      charts[q.key] = new uPlot(opts, data, box);
    } else {
      charts[q.key].setData(data);
    }
    charts[q.key].root.parentElement.setAttribute("data-points", String(data[0].length));
  }
}

function append(latest) {
  for (const s of latest.sensors) {
    if (!s.sample) continue;
    const h = history[s.sensor] || (history[s.sensor] = { time: [] });
    const t = Date.parse(s.sample.time) / 1000;
    if (h.time.length && h.time[h.time.length - 1] >= t) continue;
    h.time.push(t);
    for (const q of QUANTITIES) (h[q.key] || (h[q.key] = [])).push(s.sample[q.key]);
    const cutoff = t - HOURS * 3600;
    while (h.time.length && h.time[0] < cutoff) {
      h.time.shift();
      for (const q of QUANTITIES) h[q.key].shift();
    }
  }
}

async function getJson(path) {
  const r = await fetch(path, { cache: "no-store" });
  if (!r.ok) throw new Error(path + ": HTTP " + r.status);
  return r.json();
}

async function start() {
  try {
    const past = await getJson("api/v1/history?seconds=" + HOURS * 3600);
    for (const [name, cols] of Object.entries(past.sensors)) history[name] = cols;
    pollMs = Math.max(1000, Math.min(10000, (past.interval_s || 5) * 1000));
  } catch (e) {
    document.getElementById("status").textContent = "no history: " + e.message;
  }
  poll();
}

async function poll() {
  try {
    const latest = await getJson("api/v1/latest");
    renderValues(latest);
    append(latest);
    renderCharts();
    document.getElementById("status").textContent = "updated " + new Date().toLocaleTimeString();
  } catch (e) {
    document.getElementById("status").textContent = "service unreachable: " + e.message;
  }
  setTimeout(poll, pollMs);
}

start();
