// The request body's bound behind a real web server, as the shipped snippet
// sets it: what is over it gets the server's own 413 at once, what is at it
// gets its page, a body left partly unread (a 0x1A ends it) still gets its
// page, a chunked body gets its page or a refusal but is never lost, and
// clients that give up leave no greet behind. The variant named on the
// command line picks the server and how it runs the program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { after, before, test } from 'node:test';

import { expected_body, request } from './page.mjs';
import { server_of, server_version, skip_unless_fastcgi, start_server } from './servers.mjs';

const variants = {
  lighttpd: { server: 'lighttpd' },
  apache: { server: 'apache' }, // mod_cgid under the event MPM
  'apache-cgi': { server: 'apache', options: { cgi: 'cgi' } }, // mod_cgi under prefork
  nginx: { server: 'nginx' }, // fcgiwrap -c 8
  // One process with -f, as Debian's unit runs it (there systemd passes the
  // socket in; here fcgiwrap binds it itself).
  'nginx-single': { server: 'nginx', options: { fcgiwrap: ['-f'] } },
  // greet itself on a FastCGI socket. nginx keeps up to 128 idle
  // connections per worker (2 here), Apache as many as a child has threads
  // (64 in the tests' Apache), each served by a greet process of its own.
  'lighttpd-fastcgi': { server: 'lighttpd-fastcgi', bound: 65536 },
  'apache-fastcgi': { server: 'apache-fastcgi', bound: 65536, kept: 64 },
  'nginx-fastcgi': { server: 'nginx-fastcgi', bound: 65536, kept: 256 },
};
const variant = process.argv[2];
if (!(variant in variants)) throw new Error(`usage: bounds.test.mjs ${Object.keys(variants).join('|')}`);
const { server: server_name, options, kept = 0 } = variants[variant];
const fastcgi = server_name.endsWith('-fastcgi');
if (fastcgi) await skip_unless_fastcgi(variant);

// The snippets' bound: for CGI the longest body that always fits in a
// one-page pipe; for FastCGI, where the servers read the answer while they
// send the body, what keeps the answer (six times the body at most) small.
const bound = variants[variant].bound ?? 4096;

let server;
before(async () => {
  server = await start_server(server_name, options);
  // Once a request is answered, greet's standing processes are there to be
  // counted.
  await assert_served_normally();
  standing = new Set(all_greets());
});
after(async () => {
  await server?.stop();
});

// One POST of body, with a Content-Length or (chunked) in two chunks, none
// announced. Resolves to { status, body, ms }, with cut: true when the
// connection ended before the answer did, or { error, ms }; never rejects.
function post(body, { chunked = false, timeout_ms = 10000, url = server.url } = {}) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const ms = () => Number(process.hrtime.bigint() - started) / 1e6;
    const headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
    if (!chunked) headers['Content-Length'] = body.length;
    const req = http.request(`${url}/cgi-bin/greet`, { method: 'POST', headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks), ms: ms() }));
      // What came before the connection was cut is kept.
      res.on('close', () => {
        if (!res.complete) resolve({ status: res.statusCode, body: Buffer.concat(chunks), cut: true, ms: ms() });
      });
      res.on('error', () => {});
    });
    req.setTimeout(timeout_ms, () => req.destroy(new Error(`no complete answer within ${timeout_ms} ms`)));
    req.on('error', (error) => resolve({ error: error.message, ms: ms() }));
    if (chunked) {
      req.write(body.subarray(0, 1000));
      req.end(body.subarray(1000));
    } else {
      req.end(body);
    }
  });
}

function form(raw) {
  return Buffer.from(`name=${raw}`, 'latin1');
}

async function assert_served_normally() {
  const response = await request(`${server.url}/cgi-bin/greet`, { method: 'POST', body: 'name=Ann+Smith' });
  assert.equal(response.status, 200);
  assert.deepEqual(response.body, expected_body('Ann+Smith'));
}

// The greet processes of this server still running, by their program file.
// On a FastCGI route the processes greet starts with stay, as they should
// (the one the server started, the one that accepts): counted are the ones
// that were not there once the server had answered a first request: a
// request's or a connection's.
function all_greets() {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === server.program) pids.push(Number(entry));
    } catch {
      // gone, or not ours to look at
    }
  }
  return pids;
}

// The greets that serve a request or a connection. On the CGI route every
// greet but the standing ones (none, or fcgiwrap's) is a request's; over
// FastCGI greet's processes stay between connections, and the ones that
// serve one hold it at descriptor 0, a socket no other greet holds there
// (the process started and the accepting one hold the listener).
let standing = new Set();
function running_greets() {
  if (!fastcgi) return all_greets().filter((pid) => !standing.has(pid));
  const zero = new Map();
  for (const pid of all_greets()) {
    try {
      zero.set(pid, fs.readlinkSync(`/proc/${pid}/fd/0`));
    } catch {
      // an idle connection process: nothing at 0
    }
  }
  const holders = {};
  for (const target of zero.values()) holders[target] = (holders[target] ?? 0) + 1;
  return [...zero].filter(([, target]) => target.startsWith('socket:') && holders[target] === 1).map(([pid]) => pid);
}

// Apache passes a chunked body on without CONTENT_LENGTH, to a CGI program
// as to a FastCGI responder, so both its configurations refuse one with 411
// (Length Required) before greet sees it; lighttpd and nginx read it whole
// first and pass its length.
const chunked_refused = server_of(server_name) === 'apache';

// At once: well before any time-out of the server's (Apache's for a body
// is 10 s), with room for a busy machine.
const refusal_ms = 5000;

test(`${variant}: a body one byte over the bound gets the server's 413 (or 411) at once`, async (t) => {
  t.diagnostic(server_version(server_name));
  for (const chunked of [false, true]) {
    await t.test(chunked ? 'chunked, no length announced' : 'with its Content-Length', async () => {
      const response = await post(form('a'.repeat(bound + 1 - 5)), { chunked });
      const status = chunked && chunked_refused ? 411 : 413;
      assert.equal(response.status, status, JSON.stringify(response));
      assert.ok(response.ms < refusal_ms, `${status} after ${response.ms.toFixed(0)} ms`);
      t.diagnostic(`${chunked ? 'chunked' : 'Content-Length'}: ${status} after ${response.ms.toFixed(1)} ms`);
      // Apache logs AH01270 when it fails to read the body for a CGI it
      // has started: an announced length over the bound must not get that far.
      if (server_of(server_name) === 'apache' && !chunked) assert.doesNotMatch(server.error_log(), /AH01270/);
      await assert_served_normally();
    });
  }
});

test(`${variant}: a body at the bound, all of it ", gets its page`, async () => {
  const raw = '"'.repeat(bound - 5);
  const response = await post(form(raw));
  assert.equal(response.status, 200, JSON.stringify(response));
  assert.deepEqual(response.body, expected_body(raw));
});

// Posts body `requests` times, `concurrency` at a time; resolves to the
// tally of outcomes: 'the page' (the page for name, whole), 'status N'
// (a complete answer with that status and no page), the page cut short,
// no answer, or a wrong answer.
async function tally_posts(body, name, { chunked = false, requests = 200, concurrency = 8 } = {}) {
  const tally = new Map();
  let next = 0;
  const worker = async () => {
    while (next < requests) {
      next += 1;
      const response = await post(body, { chunked });
      let outcome = 'a wrong answer';
      if (response.error) outcome = `no answer (${response.error})`;
      else if (response.status === 200 && response.body.equals(expected_body(name)))
        outcome = response.cut ? 'the page, then the connection cut' : 'the page';
      else if (response.status !== 200 && !response.cut) outcome = `status ${response.status}`;
      else if (response.cut) outcome = 'cut short';
      tally.set(outcome, (tally.get(outcome) ?? 0) + 1);
    }
  };
  await Promise.all(Array.from({ length: concurrency }, worker));
  return Object.fromEntries(tally);
}

// greet stops at the 0x1A. Through a pipe the rest of the body stays
// unread, which is harmless; mod_cgid gives the program one Unix socket as
// input and output, and the kernel resets a socket closed with input
// unread, which cost the answer (AH00574 in the log) until greet read the
// rest of the body from a socket before it ends.
test(`${variant}: a 0x1A, then bytes up to the bound`, async (t) => {
  const body = Buffer.concat([form('Ann'), Buffer.from([0x1a]), Buffer.alloc(bound - 9, 'x')]);
  assert.equal(body.length, bound);
  const tally = await tally_posts(body, 'Ann');
  const resets = (server.error_log().match(/AH00574/g) ?? []).length;
  t.diagnostic(`200 requests, 8 at a time: ${JSON.stringify(tally)}; AH00574 in the log: ${resets}`);
  assert.deepEqual(tally, { 'the page': 200 });
  assert.equal(resets, 0);
  await assert_served_normally();
});

// A chunked body within the bound, many times, and one far over it: each
// gets its page, or a refusal from the server, never a lost answer.
test(`${variant}: a chunked body gets its page or the server's refusal`, async (t) => {
  const tallies = [];
  for (const size of [5, bound]) {
    const name = 'a'.repeat(size - 5);
    tallies.push(await tally_posts(form(name), name, { chunked: true }));
    t.diagnostic(`chunked, ${size} bytes, 200 requests, 8 at a time: ${JSON.stringify(tallies.at(-1))}`);
  }
  const huge = await post(form('a'.repeat(10 * 1024 * 1024 - 5)), { chunked: true });
  t.diagnostic(`chunked, 10 MiB: status ${huge.status ?? huge.error} after ${huge.ms.toFixed(1)} ms`);
  for (const tally of tallies) assert.deepEqual(tally, chunked_refused ? { 'status 411': 200 } : { 'the page': 200 });
  assert.equal(huge.status, chunked_refused ? 411 : 413, JSON.stringify({ ...huge, body: undefined }));
  assert.equal(huge.cut, undefined);
  await assert_served_normally();
});

// Clients that announce a whole body and send only its start, with and
// without a 0x1A in it. lighttpd and nginx start greet (or ask it, over
// FastCGI) once the body is in, so none runs; mod_cgid, mod_cgi and
// mod_proxy_fcgi start it (or open a connection to it) at once and hand the
// body on as it comes, so each such client holds a greet until the server's
// body timeout ends the request (mod_reqtimeout's body=10 on Debian).
// Whatever the server, none is left once it has given up. Counted are the
// greets that were not running before: over FastCGI, nginx's idle kept
// connections each hold one.
test(`${variant}: partial bodies hold a greet no longer than the server waits for them`, async (t) => {
  const clients = 20;
  const head = `POST /cgi-bin/greet HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ${bound}\r\n\r\n`;
  const before = new Set(running_greets());
  const started = Date.now();
  const sockets = [];
  const answers = Array.from({ length: clients }, (_, i) => {
    const start = i % 2 === 0 ? 'name=Ann' : 'name=Ann\x1a';
    return new Promise((resolve) => {
      const socket = net.connect(server.port, '127.0.0.1', () => socket.write(head + start));
      sockets.push(socket);
      const chunks = [];
      socket.on('data', (d) => chunks.push(d));
      socket.on('error', () => {});
      socket.on('close', () => resolve({ line: Buffer.concat(chunks).toString('latin1').split('\r\n')[0], ms: Date.now() - started }));
    });
  });
  // Where the server starts greet (or connects to it) at once, until it
  // has for every client, within 8 s: before the body time-out (10 s)
  // ends them. Where it starts none, a second of none.
  const new_greets = () => running_greets().filter((pid) => !before.has(pid));
  const all_held = {
    apache: () => new_greets().length >= clients,
    'apache-cgi': () => new_greets().length > 0,
    'apache-fastcgi': () => running_greets().length >= clients,
  }[variant];
  const waited = Date.now();
  do await new Promise((resolve) => setTimeout(resolve, all_held ? 50 : 1000));
  while (all_held && !all_held() && Date.now() - waited < 8000);
  const serving_at_once = running_greets().length;
  const held_pids = running_greets().filter((pid) => !before.has(pid));
  const still_held = () => held_pids.filter((pid) => running_greets().includes(pid)).length;
  const held = held_pids.length;
  t.diagnostic(`${clients} partial bodies, ${Date.now() - started} ms on: greet processes running: ${held}`);
  await assert_served_normally();
  let left = held;
  while (left > 0 && Date.now() - started < 30000) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    left = still_held();
  }
  const released = Date.now() - started;
  for (const socket of sockets) socket.destroy();
  const ends = await Promise.all(answers);
  const lines = {};
  for (const { line } of ends) lines[line || '(closed)'] = (lines[line || '(closed)'] ?? 0) + 1;
  t.diagnostic(`the last greet ended ${held > 0 ? `${released} ms` : 'never started'}; the clients got ${JSON.stringify(lines)}`);
  // Apache may keep the connections it used (enablereuse) once it has
  // given up on their requests.
  assert.ok(left <= kept, `${left} greet processes still held`);
  // mod_cgid starts one greet per request at once; under prefork, as many
  // as there are workers, which grow one a second. mod_proxy_fcgi takes a
  // connection per request at once, a kept one where it has one.
  if (variant === 'apache') assert.equal(held, clients);
  else if (variant === 'apache-fastcgi') assert.ok(held <= clients && serving_at_once >= clients, `${serving_at_once} serving`);
  else if (server_name === 'apache') assert.ok(held > 0 && held <= clients, `${held} held`);
  else assert.equal(held, 0);
  await assert_served_normally();
});

test(`${variant}: 50 clients that give up after 0.1 s leave no greet behind`, async (t) => {
  const body = form('"'.repeat(bound - 5));
  const head = `POST /cgi-bin/greet HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ${body.length}\r\n\r\n`;
  const abandon = () =>
    new Promise((resolve) => {
      const socket = net.connect(server.port, '127.0.0.1', () => socket.write(Buffer.concat([Buffer.from(head), body])));
      socket.on('error', () => {});
      socket.resume();
      setTimeout(() => {
        socket.destroy();
        resolve();
      }, 100);
    });
  await Promise.all(Array.from({ length: 50 }, abandon));
  const started = Date.now();
  let left = running_greets();
  while (left.length > kept && Date.now() - started < 30000) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    left = running_greets();
  }
  t.diagnostic(`greet processes left ${Date.now() - started} ms after the last client gave up: ${left.length}` +
    (kept ? ` (the server keeps up to ${kept} idle connections)` : ''));
  assert.ok(left.length <= kept, `${left.length} greet processes left: ${left.join(' ')}`);
  await assert_served_normally();
});

// The answer to a body at the bound of " is six times as long, more than
// the sockets between client, server and greet hold: a client that never
// reads it must hold up nobody else.
test(`${variant}: a client that sends its body and never reads holds only its own connection`, async (t) => {
  const body = form('"'.repeat(bound - 5));
  const head = `POST /cgi-bin/greet HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ${body.length}\r\n\r\n`;
  const stuck = [];
  for (let i = 0; i < 4; i++) {
    const socket = net.connect(server.port, '127.0.0.1', () => socket.write(Buffer.concat([Buffer.from(head), body])));
    socket.on('error', () => {});
    socket.pause();
    stuck.push(socket);
  }
  try {
    await new Promise((resolve) => setTimeout(resolve, 500));
    const started = process.hrtime.bigint();
    for (let i = 0; i < 20; i++) await assert_served_normally();
    t.diagnostic(`20 requests beside 4 clients that do not read: ${(Number(process.hrtime.bigint() - started) / 1e6).toFixed(0)} ms`);
  } finally {
    for (const socket of stuck) socket.destroy();
  }
});

// Whether the server reads greet's answer while it sends the body, the
// figure each FastCGI bound rests on. With the bound lifted: lighttpd and
// Apache read as they send, so a body of " many times what the sockets
// between them hold (its answer six times that) still gets its page.
// nginx stops sending the body once it has passed the answer's head on to
// the client, so a body longer than what the socket to greet holds (208 KiB
// by default: net.core.wmem_default) waits until nginx's read timeout;
// there the test states what it saw and asks the bound to stay well inside
// the socket.
test(`${variant}: with the bound lifted, 4 MiB of "`, { skip: !fastcgi }, async (t) => {
  const lifted = await start_server(server_name, { ...options, lift_bound: true });
  try {
    const raw = '"'.repeat(4 * 1024 * 1024 - 5);
    const response = await post(form(raw), { url: lifted.url, timeout_ms: server_of(server_name) === 'nginx' ? 3000 : 20000 });
    const page = response.status === 200 && !response.cut && response.body.equals(expected_body(raw));
    t.diagnostic(`4 MiB in: ${page ? `the page (${response.body.length} bytes) after` : 'no page within'} ${response.ms.toFixed(0)} ms`);
    if (server_of(server_name) === 'nginx') {
      const sndbuf = Number(fs.readFileSync('/proc/sys/net/core/wmem_default', 'utf8'));
      assert.ok(bound * 2 <= sndbuf, `the bound ${bound} is not well inside the socket's ${sndbuf} bytes`);
    } else {
      assert.ok(page, JSON.stringify({ ...response, body: response.body?.length }));
    }
  } finally {
    await lifted.stop();
  }
});
