// The page greet answers with, as the client receives it, and the HTTP
// client the tests use to fetch it byte for byte.
import http from 'node:http';

const escapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;', '+': ' ' };

// The body for a posted "name=" + raw, raw being a string of byte values
// (latin1): its bytes as they are, but a plus sign becomes a space and the
// five markup characters become references. Percent escapes stay as sent.
export function expected_body(raw) {
  const name = raw.replace(/[&<>"'+]/g, (c) => escapes[c]);
  return Buffer.from(
    '<HTML>\r\n<HEAD>\r\n<TITLE>Merrowgate</TITLE>\r\n</HEAD>\r\n<BODY>\r\n<CENTER>\r\n' +
      `<H1>Hello, ${name} !</H1>\r\n<H1>This page is just for you!</H1>\r\n` +
      '</CENTER>\r\n</BODY>\r\n</HTML>\r\n',
    'latin1',
  );
}

// One request; resolves to { status, headers, raw_headers, body } with the
// body as a Buffer. A body given as a string is sent as its latin1 bytes.
export function request(url, { method = 'GET', body, agent } = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.isBuffer(body) ? body : Buffer.from(body, 'latin1');
    const headers = data ? { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': data.length } : {};
    const req = http.request(url, { method, headers, agent }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () =>
        resolve({ status: res.statusCode, headers: res.headers, raw_headers: res.rawHeaders, body: Buffer.concat(chunks) }),
      );
      res.on('error', reject);
    });
    req.setTimeout(10000, () => req.destroy(new Error(`${method} ${url}: no answer within 10 s`)));
    req.on('error', reject);
    req.end(data);
  });
}
