// greet inside the named server's HTTPS site with HTTP/2 on, its
// configuration included as over plain HTTP: the worked example, the
// body's bound and the form, each over HTTP/2 and over HTTP/1.1 (curl), and
// an HTTP/2 body that comes with no content-length, which HTTP/2 allows (the
// stream's end ends the body). A CGI program given no CONTENT_LENGTH reads
// no body and greets nobody, so such a body must get its exact page or a
// refusal the visitor can read (411), never a page without the name.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http2 from 'node:http2';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { expected_body } from './page.mjs';
import {
  find_program,
  server_names,
  server_version,
  skip_unless_fastcgi,
  source_dir,
  start_server,
  unexpected_log_lines,
} from './servers.mjs';

const name = process.argv[2];
if (!server_names.includes(name)) throw new Error(`usage: tls.test.mjs ${server_names.join('|')}`);
if (name.endsWith('-fastcgi')) await skip_unless_fastcgi(name);

// The configurations' bound on a body: one page for CGI, 64 KiB for
// FastCGI (doc/servers.md, doc/fastcgi-deploy.md).
const bound = name.endsWith('-fastcgi') ? 65536 : 4096;
const curl = find_program('curl');

let server;
before(async () => {
  server = await start_server(name, { tls: true });
});
after(async () => {
  await server?.stop();
});

// One request with curl, trusting the test's certificate alone; resolves
// to { status, version, type, redirect, body } (version as curl names it:
// "2", "1.1"). The body goes to standard output, curl's figures to
// standard error.
function fetch_with_curl(protocol, url_path, body) {
  const args = ['-sS', protocol, '--cacert', server.tls.certificate, '-o', '-'];
  args.push('-w', '%{stderr}%{http_code} %{http_version} %{redirect_url} %{content_type}');
  if (body !== undefined) args.push('--data-binary', '@-');
  args.push(`${server.url}${url_path}`);
  return new Promise((resolve, reject) => {
    const child = execFile(curl, args, { encoding: 'buffer', timeout: 20000 }, (error, stdout, stderr) => {
      if (error) return reject(new Error(`curl ${args.join(' ')}: ${error.message} ${stderr}`));
      const [status, version, redirect, ...type] = stderr.toString().split(' ');
      resolve({ status: Number(status), version, redirect, type: type.join(' '), body: stdout });
    });
    child.stdin.end(body === undefined ? undefined : Buffer.from(body, 'latin1'));
  });
}

const protocols = [
  { flag: '--http2', version: '2' },
  { flag: '--http1.1', version: '1.1' },
];

const worked_example = fs.readFileSync(path.join(source_dir, 'tests/support/worked_example.request'), 'latin1');
const form = fs.readFileSync(path.join(source_dir, 'www/index.html'));
const name_of = (length) => 'a'.repeat(length - 'name='.length);

function assert_page(answer, raw) {
  assert.equal(answer.status, 200, answer.body.toString('latin1'));
  assert.equal(answer.type, 'text/html; charset=utf-8');
  assert.deepEqual(answer.body, expected_body(raw), answer.body.toString('latin1'));
}

for (const { flag, version } of protocols) {
  test(`${name} over HTTPS, ${flag}`, async (t) => {
    t.diagnostic(server_version(name));
    await t.test('the worked example answers its 165-byte page', async () => {
      const answer = await fetch_with_curl(flag, '/cgi-bin/greet', worked_example);
      assert.equal(answer.version, version);
      assert_page(answer, worked_example.slice('name='.length));
      assert.equal(answer.body.length, 165);
    });
    await t.test(`a ${bound}-byte body answers its page, ${bound + 1} bytes get 413`, async () => {
      assert_page(await fetch_with_curl(flag, '/cgi-bin/greet', `name=${name_of(bound)}`), name_of(bound));
      const too_long = `name=${name_of(bound + 1)}`;
      const over = await (version === '2' ? post_over_http2(too_long) : fetch_with_curl(flag, '/cgi-bin/greet', too_long));
      assert.equal(over.status, 413, over.body.toString('latin1'));
    });
    await t.test('the form is served at /greet/, and /greet leads there on the same site', async () => {
      const page = await fetch_with_curl(flag, '/greet/');
      assert.equal(page.status, 200);
      assert.match(page.type, /^text\/html\b/);
      assert.deepEqual(page.body, form);
      const redirect = await fetch_with_curl(flag, '/greet');
      assert.match(String(redirect.status), /^30[1278]$/);
      assert.equal(redirect.redirect, `${server.url}/greet/`);
    });
  });
}

// An HTTP/2 POST of body, in two DATA frames, the stream's end closing it;
// with { length: false } no content-length announces it. curl is not the
// client here: curl 7.88 at times loses an answer that comes before it has
// sent the whole body when the server then resets the stream (RST_STREAM
// with NO_ERROR, as HTTP/2 lets a server do), and refusals come just so.
// Resolves to { status, type, body }.
function post_over_http2(body, { length = true } = {}) {
  const data = Buffer.from(body, 'latin1');
  return new Promise((resolve, reject) => {
    const session = http2.connect(server.url, { ca: fs.readFileSync(server.tls.certificate) });
    session.on('error', reject);
    const stream = session.request({
      ':method': 'POST',
      ':path': '/cgi-bin/greet',
      'content-type': 'application/x-www-form-urlencoded',
      ...(length ? { 'content-length': data.length } : {}),
    });
    const chunks = [];
    let status;
    let type;
    stream.on('response', (headers) => {
      status = headers[':status'];
      type = headers['content-type'];
    });
    stream.on('data', (chunk) => chunks.push(chunk));
    // The answer is whole once its stream ends, which may be before the
    // body is all sent: a server that refuses it need not read the rest,
    // and may leave the stream's window shut. The session goes then.
    stream.on('end', () => {
      resolve({ status, type, body: Buffer.concat(chunks) });
      session.destroy();
    });
    // A reset before the answer's end shows on close, with its code.
    stream.on('error', () => {});
    stream.on('close', () => {
      session.destroy();
      reject(new Error(`no whole answer (${status ?? 'no status'}, stream reset with code ${stream.rstCode})`));
    });
    stream.setTimeout(20000, () => stream.close(http2.constants.NGHTTP2_CANCEL));
    const half = data.length >> 1;
    stream.write(data.subarray(0, half));
    setTimeout(() => stream.end(data.subarray(half)), 20);
  });
}

test(`${name}: an HTTP/2 body without content-length gets its page or 411, never a page without the name`, async (t) => {
  const cases = [
    { label: 'the worked example', body: worked_example, over: false },
    { label: `a ${bound}-byte body`, body: `name=${name_of(bound)}`, over: false },
    { label: `a ${bound + 1}-byte body`, body: `name=${name_of(bound + 1)}`, over: true },
  ];
  for (const { label, body, over } of cases) {
    await t.test(label, async () => {
      const answer = await post_over_http2(body, { length: false });
      t.diagnostic(`${label}: ${answer.status}`);
      if (answer.status === 411) return;
      if (over) {
        assert.equal(answer.status, 413, answer.body.toString('latin1'));
      } else {
        assert.equal(answer.status, 200, answer.body.toString('latin1'));
        assert.deepEqual(answer.body, expected_body(body.slice('name='.length)), answer.body.toString('latin1'));
      }
    });
  }
});

// What the servers log of the refusals asked for above, and nginx's notice
// of a 64 KiB body it keeps in a file.
const expected_lines = [
  /\(response\.c\.\d+\) request-size too long: \d+ -> 413$/,
  /\[warn\] .* a client request body is buffered to a temporary file /,
  /\[error\] .* client intended to send too large (chunked )?body: \d+ bytes,/,
];

test(`${name}: nothing went wrong in the server's error log`, () => {
  const log = server.error_log();
  const lines = unexpected_log_lines(name, log).filter((line) => !expected_lines.some((known) => known.test(line)));
  assert.deepEqual(lines, [], log);
});
