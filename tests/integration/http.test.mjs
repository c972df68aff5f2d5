// greet behind a real web server (the one named on the command line):
// exact pages for the cases that matter, then a bounded load.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { expected_body, request } from './page.mjs';
import {
  server_names,
  server_version,
  skip_unless_fastcgi,
  source_dir,
  start_server,
  unexpected_log_lines,
} from './servers.mjs';

const name = process.argv[2];
if (!server_names.includes(name)) throw new Error(`usage: http.test.mjs ${server_names.join('|')}`);
if (name.endsWith('-fastcgi')) await skip_unless_fastcgi(name);

const load_requests = 2000;
const load_concurrency = 32;
const load_seconds = 60; // a bound, not a target: a sound run takes about one

let server;
before(async () => {
  server = await start_server(name);
});
after(async () => {
  await server?.stop();
});

function post(body, agent) {
  return request(`${server.url}/cgi-bin/greet`, { method: 'POST', body, agent });
}

function assert_page(response, raw) {
  assert.equal(response.status, 200);
  assert.match(response.headers['content-type'] ?? '', /^text\/html\b/);
  assert.deepEqual(response.body, expected_body(raw), response.body.toString('latin1'));
}

test(`${name}: POST name=Ann+Smith answers the 165-byte page`, async (t) => {
  t.diagnostic(server_version(name));
  const response = await post('name=Ann+Smith');
  assert_page(response, 'Ann+Smith');
  assert.equal(response.body.length, 165);
  t.diagnostic(`header block as received: ${JSON.stringify(response.raw_headers)}`);
});

const long_name = "Zoe+O'Neil+&+<co>+".repeat(112).slice(0, 2000);
const cases = [
  { label: 'an empty name', raw: '' },
  { label: 'every escaped character', raw: `&<>"'+a&amp;b` },
  { label: 'percent escapes stay as sent', raw: '%41%2B%3Cb%3E' },
  { label: 'UTF-8 bytes pass through', raw: Buffer.from('Zoë Łukasz', 'utf8').toString('latin1') },
  { label: 'a 2000-byte name (several 512-byte batches)', raw: long_name },
];

test(`${name}: posted names come back exactly`, async (t) => {
  for (const { label, raw } of cases) {
    await t.test(label, async () => assert_page(await post(`name=${raw}`), raw));
  }
});

test(`${name}: a GET with no body answers the page with no name`, async () => {
  assert_page(await request(`${server.url}/cgi-bin/greet`), '');
});

test(`${name}: the form page is served from its deployed place`, async () => {
  const response = await request(`${server.url}/greet/index.html`);
  assert.equal(response.status, 200);
  assert.match(response.headers['content-type'] ?? '', /^text\/html\b/);
  assert.deepEqual(response.body, fs.readFileSync(path.join(source_dir, 'www/index.html')));
});

test(`${name}: ${load_requests} POSTs at ${load_concurrency} at a time, every page exact`, async (t) => {
  // A connection per request: a server may close an idle kept-alive
  // connection just as the client reuses it (Apache's event MPM does under
  // load), which would be a lost request that no server ran.
  const agent = new http.Agent({ keepAlive: false, maxSockets: load_concurrency });
  const failures = [];
  let next = 0;
  const deadline = Date.now() + load_seconds * 1000;
  const worker = async () => {
    while (next < load_requests && Date.now() < deadline) {
      const i = next++;
      const raw = `Visitor+${i}+<${i % 7}>`;
      try {
        const response = await post(`name=${raw}`, agent);
        if (response.status !== 200 || !response.body.equals(expected_body(raw)))
          failures.push(`#${i}: ${response.status} ${JSON.stringify(response.body.toString('latin1'))}`);
      } catch (error) {
        failures.push(`#${i}: ${error.message}`);
      }
    }
  };
  const started = process.hrtime.bigint();
  await Promise.all(Array.from({ length: load_concurrency }, worker));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  agent.destroy();
  t.diagnostic(
    `${name}: ${load_requests} requests, ${load_concurrency} concurrent, ${seconds.toFixed(2)} s, ` +
      `${Math.round(load_requests / seconds)} requests/s`,
  );
  assert.equal(next, load_requests, `only ${next} requests sent within ${load_seconds} s`);
  assert.deepEqual(failures.slice(0, 5), [], `${failures.length} of ${load_requests} failed`);
});

test(`${name}: nothing went wrong in the server's error log`, () => {
  const log = server.error_log();
  assert.deepEqual(unexpected_log_lines(name, log), [], log);
});
