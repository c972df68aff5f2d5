// Kept FastCGI connections that greet hands back to its accepting process
// and then closes before the server does: greet with short settings
// (GREET_IDLE_SECONDS=1: a connection waits a second in a process between
// two requests, then a second with the accepting process; a process
// retires after 3 connections or 3 seconds) behind the server named on the
// command line, whose shipped configuration keeps its connections.
// Requests in bursts with pauses between them, some shorter than the two
// seconds (the next request finds its connection waiting with the
// accepting process), some longer (it finds it closed): every answer is
// the page, and the server's log has nothing but what it says on starting.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { expected_body, request } from './page.mjs';
import { skip_unless_fastcgi, start_server, unexpected_log_lines } from './servers.mjs';

const name = process.argv[2];
if (!['apache-fastcgi', 'nginx-fastcgi'].includes(name)) throw new Error('usage: idle.test.mjs apache-fastcgi|nginx-fastcgi');
await skip_unless_fastcgi(name);

let server;
before(async () => {
  server = await start_server(name);
});
after(async () => {
  await server?.stop();
});

test(`${name}: kept connections that greet closes after its bound, and processes it retires, lose no request`, async (t) => {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
  const tally = {};
  for (let burst = 0; burst < 4; burst++) {
    const answers = await Promise.all(
      Array.from({ length: 20 }, () =>
        request(`${server.url}/cgi-bin/greet`, { method: 'POST', body: 'name=Ann+Smith', agent }).catch((error) => ({ error })),
      ),
    );
    for (const a of answers) {
      const page = a.status === 200 && Buffer.from(a.body).equals(Buffer.from(expected_body('Ann+Smith')));
      const key = page ? 'the page' : a.error ? `failed: ${a.error.message}` : `status ${a.status}`;
      tally[key] = (tally[key] ?? 0) + 1;
    }
    // Now long enough that greet has closed every kept connection, now
    // only that it has handed them back.
    await new Promise((resolve) => setTimeout(resolve, burst % 2 === 0 ? 3500 : 1500));
  }
  agent.destroy();
  t.diagnostic(`80 requests in 4 bursts 3.5 and 1.5 s apart: ${JSON.stringify(tally)}`);
  assert.deepEqual(tally, { 'the page': 80 });
  assert.deepEqual(unexpected_log_lines(name, server.error_log()), []);
});
