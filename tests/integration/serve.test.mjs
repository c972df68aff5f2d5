// scripts/serve, the README's main command: it serves the form and the
// greeting on the port asked for, and Ctrl-C stops it and removes what it
// wrote.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { expected_body, request } from './page.mjs';
import { free_port, source_dir } from './servers.mjs';

test('scripts/serve serves the form and the greeting until Ctrl-C, then cleans up', async (t) => {
  const tmpdir = fs.mkdtempSync(path.join(os.tmpdir(), 'greet-serve-test-'));
  const port = await free_port();
  // In its own process group, as a terminal's foreground job is.
  const serve = spawn(path.join(source_dir, 'scripts/serve'), [], {
    detached: true,
    env: { ...process.env, PORT: String(port), TMPDIR: tmpdir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  serve.stdout.on('data', (d) => (output += d));
  serve.stderr.on('data', (d) => (output += d));
  const ended = once(serve, 'close');
  t.after(() => {
    if (serve.exitCode === null && serve.signalCode === null) process.kill(-serve.pid, 'SIGKILL');
    fs.rmSync(tmpdir, { recursive: true, force: true });
  });

  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 120000; // it builds the program first
  for (;;) {
    assert.equal(serve.exitCode, null, output);
    const form = await request(`${url}/`).catch(() => null);
    if (form) {
      assert.equal(form.status, 200);
      assert.deepEqual(form.body, fs.readFileSync(path.join(source_dir, 'www/index.html')));
      break;
    }
    assert.ok(Date.now() < deadline, `no answer on ${url} within 120 s:\n${output}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  // It prints the address once it has seen the server answer, which may
  // be a moment after this test saw it.
  const address = new RegExp(`http://127\\.0\\.0\\.1:${port}/`);
  while (!address.test(output) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
  assert.match(output, address);

  const greeting = await request(`${url}/cgi-bin/greet`, { method: 'POST', body: 'name=Ann+Smith' });
  assert.equal(greeting.status, 200);
  assert.deepEqual(greeting.body, expected_body('Ann+Smith'));
  // The snippet's bound holds here too: one byte over gets lighttpd's 413.
  const too_long = await request(`${url}/cgi-bin/greet`, { method: 'POST', body: `name=${'a'.repeat(4092)}` });
  assert.equal(too_long.status, 413);

  process.kill(-serve.pid, 'SIGINT');
  await ended;
  assert.deepEqual(fs.readdirSync(tmpdir), [], 'what scripts/serve wrote is gone');
  await assert.rejects(request(`${url}/`), 'the server is stopped');
});
