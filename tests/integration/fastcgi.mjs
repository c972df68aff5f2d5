// A FastCGI client just big enough for the tests: one responder request on
// a fresh connection (a Unix socket path, or net.connect's options for TCP:
// host, port, localAddress), and the
// answer's STDOUT content. Used to ask a greet started on a socket whether
// it answers FastCGI at all, and to show a refused peer.
import net from 'node:net';

function record(type, content = Buffer.alloc(0)) {
  const header = Buffer.from([1, type, 0, 1, content.length >> 8, content.length & 0xff, 0, 0]);
  return Buffer.concat([header, content]);
}

function pair(name, value) {
  const n = Buffer.from(name, 'latin1');
  const v = Buffer.from(value, 'latin1');
  if (n.length > 127 || v.length > 127) throw new Error('only short params here');
  return Buffer.concat([Buffer.from([n.length, v.length]), n, v]);
}

const begin_request = 1;
const end_request = 3;
const params = 4;
const stdin = 5;
const stdout = 6;
const responder = Buffer.from([0, 1, 0, 0, 0, 0, 0, 0]);

// Resolves to { stdout, ended } (ended: an END_REQUEST came) or, when the
// connection fails or closes first, { stdout, ended: false, error };
// never rejects. Gives up after timeout_ms.
export function fastcgi_post(where, body, { timeout_ms = 5000 } = {}) {
  return new Promise((resolve) => {
    const data = Buffer.from(body, 'latin1');
    const socket = net.connect(typeof where === 'string' ? { path: where } : where);
    const chunks = [];
    let input = Buffer.alloc(0);
    let done = false;
    const finish = (result) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.destroy();
      resolve({ stdout: Buffer.concat(chunks), ...result });
    };
    const timer = setTimeout(() => finish({ ended: false, error: `no END_REQUEST within ${timeout_ms} ms` }), timeout_ms);
    socket.on('connect', () => {
      const p = Buffer.concat([
        pair('REQUEST_METHOD', 'POST'),
        pair('CONTENT_TYPE', 'application/x-www-form-urlencoded'),
        pair('CONTENT_LENGTH', String(data.length)),
      ]);
      socket.write(Buffer.concat([record(begin_request, responder), record(params, p), record(params),
        ...(data.length ? [record(stdin, data)] : []), record(stdin)]));
    });
    socket.on('data', (d) => {
      input = Buffer.concat([input, d]);
      while (input.length >= 8) {
        const length = input.readUInt16BE(4);
        const total = 8 + length + input[6];
        if (input.length < total) break;
        const type = input[1];
        if (type === stdout) chunks.push(input.subarray(8, 8 + length));
        input = input.subarray(total);
        if (type === end_request) return finish({ ended: true });
      }
    });
    socket.on('error', (error) => finish({ ended: false, error: error.code ?? error.message }));
    socket.on('close', () => finish({ ended: false, error: 'closed' }));
  });
}
