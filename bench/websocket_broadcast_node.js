// The yardstick of websocket_process_bench: a plain broadcast server on the `ws` package (no
// native add-ons), driven over standard input exactly like websocket_broadcast_host:
//   "ping"          one short message to every client
//   "broadcast N"   N messages, each serialized once and sent to every client, one event-loop
//                   turn per message (as when each message comes from an event of its own)
// It prints "port P" once it listens on 127.0.0.1, and exits at the end of its input.
'use strict';

const { WebSocketServer } = require('ws');
const readline = require('readline');

const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });

function sendToAll(text) {
  for (const client of server.clients) {
    client.send(text);
  }
}

function message(type, payload) {
  return JSON.stringify({ type, payload, timestamp: new Date().toISOString() });
}

function broadcast(count) {
  let sent = 0;
  const next = () => {
    if (sent === count) {
      return;
    }
    sendToAll(message('device.updated', { ip: '192.168.1.20', online: true, name: 'bench-device' }));
    ++sent;
    setImmediate(next);
  };
  next();
}

server.on('listening', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  const [command, argument] = line.trim().split(/\s+/);
  if (command === 'ping') {
    sendToAll(message('bench.ping', null));
  } else if (command === 'broadcast') {
    broadcast(Number(argument));
  }
});
input.on('close', () => {
  for (const client of server.clients) {
    client.terminate();
  }
  server.close(() => process.exit(0));
});
