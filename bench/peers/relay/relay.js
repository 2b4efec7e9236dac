#!/usr/bin/env node
// The relay a user might write instead of the service: report notices from the
// broker, wrapped as {"code":200,"data":<payload>} and sent to every websocket
// client of the notice's project. It checks nothing (no token, no payload
// check) and buffers without bound for a client that does not read: it is the
// yardstick of the push benchmark, not a product.
//
// usage: node relay.js PORT [--mqtt HOST:PORT] [--host ADDR]
'use strict';

const http = require('http');
const { WebSocketServer, WebSocket } = require('ws');
const mqtt = require('mqtt');

function parseArgs(argv) {
  const args = { port: 0, mqtt: '127.0.0.1:1883', host: '127.0.0.1' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--mqtt') args.mqtt = argv[++i];
    else if (a === '--host') args.host = argv[++i];
    else if (/^\d+$/.test(a)) args.port = Number(a);
    else {
      console.error(`unknown argument ${a}`);
      process.exit(2);
    }
  }
  if (!args.port) {
    console.error('usage: node relay.js PORT [--mqtt HOST:PORT] [--host ADDR]');
    process.exit(2);
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));

// project id -> the open clients of that project
const clients = new Map();

const server = http.createServer((req, res) => {
  res.writeHead(404);
  res.end();
});
const wss = new WebSocketServer({ server, path: '/core/ws/report', perMessageDeflate: false });

wss.on('connection', (ws, req) => {
  const url = new URL(req.url, 'http://relay');
  const project = req.headers['x-request-project'] || url.searchParams.get('x-request-project') || 'default';
  let set = clients.get(project);
  if (!set) {
    set = new Set();
    clients.set(project, set);
  }
  set.add(ws);
  ws.on('close', () => {
    set.delete(ws);
    if (set.size === 0 && clients.get(project) === set) clients.delete(project);
  });
  ws.on('error', () => {});
});

const [mqttHost, mqttPort] = args.mqtt.split(':');
const broker = mqtt.connect({ host: mqttHost, port: Number(mqttPort), protocolVersion: 4, clean: true, reconnectPeriod: 1000 });
let ready = false;
broker.on('connect', () => {
  broker.subscribe('report/+/+', { qos: 0 }, (err) => {
    if (err) {
      console.error(`subscribe failed: ${err.message}`);
      process.exit(1);
    }
    if (!ready) {
      ready = true;
      server.listen(args.port, args.host, () => console.log(`relay listening on ${args.host}:${args.port}`));
    }
  });
});
broker.on('error', (err) => console.error(`mqtt: ${err.message}`));

broker.on('message', (topic, payload) => {
  const project = topic.split('/')[1];
  const set = clients.get(project);
  if (!set) return;
  // One frame text for all receivers of the notice.
  const frame = '{"code":200,"data":' + payload.toString() + '}';
  for (const ws of set) {
    if (ws.readyState === WebSocket.OPEN) ws.send(frame);
  }
});

function stop() {
  broker.end(true);
  for (const set of clients.values()) for (const ws of set) ws.terminate();
  server.close();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
