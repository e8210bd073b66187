// The live view: the map around the settlements, the market's prices as they move, the
// host's clock and its controls, all asked of the game over NATS WebSocket.
import { wsconnect } from '@nats-io/nats-core';
import { GameClient, RequestTimeout } from './client.js';
import { featureColour } from './palette.js';
import { drawPriceChart } from './chart.js';

const CHUNK = 64;
const MAP_WIDTH = 640;
const MAP_HEIGHT = 512;
const MAX_MAP_CHUNKS = 4;
const MAX_CHART_POINTS = 2000;

const defaults = {
  nats_ws: `ws://${location.hostname || '127.0.0.1'}:8080`,
  prefix: 'tamberline',
  map: { request_topic: 'globalmap:request', reply_topic: 'globalmap:response' },
  market: { request_topic: 'economy:request', reply_topic: 'economy:response' },
  settlements: null,
  control: null,
};

// What the page knows, in one place, for the controls and for a test to read.
const state = {
  config: null,
  connected: false,
  reconnects: 0,
  firstPictureMs: null,
  wholeMapMs: null,
  region: null,
  chunksDrawn: 0,
  settlements: [],
  prices: [],
  status: null,
  tick: null,
  mode: null,
  reportsReceived: 0,
  broadcastsReceived: 0,
  lastReport: null,
  framesWithNewTick: 0,
  errors: [],
};
window.tamberline = state;

const $ = (id) => document.getElementById(id);
let client = null;
let dirty = true;

function note(text) {
  const element = $('note');
  element.textContent = text;
  element.hidden = !text;
}

function recordError(text) {
  state.errors.push(text);
  if (state.errors.length > 50) state.errors.shift();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function loadConfig() {
  let config = { ...defaults };
  try {
    const response = await fetch('config.json', { cache: 'no-store' });
    if (response.ok) config = { ...config, ...(await response.json()) };
  } catch {
    // Served without a configuration: the defaults and the address's parameters.
  }
  const params = new URLSearchParams(location.search);
  if (params.get('nats')) config.nats_ws = params.get('nats');
  if (params.get('prefix')) config.prefix = params.get('prefix');
  if (params.get('user')) config.user = params.get('user');
  return config;
}

function requestTopics(config) {
  const topics = {};
  for (const part of [config.map, config.market, config.settlements]) {
    if (part) topics[part.request_topic] = part.reply_topic;
  }
  if (config.control) topics[config.control.request_topic] = config.control.reply_topic;
  return topics;
}

// The market answers wrapped ({"source", "data"}) when its manifest names a source.
function unwrap(reply) {
  return reply && typeof reply === 'object' && 'data' in reply && 'source' in reply
    ? reply.data
    : reply;
}

// ---- the map ----

function chooseRegion(settlements) {
  if (settlements.length === 0) {
    return { chunkX: 0, chunkY: 0, chunksW: 2, chunksH: 2 };
  }
  const margin = 16;
  const xs = settlements.map((s) => s.x);
  const ys = settlements.map((s) => s.y);
  let x0 = Math.floor((Math.min(...xs) - margin) / CHUNK);
  let y0 = Math.floor((Math.min(...ys) - margin) / CHUNK);
  let x1 = Math.floor((Math.max(...xs) + margin) / CHUNK);
  let y1 = Math.floor((Math.max(...ys) + margin) / CHUNK);
  // Too wide a spread is cut around its middle: the map stays quick to draw.
  if (x1 - x0 + 1 > MAX_MAP_CHUNKS) {
    x0 = Math.floor((x0 + x1 + 1 - MAX_MAP_CHUNKS) / 2);
    x1 = x0 + MAX_MAP_CHUNKS - 1;
  }
  if (y1 - y0 + 1 > MAX_MAP_CHUNKS) {
    y0 = Math.floor((y0 + y1 + 1 - MAX_MAP_CHUNKS) / 2);
    y1 = y0 + MAX_MAP_CHUNKS - 1;
  }
  return { chunkX: x0, chunkY: y0, chunksW: x1 - x0 + 1, chunksH: y1 - y0 + 1 };
}

function drawChunk(chunk) {
  const { region } = state;
  const scale = region.scale;
  const side = CHUNK * scale;
  const image = new ImageData(side, side);
  const rows = Array.isArray(chunk.tiles) ? chunk.tiles : [];
  for (let ty = 0; ty < CHUNK; ty++) {
    const row = Array.isArray(rows[ty]) ? rows[ty] : [];
    for (let tx = 0; tx < CHUNK; tx++) {
      const tile = row[tx];
      const [r, g, b] = featureColour(tile && tile.feature);
      for (let py = 0; py < scale; py++) {
        let offset = ((ty * scale + py) * side + tx * scale) * 4;
        for (let px = 0; px < scale; px++) {
          image.data[offset++] = r;
          image.data[offset++] = g;
          image.data[offset++] = b;
          image.data[offset++] = 255;
        }
      }
    }
  }
  const left = (chunk.chunk_x - region.chunkX) * side;
  const top = (chunk.chunk_y - region.chunkY) * side;
  $('map').getContext('2d').putImageData(image, left, top);
  state.chunksDrawn++;
  if (state.firstPictureMs === null) state.firstPictureMs = performance.now();
  if (state.chunksDrawn === region.chunksW * region.chunksH) state.wholeMapMs = performance.now();
}

function drawSettlements() {
  const { region } = state;
  const overlay = $('map-overlay');
  const context = overlay.getContext('2d');
  context.clearRect(0, 0, overlay.width, overlay.height);
  if (state.settlements.length === 0) return;
  const largest = Math.max(1, ...state.settlements.map((s) => Number(s.population) || 0));
  context.font = '11px system-ui, sans-serif';
  context.textBaseline = 'middle';
  for (const s of state.settlements) {
    const x = (s.x - region.chunkX * CHUNK + 0.5) * region.scale;
    const y = (s.y - region.chunkY * CHUNK + 0.5) * region.scale;
    // The area grows with the population.
    const radius = 2 + 7 * Math.sqrt(Math.max(0, Number(s.population) || 0) / largest);
    context.beginPath();
    context.arc(x, y, radius, 0, 2 * Math.PI);
    context.fillStyle = 'rgba(200, 30, 30, 0.75)';
    context.fill();
    context.lineWidth = 1.5;
    context.strokeStyle = '#fff';
    context.stroke();
    const label = s.name;
    context.lineWidth = 3;
    context.strokeStyle = 'rgba(0, 0, 0, 0.7)';
    context.strokeText(label, x + radius + 3, y);
    context.fillStyle = '#fff';
    context.fillText(label, x + radius + 3, y);
  }
}

function listSettlements() {
  const rows = [...state.settlements]
    .sort((a, b) => (Number(b.population) || 0) - (Number(a.population) || 0))
    .map((s) => {
      const row = document.createElement('tr');
      for (const value of [s.name, formatNumber(Number(s.population)), `${s.x}, ${s.y}`]) {
        const cell = document.createElement('td');
        cell.textContent = value;
        row.append(cell);
      }
      return row;
    });
  $('settlements').replaceChildren(...rows);
  $('settlements-table').hidden = rows.length === 0;
}

// Populations move as the game runs: the marks follow, once a second.
async function refreshSettlements() {
  for (;;) {
    await sleep(1000);
    try {
      const reply = await client.request(state.config.settlements.request_topic,
                                         { type: 'get_settlements' }, { timeoutMs: 1000 });
      if (Array.isArray(reply.settlements)) {
        state.settlements = reply.settlements;
        drawSettlements();
        listSettlements();
      }
    } catch (error) {
      recordError(String(error));
    }
  }
}

async function loadSettlements() {
  const part = state.config.settlements;
  if (!part) return [];
  for (let attempt = 0; attempt < 3; attempt++) {
    try {
      const reply = await client.request(part.request_topic, { type: 'get_settlements' },
                                         { timeoutMs: 1000 });
      if (Array.isArray(reply.settlements)) return reply.settlements;
      recordError(`get_settlements: ${JSON.stringify(reply)}`);
      return [];
    } catch (error) {
      recordError(String(error));
    }
  }
  return [];
}

function placeMap(settlements) {
  const region = chooseRegion(settlements);
  region.scale = Math.max(1, Math.min(Math.floor(MAP_WIDTH / (CHUNK * region.chunksW)),
                                      Math.floor(MAP_HEIGHT / (CHUNK * region.chunksH))));
  state.region = region;
  for (const id of ['map', 'map-overlay']) {
    const canvas = $(id);
    canvas.width = region.chunksW * CHUNK * region.scale;
    canvas.height = region.chunksH * CHUNK * region.scale;
  }
  const first = `(${region.chunkX * CHUNK}, ${region.chunkY * CHUNK})`;
  $('map-caption').textContent =
    `${region.chunksW * CHUNK} × ${region.chunksH * CHUNK} tiles from ${first}`;
  drawSettlements();
}

// get_chunk is pure, so a chunk that got no answer is simply asked for again.
async function loadMap() {
  const { region } = state;
  const missing = [];
  for (let cy = region.chunkY; cy < region.chunkY + region.chunksH; cy++) {
    for (let cx = region.chunkX; cx < region.chunkX + region.chunksW; cx++) missing.push([cx, cy]);
  }
  const topic = state.config.map.request_topic;
  const worker = async () => {
    while (missing.length > 0) {
      const [cx, cy] = missing.shift();
      try {
        const reply = await client.request(topic, { type: 'get_chunk', chunk_x: cx, chunk_y: cy },
                                           { timeoutMs: 5000 });
        if (reply.status === 'success' && reply.chunk) {
          drawChunk(reply.chunk);
        } else {
          recordError(`get_chunk ${cx},${cy}: ${JSON.stringify(reply)}`);
        }
      } catch (error) {
        recordError(String(error));
        missing.push([cx, cy]);
        await sleep(500);
      }
    }
  };
  await Promise.all([worker(), worker()]);
}

// ---- the market ----

let pricesInFlight = false;
let pricesWanted = false;

function wantPrices() {
  pricesWanted = true;
  if (!pricesInFlight) fetchPrices();
}

// One get_prices at a time; ticks that arrive meanwhile ask for one more afterwards.
async function fetchPrices() {
  pricesInFlight = true;
  while (pricesWanted) {
    pricesWanted = false;
    try {
      const answer = await client.request(state.config.market.request_topic,
                                          { type: 'get_prices' }, { timeoutMs: 2000 });
      const reply = unwrap(answer);
      if (reply && reply.market_data) addPrices(reply, stampOf(answer));
    } catch (error) {
      recordError(String(error));
      if (!(error instanceof RequestTimeout)) await sleep(250);
    }
  }
  pricesInFlight = false;
}

// With a clock, a reply carries the tick after which the module answered it.
function stampOf(answer) {
  const stamp = answer && (answer.stamp || (answer.data && answer.data.stamp));
  return stamp && typeof stamp.tick === 'number' ? stamp.tick : null;
}

// A point per tick: the host's tick from the reply's stamp where the game has a clock,
// else the market's own tick count.
function addPrices(reply, hostTick) {
  addPoint({
    tick: hostTick === null ? Number(reply.simulation_tick) : hostTick,
    host_tick: hostTick,
    simulation_tick: Number(reply.simulation_tick),
    prices: Object.fromEntries(Object.entries(reply.market_data)
      .map(([item, entry]) => [item, Number(entry.price)])),
  }, true);
}

// The market's broadcast of each tick: {"tick", "prices": {item: price}}. A reply
// stamped with the same tick was answered after it (trades arrive between ticks),
// so it is never replaced by the broadcast.
function onPriceBroadcast(message) {
  if (!message || typeof message.tick !== 'number' || !message.prices ||
      typeof message.prices !== 'object') return;
  state.broadcastsReceived++;
  addPoint({
    tick: message.tick,
    host_tick: message.tick,
    simulation_tick: null,
    prices: Object.fromEntries(Object.entries(message.prices)
      .map(([item, price]) => [item, Number(price)])),
  }, false);
}

function addPoint(point, replaces) {
  const last = state.prices[state.prices.length - 1];
  if (last && last.tick === point.tick) {
    // A trade moves prices between ticks: the tick's point shows the latest reply.
    if (replaces) state.prices[state.prices.length - 1] = point;
  } else if (!last || point.tick > last.tick) {
    state.prices.push(point);
    if (state.prices.length > MAX_CHART_POINTS) state.prices.shift();
  }
  dirty = true;
}

function drawChart() {
  drawPriceChart({ canvas: $('chart'), legend: $('legend'), caption: $('chart-caption') }, state.prices);
}

// ---- the host's clock ----

function onTickReport(report) {
  if (!report || typeof report.tick !== 'number') return;
  state.reportsReceived++;
  state.lastReport = report;
  if (state.tick === null || report.tick > state.tick) {
    state.tick = report.tick;
    dirty = true;
  }
  wantPrices();
}

let statusInFlight = false;

async function fetchStatus() {
  if (statusInFlight || !client) return;
  statusInFlight = true;
  try {
    const reply = await client.request(state.config.control.request_topic, { type: 'status' },
                                       { timeoutMs: 1500 });
    if (reply.status === 'success') {
      // The rate field starts at the game's rate, until someone edits it.
      if (!state.status && typeof reply.rate_hz === 'number' && !$('rate').dataset.edited) {
        $('rate').value = String(reply.rate_hz);
      }
      state.status = reply;
      state.mode = reply.mode;
      // The status is newer than any report received before it was asked for.
      if (typeof reply.tick === 'number' && (state.tick === null || reply.tick > state.tick ||
                                              reply.mode === 'paused')) {
        state.tick = reply.tick;
      }
      dirty = true;
    }
  } catch (error) {
    recordError(String(error));
  } finally {
    statusInFlight = false;
  }
}

async function statusLoop() {
  for (;;) {
    await fetchStatus();
    // Without tick reports the status is the only news of the clock; the prices follow it.
    if (!state.lastReport) wantPrices();
    await sleep(250);
  }
}

async function control(body, label) {
  const answer = $('control-answer');
  answer.textContent = `${label}…`;
  try {
    const reply = await client.request(state.config.control.request_topic, body,
                                       { timeoutMs: 3000 });
    if (reply.status === 'success') {
      if (typeof reply.tick === 'number') state.tick = reply.tick;
      if (reply.mode) state.mode = reply.mode;
      answer.textContent = `${label}: done at tick ${reply.tick}`;
    } else {
      answer.textContent = `${label}: ${reply.error || JSON.stringify(reply)}`;
    }
    dirty = true;
  } catch (error) {
    answer.textContent = `${label}: ${error.message}`;
  }
  await fetchStatus();
  wantPrices();
}

function wireControls() {
  const enabled = Boolean(state.config.control);
  for (const id of ['pause', 'resume', 'step', 'set-rate', 'rate']) $(id).disabled = !enabled;
  if (!enabled) {
    $('control-answer').textContent = 'this game runs without a clock: no controls';
    return;
  }
  $('rate').oninput = () => { $('rate').dataset.edited = 'yes'; };
  $('pause').onclick = () => control({ type: 'pause' }, 'pause');
  $('resume').onclick = () => control({ type: 'resume' }, 'resume');
  $('step').onclick = () => control({ type: 'step', ticks: 1 }, 'step');
  $('set-rate').onclick = () => {
    const rate = Number($('rate').value);
    if (!(rate > 0)) {
      $('control-answer').textContent = 'rate: give a number above 0';
      return;
    }
    control({ type: 'set_rate', rate_hz: rate }, `rate ${rate} Hz`);
  };
}

// ---- showing it ----

const formatNumber = (value, digits = 0) =>
  (typeof value === 'number' && Number.isFinite(value) ? value.toFixed(digits) : '–');

function renderStatus() {
  const s = state.status;
  $('tick').textContent = state.tick === null ? '–' : String(state.tick);
  $('time').textContent = s ? `${formatNumber(s.time, 2)} s` : '–';
  $('mode').textContent = state.mode || '–';
  $('rate-shown').textContent = s ? `${formatNumber(s.rate_hz, 1)} Hz` : '–';
  $('lateness').textContent = s ? `${formatNumber(s.lateness_us)} µs` : '–';
  $('skipped').textContent = s ? formatNumber(s.ticks_skipped) : '–';
  const rows = [];
  for (const [name, m] of Object.entries((s && s.modules) || {})) {
    const row = document.createElement('tr');
    for (const value of [name, formatNumber(m.tick_us_p50), formatNumber(m.tick_us_p99),
                         formatNumber(m.messages_in), formatNumber(m.messages_out),
                         formatNumber(m.served)]) {
      const cell = document.createElement('td');
      cell.textContent = value;
      row.append(cell);
    }
    rows.push(row);
  }
  $('modules').replaceChildren(...rows);
}

let renderedTick = null;

function render() {
  if (dirty) {
    dirty = false;
    if (state.tick !== renderedTick) {
      renderedTick = state.tick;
      state.framesWithNewTick++;
    }
    renderStatus();
    drawChart();
  }
  requestAnimationFrame(render);
}

function showConnection(up, text) {
  const element = $('connection');
  element.textContent = text;
  element.className = `connection ${up ? 'up' : 'down'}`;
  state.connected = up;
}

async function watchConnection(nc, url) {
  for await (const status of nc.status()) {
    if (status.type === 'disconnect') {
      showConnection(false, `disconnected from ${url}`);
      note(`Lost the connection to NATS (${url}); reconnecting…`);
    } else if (status.type === 'error') {
      // A permission the server refused, among others: the page sent what it may not.
      recordError(`NATS: ${status.error && status.error.message}`);
    } else if (status.type === 'reconnect') {
      state.reconnects++;
      showConnection(true, `connected to ${url}`);
      note(`Reconnected to NATS at ${new Date().toLocaleTimeString()}.`);
      // Chunks still missing are asked for again by loadMap's own retries.
      wantPrices();
    }
  }
}

// A server that wants a user (the address's ?user=NAME) gets it with a password typed
// here; neither is kept beyond the connection.
function askCredentials(user) {
  const form = $('login');
  $('login-user').value = user;
  form.hidden = false;
  $('login-password').focus();
  return new Promise((resolve) => {
    form.onsubmit = (event) => {
      event.preventDefault();
      form.hidden = true;
      resolve({ user: $('login-user').value, pass: $('login-password').value });
    };
  });
}

async function main() {
  state.config = await loadConfig();
  const url = state.config.nats_ws;
  const credentials = state.config.user ? await askCredentials(state.config.user) : {};
  showConnection(false, `connecting to ${url}…`);
  const nc = await wsconnect({
    servers: url,
    name: 'tamberline-web',
    maxReconnectAttempts: -1,
    reconnectTimeWait: 250,
    waitOnFirstConnect: true,
    ...credentials,
  });
  showConnection(true, `connected to ${url}`);
  watchConnection(nc, url);
  client = new GameClient(nc, { prefix: state.config.prefix,
                                requestTopics: requestTopics(state.config) });
  await client.ready();
  wireControls();
  if (state.config.market.price_topic) {
    client.listen(state.config.market.price_topic, onPriceBroadcast);
  }
  if (state.config.control) {
    client.listen(state.config.control.report_topic, onTickReport);
    statusLoop();
  } else {
    setInterval(wantPrices, 500);
  }
  wantPrices();
  requestAnimationFrame(render);
  state.settlements = await loadSettlements();
  placeMap(state.settlements);
  listSettlements();
  if (state.config.settlements) refreshSettlements();
  await loadMap();
}

main().catch((error) => {
  recordError(String(error));
  note(`The page stopped: ${error.message}`);
});
