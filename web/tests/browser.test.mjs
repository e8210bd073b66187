// The live page in a real browser against a real game: nats-server with a WebSocket
// port, tamberline_host with a manifest, the page served from its build, all on
// loopback and free ports. Headless Debian chromium, driven by playwright-core.
//
//   node web/tests/browser.test.mjs --build-dir BUILD --manifest GAME.json
//        [--host PROGRAM] [--world-map PROGRAM] [--modules-dir DIR] [--screenshot FILE.png]
//
// Exits 0 when every check holds, 1 on the first that does not, and 77 (skipped) with
// a line saying why when no browser can start here.
import { execFile, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '..');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

function skip(reason) {
  console.log(`SKIPPED: no browser can start: ${reason}`);
  process.exit(SKIP);
}

const buildDir = path.resolve(option('--build-dir', path.join(webDir, '..', 'build')));
const manifestPath = path.resolve(option('--manifest', path.join(webDir, '..', 'examples', 'world.json')));
const screenshotPath = option('--screenshot');
const hostProgram = path.resolve(option('--host', path.join(buildDir, 'bin', 'tamberline_host')));
const worldMapProgram = path.resolve(option('--world-map', path.join(buildDir, 'bin', 'world_map')));
const modulesDir = path.resolve(option('--modules-dir', path.join(buildDir, 'modules')));

if (!existsSync(path.join(webDir, 'node_modules', 'playwright-core'))) {
  skip(`${path.join(webDir, 'node_modules')} is missing: run "npm ci" in ${webDir}`);
}
const chromiumPath = [process.env.CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']
  .find((candidate) => candidate && existsSync(candidate));
if (!chromiumPath) skip("chromium is not installed (Debian's package chromium)");

const { chromium } = await import('playwright-core');
const { connect } = await import('@nats-io/transport-node');
const { GameClient } = await import('../src/client.js');
const { topicSubject } = await import('../src/wire.js');
const { FEATURE_COLOURS } = await import('../src/palette.js');
const { buildPage } = await import('../build.mjs');
const { pageConfig, startServer } = await import('../serve.mjs');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const children = [];
let failed = false;

function check(condition, what, detail = '') {
  if (!condition) {
    failed = true;
    throw new Error(`FAILED: ${what}${detail ? `: ${detail}` : ''}`);
  }
  console.log(`ok - ${what}${detail ? ` (${detail})` : ''}`);
}

// Waits for a condition by polling it; the timeout is a safety net, not a measurement.
async function until(what, probe, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`FAILED: ${what}: not within ${timeoutMs} ms`);
    await sleep(50);
  }
}

function startProcess(name, command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  child.output = '';
  const keep = (chunk) => {
    child.output += chunk;
    if (child.output.length > 1 << 20) child.output = child.output.slice(-(1 << 19));
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.label = name;
  children.push(child);
  return child;
}

async function stopProcess(child) {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
    const stopped = await Promise.race([child.exited, sleep(5000).then(() => null)]);
    if (!stopped) {
      child.kill('SIGKILL');
      await child.exited;
    }
  }
}

// nats-server picks free ports itself (-1) the first time; a restart takes the same ones.
// Three users: the host and the test may do anything, the page's user may publish only
// on the request subjects it needs, as the README's deployment note says.
const PASSWORDS = { host: 'host-secret', tester: 'tester-secret', viewer: 'viewer-secret' };

async function startNats(scratch, viewer, ports) {
  const file = path.join(scratch, ports ? 'nats-again.conf' : 'nats.conf');
  const list = (subjects) => `[${subjects.map((s) => JSON.stringify(s)).join(', ')}]`;
  await writeFile(file, [
    'host: 127.0.0.1',
    `port: ${ports ? ports.client : -1}`,
    `websocket { host: 127.0.0.1, port: ${ports ? ports.ws : -1}, no_tls: true }`,
    'authorization { users: [',
    `  { user: host, password: "${PASSWORDS.host}" }`,
    `  { user: tester, password: "${PASSWORDS.tester}" }`,
    `  { user: viewer, password: "${PASSWORDS.viewer}", permissions: {`,
    `      publish: ${list(viewer.publish)}, subscribe: ${list(viewer.subscribe)} } }`,
    '] }',
    '',
  ].join('\n'));
  const child = startProcess('nats-server', 'nats-server', ['-c', file]);
  const found = await until('nats-server is ready', () => {
    if (child.exitCode !== null) throw new Error(`FAILED: nats-server exited:\n${child.output}`);
    const ws = /websocket clients on ws:\/\/127\.0\.0\.1:(\d+)/.exec(child.output);
    const client = /client connections on 127\.0\.0\.1:(\d+)/.exec(child.output);
    return ws && client && /Server is ready/.test(child.output)
      ? { ws: Number(ws[1]), client: Number(client[1]) } : null;
  }, 10000);
  child.ports = found;
  return child;
}

// The manifest as given, with its plugins taken from this build tree, NATS on the test's
// server, and a tick report after every tick when the game has a clock.
async function writeManifest(scratch, manifest, natsClientPort) {
  for (const module of manifest.modules) {
    const built = path.join(modulesDir, path.basename(module.plugin));
    module.plugin = existsSync(built) ? built : path.resolve(path.dirname(manifestPath), module.plugin);
  }
  const passwordFile = path.join(scratch, 'host-password');
  await writeFile(passwordFile, PASSWORDS.host);
  manifest.nats = { ...(manifest.nats || {}), servers: [`nats://127.0.0.1:${natsClientPort}`],
                    user: 'host', password_file: passwordFile };
  if (manifest.clock) manifest.clock.report_every_ticks = 1;
  manifest.logs = { console: 'warn', file: 'off' };
  const file = path.join(scratch, 'game.json');
  await writeFile(file, JSON.stringify(manifest, null, 2));
  return manifest;
}

const unwrap = (reply) => (reply && reply.source !== undefined && reply.data ? reply.data : reply);

async function askUntilAnswered(client, topic, body) {
  return until(`an answer to ${body.type} on ${topic}`, async () => {
    try {
      return await client.request(topic, body, { timeoutMs: 500 });
    } catch {
      return null;
    }
  }, 30000);
}

// The colour of pixel (x, y) of a PNG, decoded by the browser itself.
async function pngPixels(page, file, points) {
  const data = (await readFile(file)).toString('base64');
  return page.evaluate(async ({ data, points }) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    return points.map(([x, y]) => Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, { data, points });
}

async function main() {
  let browser;
  try {
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true,
                                      args: ['--no-sandbox'] });
  } catch (error) {
    skip(`${chromiumPath} did not start: ${String(error.message).split('\n')[0]}`);
  }
  const scratchRoot = path.join(buildDir, 'web-tests');
  await mkdir(scratchRoot, { recursive: true });
  const scratch = await mkdtemp(path.join(scratchRoot, `${path.basename(manifestPath, '.json')}-`));

  const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
  const config = pageConfig(manifest, {});
  const requestParts = [config.map, config.market, config.settlements, config.control].filter(Boolean);
  const viewer = {
    publish: requestParts.map((part) => topicSubject(config.prefix, part.request_topic)),
    subscribe: [`_reply.${config.prefix}.>`]
      .concat([config.control && config.control.report_topic, config.market.price_topic]
        .filter(Boolean).map((topic) => topicSubject(config.prefix, topic))),
  };
  let nats = await startNats(scratch, viewer);
  const { ports } = nats;
  config.nats_ws = `ws://127.0.0.1:${ports.ws}`;
  await writeManifest(scratch, manifest, ports.client);
  const host = startProcess('tamberline_host', hostProgram, [path.join(scratch, 'game.json')],
                            { cwd: scratch });

  const nc = await connect({ servers: `127.0.0.1:${ports.client}`, maxReconnectAttempts: -1,
                             reconnectTimeWait: 250, user: 'tester', pass: PASSWORDS.tester });
  const topics = Object.fromEntries(requestParts.map((p) => [p.request_topic, p.reply_topic]));
  const game = new GameClient(nc, { prefix: config.prefix, requestTopics: topics });
  await game.ready();
  await askUntilAnswered(game, config.map.request_topic, { type: 'get_world_info' });
  const hostStatus = async () => {
    const reply = await game.request(config.control.request_topic, { type: 'status' });
    if (reply.status !== 'success') check(false, 'the host answers status', JSON.stringify(reply));
    return reply;
  };
  if (config.control) await askUntilAnswered(game, config.control.request_topic, { type: 'status' });

  const dist = await buildPage(path.join(scratch, 'page'));
  const { server, url } = await startServer({ dir: dist, config });
  const page = await browser.newPage({ viewport: { width: 1330, height: 700 } });
  page.on('pageerror', (error) => console.log(`page error: ${error.message}`));
  const read = (expression) => page.evaluate(expression);

  try {
    // The page's user may send what the page needs and nothing else: a publish beyond
    // it is refused, so the page's own record of refusals (checked at the end) is empty
    // only if every publish it made was a request it may send.
    const probe = await connect({ servers: `127.0.0.1:${ports.client}`, user: 'viewer',
                                  pass: PASSWORDS.viewer });
    const refused = (async () => {
      for await (const status of probe.status()) {
        if (status.type === 'error') return String(status.error && status.error.message);
      }
      return '';
    })();
    probe.publish(topicSubject(config.prefix, 'economy:response'), new Uint8Array(1));
    const refusal = await Promise.race([refused, sleep(5000).then(() => '')]);
    await probe.close();
    check(/permission/i.test(refusal), "nats-server refuses the page's user a publish beyond requests",
          refusal);

    // The page's server hands out its folder and nothing outside it, by name or by link.
    await symlink(path.join(scratch, 'game.json'), path.join(dist, 'linked.json'));
    const statuses = [];
    for (const name of ['index.html', '%2e%2e/game.json', '..%2fgame.json', 'linked.json']) {
      statuses.push((await fetch(`${url}${name}`)).status);
    }
    check(statuses.join(',') === '200,404,404,404',
          "the page's server serves nothing outside its folder", statuses.join(','));

    await page.goto(`${url}?user=viewer`);
    await page.fill('#login-password', PASSWORDS.viewer);
    await page.click('#login button');

    // The map: first picture, then every chunk, in world_map's colours.
    await until('the first chunk of the map is drawn', () => read('window.tamberline?.firstPictureMs'));
    const firstPicture = await read('window.tamberline.firstPictureMs');
    const region = await until('every chunk of the map is drawn', () => read(
      `(() => { const t = window.tamberline; const r = t.region;
                return r && t.chunksDrawn >= r.chunksW * r.chunksH ? r : null; })()`));
    const wholeMap = await read('window.tamberline.wholeMapMs');
    // From the navigation's start, the automated login included.
    console.log(`first picture of the map: ${firstPicture.toFixed(0)} ms after opening the page; ` +
                `all ${region.chunksW * region.chunksH} chunks at ${wholeMap.toFixed(0)} ms`);
    const settlements = await read('window.tamberline.settlements');
    if (config.settlements) {
      check(settlements.length > 0, 'the page has the settlements', `${settlements.length} settlements`);
      const marked = await read(`(() => {
        const t = window.tamberline; const r = t.region;
        const overlay = document.getElementById('map-overlay').getContext('2d');
        return t.settlements.filter((s) => {
          const x = Math.floor((s.x - r.chunkX * 64 + 0.5) * r.scale);
          const y = Math.floor((s.y - r.chunkY * 64 + 0.5) * r.scale);
          return x >= 0 && y >= 0 && x < r.chunksW * 64 * r.scale && y < r.chunksH * 64 * r.scale &&
                 overlay.getImageData(x, y, 1, 1).data[3] > 0;
        }).length; })()`);
      check(marked === settlements.length, 'every settlement is marked on the map',
            `${marked} of ${settlements.length}`);
    }
    const mapConfig = path.join(scratch, 'map-config.json');
    const mapModule = manifest.modules.find((m) => m.name === 'globalmap');
    await writeFile(mapConfig, JSON.stringify(mapModule.config || {}));
    const picture = path.join(scratch, 'world_map.png');
    await promisify(execFile)(worldMapProgram, [
      '--config', mapConfig, '--from', `${region.chunkX},${region.chunkY}`,
      '--size', `${region.chunksW},${region.chunksH}`, '--scale', '1', '--out', picture]);
    // Three tiles of different features, spread over the region.
    const width = region.chunksW * 64;
    const height = region.chunksH * 64;
    const candidates = [];
    for (let i = 1; i < 400; i++) {
      candidates.push([(i * 37) % width, (i * 53 + 11) % height]);
    }
    const candidateColours = await pngPixels(page, picture, candidates);
    const chosen = [];
    for (let i = 0; i < candidates.length && chosen.length < 3; i++) {
      const colour = candidateColours[i].join(',');
      if (!chosen.some((c) => c.colour === colour)) chosen.push({ tile: candidates[i], colour });
    }
    check(chosen.length === 3, "three tiles of different colours in world_map's picture");
    for (const { tile: [x, y], colour } of chosen) {
      const worldX = region.chunkX * 64 + x;
      const worldY = region.chunkY * 64 + y;
      const pixel = await read(`Array.from(document.getElementById('map').getContext('2d')
        .getImageData(${x * region.scale + (region.scale >> 1)},
                      ${y * region.scale + (region.scale >> 1)}, 1, 1).data.slice(0, 3)).join(',')`);
      const reply = await game.request(config.map.request_topic,
                                       { type: 'get_tile', tile_x: worldX, tile_y: worldY });
      const feature = reply.tile && reply.tile.feature;
      check(pixel === colour && FEATURE_COLOURS[feature].join(',') === colour,
            `tile (${worldX}, ${worldY}) is drawn in world_map's colour`,
            `${feature}: page ${pixel}, world_map ${colour}`);
    }

    // The prices: the chart's point at a tick is what get_prices answers at that tick.
    // With a clock a reply is stamped with the host's tick, and the chart keys its points
    // by it; without one, by the market's own tick count.
    const lastPoint = `(() => { const p = window.tamberline.prices; return p[p.length - 1] || null; })()`;
    const comparePrices = async () => {
      const answer = await game.request(config.market.request_topic, { type: 'get_prices' });
      const prices = unwrap(answer);
      const stamp = answer.stamp || prices.stamp;
      const tick = config.control ? stamp && stamp.tick : prices.simulation_tick;
      check(typeof tick === 'number', 'get_prices over NATS names its tick', JSON.stringify(stamp));
      const point = await until(`the chart has tick ${tick}`, () => read(
        `window.tamberline.prices.find((p) => p.tick === ${tick}) || null`));
      const item = Object.keys(prices.market_data).sort()[0];
      check(point.prices[item] === prices.market_data[item].price,
            `the chart's ${item} price at tick ${tick} equals get_prices over NATS`,
            `${point.prices[item]}`);
      const all = Object.entries(prices.market_data).every(([name, m]) => point.prices[name] === m.price);
      check(all, `every item's price at tick ${tick} equals get_prices over NATS`);
    };

    if (!config.control) {
      for (let i = 0; i < 3; i++) {
        await game.request(config.market.request_topic, { type: 'simulate_tick' });
      }
      await until('the chart grows to market tick 3', () => read(`${lastPoint}?.tick >= 3`));
      await comparePrices();
    } else {
      // The clock: it runs, pause holds it, step moves it by one.
      const t0 = await until('the page shows a tick', () => read('window.tamberline.tick !== null'))
        && await read('window.tamberline.tick');
      await until('the tick shown advances', () => read(`window.tamberline.tick > ${t0}`));
      check(true, 'the tick shown advances', `from ${t0}`);

      await page.click('#pause');
      await until('the page shows the host paused', () => read(
        `window.tamberline.mode === 'paused' && document.getElementById('control-answer').textContent.includes('done')`));
      const paused = await hostStatus();
      check(paused.mode === 'paused', 'the host is paused after the page pressed pause');
      const shownAtPause = await read('window.tamberline.tick');
      await sleep(1000);
      const after = await hostStatus();
      const shownAfter = await read('window.tamberline.tick');
      check(after.tick === paused.tick && shownAfter === shownAtPause && shownAfter === paused.tick,
            'the tick stays put for 1 s while paused',
            `host ${paused.tick} -> ${after.tick}, page ${shownAtPause} -> ${shownAfter}`);

      await comparePrices();

      await page.click('#step');
      await until('the page shows the stepped tick', () => read(`window.tamberline.tick === ${paused.tick + 1}`));
      const stepped = await hostStatus();
      check(stepped.tick === paused.tick + 1 && stepped.mode === 'paused',
            'step moves the tick by one and stays paused', `${paused.tick} -> ${stepped.tick}`);
      await comparePrices();

      // Keeping up: 60 ticks a second for 10 s, ticks the page received against ticks
      // the host published. A measured figure, printed, not a pass or fail.
      await page.fill('#rate', '60');
      await page.click('#set-rate');
      await until('the host runs at 60 Hz', async () => (await hostStatus()).rate_hz === 60);
      await page.click('#resume');
      await until('the host runs again', async () => (await hostStatus()).mode !== 'paused');
      const before = await hostStatus();
      const pageBefore = await read('({ r: window.tamberline.reportsReceived, f: window.tamberline.framesWithNewTick, p: window.tamberline.broadcastsReceived })');
      await sleep(10000);
      const end = await hostStatus();
      const pageEnd = await read('({ r: window.tamberline.reportsReceived, f: window.tamberline.framesWithNewTick, t: window.tamberline.tick, p: window.tamberline.broadcastsReceived })');
      const published = end.tick - before.tick;
      const received = pageEnd.r - pageBefore.r;
      console.log(`keep-up at 60 Hz over 10 s: the host published ${published} ticks, the page ` +
                  `received ${received} tick reports (${(100 * received / Math.max(1, published)).toFixed(1)} %), ` +
                  `drew ${pageEnd.f - pageBefore.f} frames with a new tick; shown tick ${pageEnd.t} ` +
                  `when the host answered ${end.tick} (${end.tick - pageEnd.t} behind)` +
                  (config.market.price_topic ? `; ${pageEnd.p - pageBefore.p} price broadcasts received` : ''));
      check(published > 0 && received > 0, 'ticks were published and shown at 60 Hz');
    }

    if (screenshotPath) {
      await page.screenshot({ path: path.resolve(screenshotPath), fullPage: true });
      console.log(`screenshot written to ${path.resolve(screenshotPath)}`);
    }

    // The server restarts: the page says so, and goes on once it is back.
    await stopProcess(nats);
    await until('the page says the connection is lost', () => read(
      `document.getElementById('note').textContent.includes('reconnecting')`));
    check(true, 'the page says the connection is lost');
    nats = await startNats(scratch, viewer, ports);
    await until('the page says it reconnected', () => read(
      `document.getElementById('note').textContent.includes('Reconnected')`), 30000);
    check(true, 'the page says it reconnected');
    if (config.control) {
      const t = await read('window.tamberline.tick');
      await until('the tick shown advances after the restart', () => read(`window.tamberline.tick > ${t}`), 30000);
      check(true, 'the tick shown advances after the restart');
    } else {
      const before = await read(`${lastPoint}.tick`);
      await askUntilAnswered(game, config.market.request_topic, { type: 'simulate_tick' });
      await until('the chart grows after the restart',
                  () => read(`${lastPoint}.tick > ${before}`), 30000);
      check(true, 'the chart grows after the restart');
    }
    const errors = await read('window.tamberline.errors.filter((e) => !/no answer/.test(e))');
    check(errors.length === 0, 'the page met no errors (no refused publish) beyond unanswered requests',
          errors.join('; '));
    // A crash the sanitizers report, or any other, ends the host with another status.
    await stopProcess(host);
    const { code, signal } = await host.exited;
    check(code === 0 && /tamberline_host stopped /.test(host.output),
          'the host stops cleanly after the run', `status ${code}${signal ? `, signal ${signal}` : ''}`);
  } catch (error) {
    failed = true;
    throw error;
  } finally {
    server.close();
    await browser.close().catch(() => {});
    await nc.close().catch(() => {});
    for (const child of children.slice().reverse()) await stopProcess(child);
    if (failed || process.exitCode) {
      console.log(`host output:\n${host.output.slice(-4000)}`);
    } else {
      await rm(scratch, { recursive: true, force: true });
    }
  }
}

const safety = setTimeout(() => {
  console.log('FAILED: the test did not finish within 170 s');
  for (const child of children) child.kill('SIGKILL');
  process.exit(1);
}, 170000);

try {
  await main();
  console.log('all checks passed');
  clearTimeout(safety);
  process.exit(0);
} catch (error) {
  console.log(error.message.startsWith('FAILED') ? error.message : `FAILED: ${error.stack}`);
  failed = true;
  for (const child of children) child.kill('SIGKILL');
  process.exit(1);
}
