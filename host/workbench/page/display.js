// The display view: a window of the panel, or one gauge of it (display?gauge=NAME, display?window=N), filling the
// screen with its proportions kept. The host draws the picture at the screen's own pixels (the device pixel ratio
// included), so the page only puts what arrives on its canvas. Clicks and taps go to the gauges' mouse areas: a
// tap is a left click, a long press a right click; a tap where no gauge takes clicks asks for full screen. When
// the host goes away the view says so on the picture and connects again by itself.
"use strict";

const LONG_PRESS_MS = 500;   // a finger held this long is a right click
const TAP_SLOP_PX = 12;      // how far (CSS pixels) a finger may wander and still tap or press
const RECONNECT_MS = 1000;
const RESIZE_SETTLE_MS = 120;

const CURSORS = { 1: "n-resize", 2: "s-resize", 5: "pointer" };

const query = new URLSearchParams(location.search);
const display = {
  socket: null,
  view: null,        // the host's last word on this view: title, picture size, mouse areas
  asked: null,       // the size last asked for, in device pixels
  connected: false,
  awaySince: null,
  refused: null,     // why the host refused the view, when it did
  // What the tests and the bench read.
  pictures: 0,
  lastPicture: 0,
  bytes: 0,
  errors: [],
  lastClick: null,   // the host's answer to the last click
  pinging: null,     // the timer of the view's pings, which keep its socket open while it only watches
};
window.display = display;

const canvas = document.getElementById("picture");
const context = canvas.getContext("2d");
const notice = document.getElementById("notice");

function socketAddress() {
  const token = query.get("token");
  return `ws://${location.host}/display/socket` + (token ? `?token=${encodeURIComponent(token)}` : "");
}

function send(message) {
  if (display.socket && display.socket.readyState === WebSocket.OPEN) display.socket.send(JSON.stringify(message));
}

// The room the picture has, in device pixels: the whole window.
function room() {
  const ratio = window.devicePixelRatio || 1;
  return { width: Math.max(1, Math.round(window.innerWidth * ratio)),
           height: Math.max(1, Math.round(window.innerHeight * ratio)), ratio };
}

function askForView() {
  const { width, height } = room();
  display.asked = { width, height };
  const message = { type: "view", width, height };
  if (query.has("gauge")) message.gauge = query.get("gauge");
  if (query.has("window")) message.window = Number(query.get("window"));
  send(message);
}

function connect() {
  let socket;
  try {
    socket = new WebSocket(socketAddress());
  } catch (failure) {
    away(String(failure));
    return;
  }
  socket.binaryType = "arraybuffer";
  display.socket = socket;
  socket.onopen = () => {
    display.connected = true;
    display.refused = null;
    askForView();
  };
  socket.onclose = (event) => {
    clearInterval(display.pinging);
    const was = display.connected;
    display.connected = false;
    if (display.socket !== socket) return;
    display.socket = null;
    findOutWhy(was ? event.reason : "").then(() => setTimeout(connect, RECONNECT_MS));
  };
  socket.onmessage = (event) => {
    if (typeof event.data === "string") receive(JSON.parse(event.data));
    else showPicture(event.data);
  };
}

// A socket that closed or never opened: the host is away, or it answers and refuses (a missing or wrong access
// token), which the page's own address tells.
async function findOutWhy(reason) {
  try {
    const answer = await fetch(location.href, { cache: "no-store" });
    if (answer.status === 401 || answer.status === 403) {
      display.refused = (await answer.text()).trim();
      showNotice(`The host refused this view. ${display.refused}`, "", "refused");
      canvas.classList.add("away");
      return;
    }
    if (answer.ok) {
      canvas.classList.add("away");
      showNotice("The host closed this view's connection: connecting again…", reason);
      return;
    }
  } catch (failure) {
    // No answer: the host is away.
  }
  away(reason);
}

function away(reason) {
  if (display.awaySince === null) display.awaySince = Date.now();
  canvas.classList.add("away");
  showAway(reason);
}

function showAway(reason) {
  const seconds = Math.round((Date.now() - display.awaySince) / 1000);
  showNotice("The host is away: connecting again…",
             `${reason ? reason + "; " : ""}the picture is the last one it sent` + (seconds >= 2 ? `, ${seconds} s ago` : ""));
}

setInterval(() => {
  if (display.awaySince !== null && !display.connected && display.refused === null) showAway("");
}, 1000);

function showNotice(text, detail, kind) {
  notice.hidden = false;
  notice.className = kind || "";
  notice.replaceChildren(text);
  if (detail) {
    const small = document.createElement("small");
    small.textContent = detail;
    notice.append(small);
  }
}

function hideNotice() {
  notice.hidden = true;
  canvas.classList.remove("away");
}

function receive(message) {
  switch (message.type) {
    case "view":
      display.view = message;
      document.title = message.title || "Panel";
      placeCanvas(message.width, message.height);
      if (display.awaySince !== null || display.errors.length) hideNotice();
      display.awaySince = null;
      break;
    case "error":
      display.errors.push(message);
      showNotice(message.message, "", "refused");
      break;
    case "clicked":
      display.lastClick = message;
      break;
    case "keepalive":
      // A view only watches: its pings tell the host it is still there.
      clearInterval(display.pinging);
      display.pinging = setInterval(() => send({ type: "ping" }), message.ping_seconds * 1000);
      break;
    default:
      break;
  }
}

function placeCanvas(width, height) {
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  // One picture pixel on one device pixel.
  const ratio = room().ratio;
  canvas.style.width = `${width / ratio}px`;
  canvas.style.height = `${height / ratio}px`;
}

function showPicture(buffer) {
  display.bytes += buffer.byteLength;
  const shown = readPicture(buffer);
  if (canvas.width !== shown.width || canvas.height !== shown.height) placeCanvas(shown.width, shown.height);
  if (shown.pixels) context.putImageData(new ImageData(shown.pixels, shown.w, shown.h), shown.x, shown.y);
  display.pictures += 1;
  display.lastPicture = performance.now();
  if (display.awaySince !== null) {
    display.awaySince = null;
    hideNotice();
  }
}

// The picture pixel under a point of the page.
function picturePoint(clientX, clientY) {
  const box = canvas.getBoundingClientRect();
  return {
    x: Math.floor((clientX - box.left) * canvas.width / box.width),
    y: Math.floor((clientY - box.top) * canvas.height / box.height),
    inside: clientX >= box.left && clientY >= box.top && clientX < box.right && clientY < box.bottom,
  };
}

function areaAt(point) {
  if (!display.view) return null;
  for (const area of display.view.areas) {
    const [x, y, w, h] = area.box;
    if (point.x >= x && point.y >= y && point.x < x + w && point.y < y + h) return area;
  }
  return null;
}

function click(point, button) {
  if (!point.inside) return;
  send({ type: "click", x: point.x, y: point.y, button });
  if (button === "left" && !areaAt(point)) fullScreen();
}

function fullScreen() {
  const root = document.documentElement;
  if (document.fullscreenElement || !root.requestFullscreen) return;
  root.requestFullscreen({ navigationUI: "hide" }).catch(() => {});
}

// A finger: a tap (short, where it went down) is a left click; held still for LONG_PRESS_MS it is a right click.
const presses = new Map();

canvas.addEventListener("pointerdown", (event) => {
  if (event.pointerType === "mouse") {
    if (event.button === 0 || event.button === 2)
      click(picturePoint(event.clientX, event.clientY), event.button === 0 ? "left" : "right");
    return;
  }
  event.preventDefault();
  const ring = document.createElement("div");
  ring.className = "press";
  ring.style.left = `${event.clientX}px`;
  ring.style.top = `${event.clientY}px`;
  document.body.append(ring);
  const press = { x: event.clientX, y: event.clientY, ring, done: false };
  press.timer = setTimeout(() => {
    press.done = true;
    ring.remove();
    click(picturePoint(press.x, press.y), "right");
  }, LONG_PRESS_MS);
  presses.set(event.pointerId, press);
});

function endPress(event, tapped) {
  const press = presses.get(event.pointerId);
  if (!press) return;
  presses.delete(event.pointerId);
  clearTimeout(press.timer);
  press.ring.remove();
  if (tapped && !press.done) click(picturePoint(press.x, press.y), "left");
}

canvas.addEventListener("pointermove", (event) => {
  if (event.pointerType === "mouse") {
    const area = areaAt(picturePoint(event.clientX, event.clientY));
    canvas.style.cursor = area ? CURSORS[area.cursor] || "default" : "default";
    return;
  }
  const press = presses.get(event.pointerId);
  if (press && Math.hypot(event.clientX - press.x, event.clientY - press.y) > TAP_SLOP_PX) endPress(event, false);
});
canvas.addEventListener("pointerup", (event) => endPress(event, true));
canvas.addEventListener("pointercancel", (event) => endPress(event, false));
canvas.addEventListener("contextmenu", (event) => event.preventDefault());

// A new size (a turned tablet, a window made larger, full screen) asks the host for a picture of that size.
let settle = null;
function resized() {
  clearTimeout(settle);
  settle = setTimeout(() => {
    const { width, height } = room();
    if (!display.asked || display.asked.width !== width || display.asked.height !== height) askForView();
    else if (display.view) placeCanvas(display.view.width, display.view.height);
  }, RESIZE_SETTLE_MS);
}
window.addEventListener("resize", resized);
document.addEventListener("fullscreenchange", resized);

connect();
