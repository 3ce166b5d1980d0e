// The workbench page: the panel the host runs, drawn from the pictures it pushes, and a control for every
// variable its gauges read. Everything goes through one WebSocket: JSON text both ways, pictures as binary.
"use strict";

const LOG_KEPT = 500;

// Cursor shapes of the mouse areas, by the number their records give.
const arrow = (points) =>
  `url("data:image/svg+xml,${encodeURIComponent(
    `<svg xmlns='http://www.w3.org/2000/svg' width='20' height='20'><polygon points='${points}' ` +
    `fill='white' stroke='black' stroke-width='1.5'/></svg>`)}") 10 10`;
const CURSORS = {
  1: `${arrow("10,1 18,11 13,11 13,19 7,19 7,11 2,11")}, n-resize`,
  2: `${arrow("10,19 18,9 13,9 13,1 7,1 7,9 2,9")}, s-resize`,
  5: "pointer",
};

const page = {
  socket: null,
  panel: null,        // the last panel message
  zoom: 1,
  fit: true,          // the zoom follows the size of the panel's view
  controls: new Map(), // token -> [{slider, box}]
  values: {},
  running: true,
  recording: null,
  // What the tests and the bench read.
  pictures: 0,
  lastPicture: 0,
  pendingChange: null,
  latencies: [],
  errors: [],
  scenario: null,     // the last scenario the host sent
  quiet: false,       // true: a scenario is kept, not downloaded
  pinging: null,      // the timer of the page's pings, which keep its socket open while it only watches
  pings: 0,
};
window.workbench = page;

const $ = (id) => document.getElementById(id);
const canvas = $("panel");
const context = canvas.getContext("2d");

function send(message) {
  if (page.socket && page.socket.readyState === WebSocket.OPEN) page.socket.send(JSON.stringify(message));
}

function connect() {
  const socket = new WebSocket(`ws://${location.host}/socket`);
  socket.binaryType = "arraybuffer";
  page.socket = socket;
  socket.onopen = () => setConnection("open", "connected");
  socket.onclose = () => {
    clearInterval(page.pinging);
    setConnection("closed", "disconnected: retrying");
    setTimeout(connect, 1000);
  };
  socket.onmessage = (event) => {
    if (typeof event.data === "string") receive(JSON.parse(event.data));
    else picture(event.data);
  };
}

function setConnection(kind, text) {
  const badge = $("connection");
  badge.className = `badge ${kind}`;
  badge.textContent = text;
}

// A picture message (qoi.js reads it): the part of the panel's picture that changed.
function picture(buffer) {
  const { width, height, x, y, w, h, pixels } = readPicture(buffer);
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
    applyZoom();
  }
  if (pixels) context.putImageData(new ImageData(pixels, w, h), x, y);
  page.pictures += 1;
  page.lastPicture = performance.now();
  if (page.pendingChange !== null) {
    page.latencies.push(page.lastPicture - page.pendingChange);
    page.pendingChange = null;
  }
}

function receive(message) {
  switch (message.type) {
    case "panel": showPanel(message); break;
    case "values": showValues(message.values); break;
    case "state": showState(message); break;
    case "rate":
      $("rate").textContent = `${message.fps.toFixed(0)} fps`;
      $("rate").title = `${message.fps.toFixed(1)} frames and ${message.pictures.toFixed(1)} new pictures a second`;
      $("frame").textContent = `frame ${message.frame}`;
      break;
    case "log": message.entries.forEach(addLog); break;
    case "error":
      page.errors.push(message);
      addLog({ kind: "error", text: message.message + (message.request ? ` (${message.request})` : "") });
      break;
    case "clicked":
      if (message.stopped) addLog({ kind: "error", gauge: message.gauge, text: "the gauge is stopped: the click went nowhere" });
      break;
    case "scenario":
      page.scenario = message;
      if (!page.quiet) download(new Blob([message.text], { type: "text/plain" }), `${message.name}.scenario`);
      break;
    case "scenario_loaded": break;
    case "keepalive":
      clearInterval(page.pinging);
      page.pinging = setInterval(() => {
        send({ type: "ping" });
        page.pings += 1;
      }, message.ping_seconds * 1000);
      break;
    case "sources": message.sources.forEach(showSource); break;
    case "source": showSource(message); break;
    default: break;
  }
}

function showState(state) {
  page.running = state.running;
  $("run").classList.toggle("on", state.running);
  $("pause").classList.toggle("on", !state.running);
  $("night").checked = state.night;
  $("frame").textContent = `frame ${state.frame}`;
}

function label(token, info) {
  const wrap = document.createElement("div");
  wrap.className = "label";
  const meaning = info.meaning || "token";
  wrap.append(meaning + (info.unit ? ` (${info.unit})` : ""));
  const small = document.createElement("small");
  small.textContent = `  ${token}${info.name ? " " + info.name : ""}`;
  wrap.append(small);
  return wrap;
}

function parseValue(text) {
  const t = text.trim().toLowerCase();
  if (t === "nan" || t === "inf" || t === "-inf" || t === "+inf") return t.replace("+", "");
  if (t === "" || !/^[-+]?(\d+\.?\d*|\.\d+)(e[-+]?\d+)?$/.test(t)) return null;
  return Number(t);
}

function showValueText(value) {
  return typeof value === "string" ? value : String(value);
}

// What each gauge that declares a variable says it means to it, for the label's tooltip.
function meanings(info) {
  return Object.entries(info.meanings || {}).map(([gauge, meaning]) => `${gauge}: ${meaning}`).join("\n");
}

// The one control of a variable several gauges read stands under the first of them; the others say where it is.
function sharedNote(token, info, gaugeName, under) {
  const row = document.createElement("div");
  row.className = "shared";
  row.dataset.token = token;
  row.title = meanings(info);
  const meaning = (info.meanings && info.meanings[gaugeName]) || info.meaning || token;
  row.textContent = `${meaning}${info.unit ? ` (${info.unit})` : ""}  ${token}: its control is under ${under}`;
  return row;
}

function control(token, info, gaugeName, alsoReadBy = []) {
  const row = document.createElement("div");
  row.className = "variable";
  row.dataset.token = token;
  row.dataset.gauge = gaugeName;
  if (info.meanings) row.title = meanings(info);
  const slider = document.createElement("input");
  slider.type = "range";
  slider.min = info.low;
  slider.max = info.high;
  slider.step = info.step;
  const box = document.createElement("input");
  box.type = "text";
  box.spellcheck = false;
  box.title = "any number, nan, inf or -inf; Enter sends it";
  slider.addEventListener("input", () => {
    box.value = slider.value;
    setValue(token, Number(slider.value));
  });
  // While the user types, the box keeps their text; once it is sent, it shows the host's values again.
  const commit = () => {
    const value = parseValue(box.value);
    box.classList.toggle("bad", value === null);
    if (value === null) return;
    delete box.dataset.editing;
    setValue(token, value);
  };
  box.addEventListener("input", () => { box.dataset.editing = "1"; });
  box.addEventListener("keydown", (e) => { if (e.key === "Enter") commit(); });
  box.addEventListener("change", commit);
  row.append(label(token, info), slider, box);
  if (alsoReadBy.length) {
    const shared = document.createElement("div");
    shared.className = "also";
    shared.textContent = `also read by ${alsoReadBy.join(", ")}`;
    row.append(shared);
  }
  if (!page.controls.has(token)) page.controls.set(token, []);
  page.controls.get(token).push({ slider, box, row });
  return row;
}

// A value typed that a source then set otherwise: the control says so for a while.
function showOverride(entry) {
  for (const { row } of page.controls.get(entry.token) || []) {
    row.classList.add("overridden");
    row.dataset.override = entry.text;
    clearTimeout(row.overrideTimer);
    row.overrideTimer = setTimeout(() => row.classList.remove("overridden"), 4000);
  }
}

function setValue(token, value) {
  page.pendingChange = performance.now();
  send(token.startsWith("0x") ? { type: "set", token, value } : { type: "set", name: token, value });
}

function gaugeTools(gauge) {
  const tools = document.createElement("div");
  tools.className = "gauge-tools";
  const save = document.createElement("button");
  save.textContent = "Save scenario";
  save.title = `a scenario file that gauge_host scenario ${gauge.file} replays`;
  save.onclick = () => send({ type: "scenario_save", gauge: gauge.index });
  const load = document.createElement("button");
  load.textContent = "Load scenario";
  load.onclick = () => {
    const input = $("scenario-file");
    input.value = "";
    input.onchange = async () => {
      if (input.files.length) send({ type: "scenario_load", gauge: gauge.index, text: await input.files[0].text() });
    };
    input.click();
  };
  const restart = document.createElement("button");
  restart.textContent = "Restart";
  restart.className = "restart";
  restart.title = "run the gauge's module afresh from the build loaded; the variables stay";
  restart.onclick = () => send({ type: "restart", gauge: gauge.index });
  tools.append(save, load, restart);
  return tools;
}

function showPanel(panel) {
  page.panel = panel;
  document.title = `${panel.title || "Panel"}: gauge workbench`;
  $("title").textContent = panel.title || "Gauge workbench";
  const aside = $("variables");
  aside.replaceChildren();
  page.controls.clear();
  for (const gauge of panel.gauges) {
    const set = document.createElement("fieldset");
    set.className = gauge.state;
    set.dataset.gauge = gauge.name;
    const legend = document.createElement("legend");
    legend.append(gauge.name);
    if (gauge.window !== panel.window) legend.append(` (window ${gauge.window})`);
    const state = document.createElement("span");
    state.className = "state";
    state.textContent = gauge.state === "failed" ? "failed, stopped" : "running";
    legend.append(state);
    set.append(legend, gaugeTools(gauge));
    if (gauge.tokens.length === 0) {
      const none = document.createElement("div");
      none.className = "no-variables";
      none.textContent = "reads no variables";
      set.append(none);
    }
    for (const token of gauge.tokens) {
      const info = panel.tokens[token];
      const readers = (info.readers || []).filter((i) => i !== gauge.index).map((i) => panel.gauges[i].name);
      const first = info.readers && info.readers.length ? info.readers[0] : gauge.index;
      if (first !== gauge.index) set.append(sharedNote(token, info, gauge.name, panel.gauges[first].name));
      else set.append(control(token, info, gauge.name, readers));
    }
    aside.append(set);
  }
  // The answers table's own variables: what the simulator keeps of the gauges' key events.
  if (panel.host && panel.host.length) {
    const set = document.createElement("fieldset");
    set.dataset.gauge = "simulator";
    const legend = document.createElement("legend");
    legend.textContent = "simulator";
    set.append(legend);
    for (const v of panel.host)
      set.append(control(v.name, { meaning: v.name.replace(/_/g, " "), unit: "", low: v.low, high: v.high, step: 1,
                                   name: "answers table" }, "simulator"));
    aside.append(set);
  }
  showValues(page.values);
  showOverlays();
}

// The gauges of the window the picture shows; those of the panel's other windows run too, seen in display views.
function gaugesShown() {
  return page.panel.gauges.filter((gauge) => gauge.window === page.panel.window);
}

function showOverlays() {
  const overlays = $("overlays");
  overlays.replaceChildren();
  if (!page.panel) return;
  for (const gauge of gaugesShown()) {
    const [x, y, w, h] = gauge.box;
    const box = document.createElement("div");
    box.className = `gauge-box ${gauge.state}`;
    box.dataset.gauge = gauge.name;
    Object.assign(box.style, {
      left: `${x * page.zoom}px`, top: `${y * page.zoom}px`, width: `${w * page.zoom}px`, height: `${h * page.zoom}px`,
    });
    if (gauge.state === "failed") {
      const why = document.createElement("div");
      // A gauge in the right half has its note run leftwards, so that it stays on the page.
      why.className = x + w / 2 > page.panel.width / 2 ? "why right" : "why";
      why.textContent = gauge.failure;
      box.append(why);
    }
    overlays.append(box);
  }
  if (!$("areas").checked) return;
  for (const gauge of gaugesShown())
    for (const area of gauge.areas) {
      const [x, y, w, h] = area.box;
      const outline = document.createElement("div");
      outline.className = "area";
      outline.title = `${gauge.name}: cursor ${area.cursor}, flags ${area.flags}`;
      Object.assign(outline.style, {
        left: `${x * page.zoom}px`, top: `${y * page.zoom}px`, width: `${w * page.zoom}px`, height: `${h * page.zoom}px`,
      });
      overlays.append(outline);
    }
}

function showValues(values) {
  Object.assign(page.values, values);
  for (const [token, value] of Object.entries(values)) {
    for (const { slider, box } of page.controls.get(token) || []) {
      if (typeof value === "number") slider.value = value;
      if (!box.dataset.editing) {
        box.value = showValueText(value);
        box.classList.remove("bad");
      }
    }
  }
}

function addLog(entry) {
  const log = $("log");
  const item = document.createElement("li");
  item.className = entry.kind;
  const frame = document.createElement("span");
  frame.className = "frame";
  frame.textContent = entry.frame === undefined ? "" : `frame ${entry.frame}`;
  item.append(frame);
  if (entry.gauge) {
    const who = document.createElement("span");
    who.className = "who";
    who.textContent = entry.gauge;
    item.append(who);
  }
  item.append(entry.text);
  log.append(item);
  if (entry.kind === "override" && entry.token) showOverride(entry);
  while (log.children.length > LOG_KEPT) log.firstChild.remove();
  log.scrollTop = log.scrollHeight;
}

function showSource(source) {
  if (source.name === "recording") return showRecording(source.status);
  const links = $("links");
  let badge = links.querySelector(`[data-source="${source.name}"]`);
  if (!badge) {
    badge = document.createElement("span");
    badge.dataset.source = source.name;
    links.append(badge);
  }
  badge.className = `link ${source.status.linked ? "linked" : ""}`;
  badge.textContent = `${source.name}: ${source.status.text || (source.status.linked ? "linked" : "not linked")}`;
}

function showRecording(status) {
  page.recording = status;
  const loaded = status.loaded;
  $("recording-play").disabled = !loaded;
  $("recording-time").disabled = !loaded;
  $("recording-play").textContent = status.playing ? "Stop" : "Play";
  if (!loaded) {
    $("recording-readout").textContent = status.text || "no recording";
    return;
  }
  const time = $("recording-time");
  time.max = status.length;
  if (document.activeElement !== time) time.value = status.time;
  $("recording-readout").textContent = `${status.file}: ${status.time.toFixed(1)} of ${status.length.toFixed(1)} s`;
}

function panelPoint(event) {
  const rect = canvas.getBoundingClientRect();
  return {
    x: Math.floor((event.clientX - rect.left) / page.zoom),
    y: Math.floor((event.clientY - rect.top) / page.zoom),
  };
}

function areaAt(point) {
  if (!page.panel) return null;
  for (const gauge of gaugesShown())
    for (const area of gauge.areas) {
      const [x, y, w, h] = area.box;
      if (point.x >= x && point.y >= y && point.x < x + w && point.y < y + h) return { gauge, area };
    }
  return null;
}

// The gauge's own pixel under a window pixel, as the host maps a click: through the box the gauge is scaled into.
function gaugePixel(gauge, point) {
  const [x, y, w, h] = gauge.box;
  const [ownW, ownH] = gauge.own;
  if (!ownW || !ownH) return [point.x - x, point.y - y];
  return [Math.min(ownW - 1, Math.floor((point.x + 0.5 - x) * ownW / w)),
          Math.min(ownH - 1, Math.floor((point.y + 0.5 - y) * ownH / h))];
}

function gaugeAt(point) {
  if (!page.panel) return null;
  let found = null;
  for (const gauge of gaugesShown()) {
    const [x, y, w, h] = gauge.box;
    if (point.x >= x && point.y >= y && point.x < x + w && point.y < y + h) found = gauge;
  }
  return found;
}

canvas.addEventListener("mousemove", (event) => {
  const point = panelPoint(event);
  const hit = areaAt(point);
  canvas.style.cursor = hit ? CURSORS[hit.area.cursor] || "default" : "default";
  const gauge = gaugeAt(point);
  $("pointer").textContent = `window ${point.x}, ${point.y}` +
    (gauge ? `   ${gauge.name} ${gaugePixel(gauge, point).join(", ")}` : "") +
    (hit ? `   click area, cursor ${hit.area.cursor}, flags ${hit.area.flags}` : "");
});
canvas.addEventListener("mousedown", (event) => {
  if (event.button !== 0 && event.button !== 2) return;
  const point = panelPoint(event);
  page.pendingChange = performance.now();
  send({ type: "click", x: point.x, y: point.y, button: event.button === 0 ? "left" : "right" });
});
canvas.addEventListener("contextmenu", (event) => event.preventDefault());

// The largest zoom, in twentieths, at which the whole window fits the panel's view.
function fitZoom() {
  const view = $("panel-view");
  const style = getComputedStyle(view);
  const width = view.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  const height = view.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom) -
    $("pointer").offsetHeight - 8;
  const zoom = Math.min(width / canvas.width, height / canvas.height);
  return Math.max(0.1, Math.floor(zoom * 20) / 20);
}

function applyZoom() {
  if (page.fit) page.zoom = fitZoom();
  canvas.style.width = `${canvas.width * page.zoom}px`;
  canvas.style.height = `${canvas.height * page.zoom}px`;
  $("zoom").options[0].textContent = page.fit ? `Fit (${Math.round(page.zoom * 100)}%)` : "Fit";
  showOverlays();
}
window.addEventListener("resize", () => { if (page.fit) applyZoom(); });

function download(blob, name) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(blob);
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

$("run").onclick = () => send({ type: "run" });
$("pause").onclick = () => send({ type: "pause" });
$("step").onclick = () => send({ type: "step" });
$("night").onchange = () => send({ type: "night", on: $("night").checked });
$("zoom").onchange = () => {
  page.fit = $("zoom").value === "fit";
  if (!page.fit) page.zoom = Number($("zoom").value);
  applyZoom();
};
$("areas").onchange = showOverlays;
$("save-png").onclick = () => canvas.toBlob((blob) => download(blob, "panel.png"), "image/png");
$("log-clear").onclick = () => $("log").replaceChildren();
$("recording-file").onchange = async () => {
  const input = $("recording-file");
  if (!input.files.length) return;
  send({ type: "source", source: "recording", action: "load", file: input.files[0].name, text: await input.files[0].text() });
  input.value = "";
};
$("recording-play").onclick = () =>
  send({ type: "source", source: "recording", action: page.recording && page.recording.playing ? "stop" : "play" });
$("recording-time").oninput = () =>
  send({ type: "source", source: "recording", action: "seek", time: Number($("recording-time").value) });

connect();
