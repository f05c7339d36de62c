// A yamux peer for the interop test: per connection it strips the engine's 2-byte preface, then
// serves yamux; each stream's header (flags, SOCKS address) is stripped and answered with
// status 0, and the rest is echoed back until the client half-closes.
//
// yamux-js 0.2.0 parses each chunk it is written as if frames never straddled chunks (a data
// frame split across two TCP reads loses its tail), so the bytes from the socket are cut into
// whole frames before they reach it.
'use strict';
const net = require('net');
const path = require('path');
const {Server} = require(path.join(__dirname, 'node_modules', 'yamux-js'));

function headerLength(b) {
  // flags, then the SOCKS address: type 1 (IPv4), 3 (name), 4 (IPv6), and a port.
  if (b.length < 2) return -1;
  let n;
  if (b[1] === 1) n = 1 + 1 + 4 + 2;
  else if (b[1] === 4) n = 1 + 1 + 16 + 2;
  else if (b[1] === 3) n = b.length < 3 ? -1 : 1 + 1 + 1 + b[2] + 2;
  else throw new Error('bad address type ' + b[1]);
  return n > 0 && b.length >= n ? n : -1;
}

// Feeds `server` whole frames: 12-byte header, plus the payload for data frames (type 0).
function reframer(server) {
  let buf = Buffer.alloc(0);
  return (chunk) => {
    buf = buf.length ? Buffer.concat([buf, chunk]) : chunk;
    for (;;) {
      if (buf.length < 12) return;
      const n = 12 + (buf[1] === 0 ? buf.readUInt32BE(8) : 0);
      if (buf.length < n) return;
      server.write(buf.subarray(0, n));
      buf = buf.subarray(n);
    }
  };
}

function serveStream(stream) {
  let head = Buffer.alloc(0);
  let answered = false;
  stream.on('data', (chunk) => {
    if (answered) {
      stream.write(chunk);
      return;
    }
    head = Buffer.concat([head, chunk]);
    const n = headerLength(head);
    if (n < 0) return;
    answered = true;
    stream.write(Buffer.from([0]));
    if (head.length > n) stream.write(head.subarray(n));
  });
  stream.on('end', () => stream.end());
  stream.on('error', () => {});
}

const port = Number(process.argv[2]);
net.createServer((sock) => {
  let pre = Buffer.alloc(0);
  let server = null;
  sock.on('error', () => {});
  sock.on('data', function first(chunk) {
    pre = Buffer.concat([pre, chunk]);
    if (pre.length < 2) return;
    sock.removeListener('data', first);
    if (pre[0] !== 0 || pre[1] !== 1) {
      sock.destroy();
      return;
    }
    server = new Server(serveStream, {enableKeepAlive: false});
    server.on('error', () => sock.destroy());
    server.pipe(sock);
    const feed = reframer(server);
    if (pre.length > 2) feed(pre.subarray(2));
    sock.on('data', feed);
  });
}).listen(port, '127.0.0.1', () => console.log('listening on', port));
