// Serves the built page on loopback, with the page's configuration (where NATS
// WebSocket listens, the game's topics) as /config.json.
//   node serve.mjs --nats-ws ws://127.0.0.1:PORT [--manifest GAME.json] [--prefix P]
//                  [--dir DIST] [--host 127.0.0.1] [--port 0]
// Port 0 takes a free port; the address is printed as "serving http://HOST:PORT/".
import { readFileSync } from 'node:fs';
import { readFile, realpath } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.map': 'application/json',
  '.json': 'application/json',
  '.png': 'image/png',
};

function topicsOf(module) {
  return {
    request_topic: module.request_topic || `${module.name}:request`,
    reply_topic: module.reply_topic || `${module.name}:response`,
  };
}

// The page's configuration from a host manifest: which modules draw the map, the
// prices and the settlements, and the clock's topics when the game has a clock.
export function pageConfig(manifest, { natsWs, prefix } = {}) {
  const modules = Array.isArray(manifest && manifest.modules) ? manifest.modules : [];
  const byName = (name) => modules.find((m) => m && m.name === name);
  const config = {
    nats_ws: natsWs,
    prefix: prefix || (manifest && manifest.nats && manifest.nats.prefix) || 'tamberline',
    map: topicsOf(byName('globalmap') || { name: 'globalmap' }),
    market: topicsOf(byName('economy') || { name: 'economy' }),
    settlements: byName('settlements') ? topicsOf(byName('settlements')) : null,
    control: null,
  };
  // The market's prices of each tick, where the game sends them out over NATS.
  const economy = byName('economy');
  const priceTopic = (economy && economy.config && economy.config.price_topic) || 'economy:prices';
  const exported = manifest && manifest.nats && manifest.nats.export;
  if (manifest && manifest.clock && Array.isArray(exported) && exported.includes(priceTopic)) {
    config.market.price_topic = priceTopic;
  }
  const clock = manifest && manifest.clock;
  if (clock && typeof clock === 'object') {
    config.control = {
      request_topic: clock.control_topic || 'host:request',
      reply_topic: clock.reply_topic || 'host:response',
      report_topic: clock.report_topic || 'host:tick',
    };
  }
  return config;
}

export function startServer({ dir, config, host = '127.0.0.1', port = 0 }) {
  const body = JSON.stringify(config);
  const server = http.createServer(async (request, response) => {
    const send = (status, type, data) => {
      response.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store',
                                   'X-Content-Type-Options': 'nosniff' });
      response.end(data);
    };
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      send(405, 'text/plain', 'only GET\n');
      return;
    }
    let name;
    try {
      name = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    } catch {
      send(400, 'text/plain', 'bad path\n');
      return;
    }
    if (name === '/config.json') {
      send(200, TYPES['.json'], body);
      return;
    }
    if (name.endsWith('/')) name += 'index.html';
    try {
      const root = await realpath(dir);
      const file = await realpath(path.join(root, path.normalize(name)));
      if (!file.startsWith(root + path.sep)) throw new Error('outside');
      send(200, TYPES[path.extname(file)] || 'application/octet-stream', await readFile(file));
    } catch {
      send(404, 'text/plain', 'not found\n');
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const address = server.address();
      resolve({ server, url: `http://${address.address}:${address.port}/` });
    });
  });
}

function option(args, name, fallback) {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const natsWs = option(args, '--nats-ws');
  if (!natsWs) {
    console.error('serve.mjs: --nats-ws ws://HOST:PORT is required');
    process.exit(2);
  }
  const manifestPath = option(args, '--manifest');
  let manifest = {};
  if (manifestPath) {
    try {
      manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
    } catch (error) {
      console.error(`serve.mjs: cannot read the manifest ${manifestPath}: ${error.message}`);
      process.exit(2);
    }
  }
  const config = pageConfig(manifest, { natsWs, prefix: option(args, '--prefix') });
  const { url } = await startServer({
    dir: path.resolve(option(args, '--dir', path.join(here, 'dist'))),
    config,
    host: option(args, '--host', '127.0.0.1'),
    port: Number(option(args, '--port', '0')),
  });
  console.log(`serving ${url}`);
}
