// Past one machine: nginx balancing over three greet back ends on TCP, each
// back end in a network namespace of this test's own, joined to nginx's by a
// veth pair, so that every address used lives inside those namespaces
// (10.231.N.1 nginx's end, 10.231.N.2 greet's). The client reaches nginx on
// a Unix socket, which no namespace hides. Under a bounded load one back end
// is killed and later started again, twice: behind nginx with its defaults, which
// does not send a POST on to another back end once it went to one, and with
// fastcgi_next_upstream taking POSTs too. No answer may ever be a wrong
// page, the failed requests are counted and stated, and the restarted back
// end takes requests again. A peer that FCGI_WEB_SERVER_ADDRS does not name is
// refused. Needs root (ip netns).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { expected_body } from './page.mjs';
import { find_program, greet_program, is_root, nginx_config, skip_unless_fastcgi, source_dir } from './servers.mjs';

if (!is_root) {
  console.log('SKIP: the balancing test needs root (network namespaces)');
  process.exit(77);
}
await skip_unless_fastcgi('balance');

const back_ends = 3;
const port = 9000;
const tag = `greet-bal-${process.pid}`;
const front = `${tag}-front`;
const back = (n) => `${tag}-${n}`;
const front_address = (n) => `10.231.${n}.1`;
const back_address = (n) => `10.231.${n}.2`;

const load_requests = 3000;
const load_concurrency = 16;
const load_seconds = 60; // a bound, not a target
// How long a restarted back end may take to get a connection again: nginx's
// second of leaving it alone, and ample room for a slow machine.
const rejoin_ms = 30000;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'greet-balance-'));
fs.chmodSync(dir, 0o755);
const children = new Set();
const namespaces = [];

function run(...args) {
  const result = spawnSync(args[0], args.slice(1), { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`${args.join(' ')}: ${result.stderr}`);
  return result.stdout;
}

const ip = find_program('ip');

function kill_group(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

// However the test ends, its processes and namespaces go with it (deleting
// a namespace deletes its veth ends too).
function clean_up() {
  for (const child of children) kill_group(child, 'SIGKILL');
  for (const ns of namespaces) spawnSync(ip, ['netns', 'del', ns]);
  fs.rmSync(dir, { recursive: true, force: true });
}
process.on('exit', clean_up);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => process.exit(128 + os.constants.signals[signal]));

// A command inside namespace ns, in a process group of its own.
function start_in(ns, command, args, env = {}) {
  const child = spawn(ip, ['netns', 'exec', ns, command, ...args], {
    detached: true,
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, ...env },
  });
  const output = [];
  child.stderr.on('data', (d) => output.push(d));
  child.output = () => Buffer.concat(output).toString();
  children.add(child);
  return child;
}

async function stop(child) {
  kill_group(child, 'SIGKILL');
  if (child.exitCode === null && child.signalCode === null) await new Promise((resolve) => child.once('close', resolve));
  children.delete(child);
}

async function until(what, ready, ms = 30000) {
  const deadline = Date.now() + ms;
  while (!(await ready())) {
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// greet on back end n, started as spawn-fcgi starts it on TCP, answering
// only nginx's end of the link.
const greets = new Map();
async function start_greet(n) {
  const child = start_in(
    back(n),
    find_program('spawn-fcgi'),
    ['-n', '-a', back_address(n), '-p', String(port), '--', path.join(dir, 'greet')],
    { FCGI_WEB_SERVER_ADDRS: front_address(n) },
  );
  greets.set(n, child);
  await until(`greet on ${back_address(n)}`, () => listening(back(n)));
  // Its accepting process holds the listener, as the process started does.
  await until(`greet's accepting process on ${back_address(n)}`, () => {
    const listener = descriptor_zero(child.pid);
    return children_of(child.pid).some((pid) => descriptor_zero(pid) === listener);
  });
  return child;
}

// What a process's descriptor 0 leads to, '' when it has none.
function descriptor_zero(pid) {
  try {
    return fs.readlinkSync(`/proc/${pid}/fd/0`);
  } catch {
    return '';
  }
}

function children_of(parent) {
  return fs
    .readdirSync('/proc')
    .filter((e) => /^\d+$/.test(e))
    .filter((e) => {
      try {
        return fs.readFileSync(`/proc/${e}/stat`, 'latin1').replace(/^.*\) /s, '').split(' ')[1] === String(parent);
      } catch {
        return false;
      }
    });
}

function listening(ns) {
  const out = spawnSync(ip, ['netns', 'exec', ns, 'ss', '-Htln', `sport = :${port}`], { encoding: 'utf8' });
  return out.stdout.trim() !== '';
}

// The greet processes of back end n that serve a connection: children of
// the process spawn-fcgi started holding a socket at descriptor 0 that is
// not the listener (an idle one holds nothing there).
function connection_processes(n) {
  const starter = greets.get(n).pid;
  const listener = descriptor_zero(starter);
  return children_of(starter).filter((pid) => {
    const zero = descriptor_zero(pid);
    return zero.startsWith('socket:') && zero !== listener;
  });
}

// Two nginx in nginx's namespace, on sockets of their own, over the same
// back ends: with its defaults, and passing POSTs on to the next.
const nginxes = {
  'with its defaults': { socket: path.join(dir, 'nginx-default.sock'), next_upstream: '' },
  'passing POSTs on': {
    socket: path.join(dir, 'nginx-retry.sock'),
    next_upstream: 'fastcgi_next_upstream error timeout non_idempotent;',
  },
};

before(async () => {
  fs.copyFileSync(greet_program, path.join(dir, 'greet'));
  fs.chmodSync(path.join(dir, 'greet'), 0o755);
  const www = path.join(dir, 'www');
  fs.mkdirSync(www, { mode: 0o755 });

  run(ip, 'netns', 'add', front);
  namespaces.push(front);
  for (let n = 1; n <= back_ends; n++) {
    run(ip, 'netns', 'add', back(n));
    namespaces.push(back(n));
    const [a, b] = [`gbf${process.pid % 10000}x${n}`, `gbb${process.pid % 10000}x${n}`];
    run(ip, '-n', front, 'link', 'add', a, 'type', 'veth', 'peer', 'name', b, 'netns', back(n));
    run(ip, '-n', front, 'addr', 'add', `${front_address(n)}/24`, 'dev', a);
    run(ip, '-n', back(n), 'addr', 'add', `${back_address(n)}/24`, 'dev', b);
    run(ip, '-n', front, 'link', 'set', a, 'up');
    run(ip, '-n', back(n), 'link', 'set', b, 'up');
    run(ip, '-n', back(n), 'link', 'set', 'lo', 'up');
    await start_greet(n);
  }

  // The shipped snippet, its upstream replaced by the three back ends and
  // its fastcgi_next_upstream by each setup's own. A back end that fails is
  // left alone for a second, then tried again. With non_idempotent,
  // fastcgi_next_upstream sends a POST on too: greet keeps nothing, so a
  // repeated POST is answered the same.
  const upstream = path.join(dir, 'upstream.conf');
  const servers = Array.from({ length: back_ends }, (_, i) => `    server ${back_address(i + 1)}:${port} max_fails=1 fail_timeout=1s;`);
  fs.writeFileSync(upstream, `upstream greet_fastcgi {\n${servers.join('\n')}\n    keepalive 8;\n}\n`);
  for (const [label, setup] of Object.entries(nginxes)) {
    const site = { dir: path.join(dir, label.replaceAll(' ', '-')), www_dir: www };
    fs.mkdirSync(site.dir, { mode: 0o755 });
    const snippet = path.join(site.dir, 'greet-fastcgi.conf');
    fs.writeFileSync(
      snippet,
      fs
        .readFileSync(path.join(source_dir, 'www/servers/nginx/greet-fastcgi.conf'), 'utf8')
        .replace('    fastcgi_next_upstream error timeout non_idempotent;\n', '')
        .replace('fastcgi_keep_conn on;', `fastcgi_keep_conn on;\n    fastcgi_connect_timeout 1s;\n    ${setup.next_upstream}`)
        .replaceAll('/usr/share/greet', www),
    );
    const config = path.join(site.dir, 'nginx.conf');
    fs.writeFileSync(config, nginx_config(site, 0, upstream, snippet, `unix:${setup.socket}`));
    setup.log = path.join(site.dir, 'error.log');
    setup.child = start_in(front, find_program('nginx'), ['-p', site.dir, '-c', config, '-e', setup.log]);
    await until(`nginx (${label})`, () => fs.existsSync(setup.socket));
  }
});

after(async () => {
  for (const child of [...children]) await stop(child);
});

// One POST through nginx; resolves to { status, body } or { error }.
function post(nginx_socket, raw) {
  return new Promise((resolve) => {
    const body = Buffer.from(`name=${raw}`, 'latin1');
    const req = http.request(
      {
        socketPath: nginx_socket,
        path: '/cgi-bin/greet',
        method: 'POST',
        headers: { Host: 'greet', 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': body.length },
        agent: false,
      },
      (res) => {
        const chunks = [];
        res.on('data', (d) => chunks.push(d));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
        res.on('error', (error) => resolve({ error: error.message }));
      },
    );
    req.setTimeout(10000, () => req.destroy(new Error('no answer within 10 s')));
    req.on('error', (error) => resolve({ error: error.message }));
    req.end(body);
  });
}

for (const [label, { socket }] of Object.entries(nginxes)) {
  test(`${back_ends} back ends, nginx ${label}: one killed and started again under ${load_requests} POSTs, never a wrong page`, async (t) => {
    const victim = 2;
    const kill_at = Math.floor(load_requests / 3);
    const restart_at = Math.floor((2 * load_requests) / 3);
    const tally = new Map();
    const wrong = [];
    let next = 0;
    let done = 0;
    let killed_done;
    let restarted_done;
    let kill_step;
    let restart_step;
    const deadline = Date.now() + load_seconds * 1000;
    const worker = async () => {
      while (next < load_requests && Date.now() < deadline) {
        const i = next++;
        if (i === kill_at) kill_step = stop(greets.get(victim)).then(() => (killed_done = done));
        if (i === restart_at) restart_step = kill_step.then(() => start_greet(victim)).then(() => (restarted_done = done));
        const raw = `Visitor+${i}+<${i % 7}>`;
        const response = await post(socket, raw);
        let outcome;
        if (response.error) outcome = `no answer (${response.error})`;
        else if (response.status === 200 && response.body.equals(expected_body(raw))) outcome = 'the page';
        else if (response.status === 200) {
          outcome = 'a wrong page';
          wrong.push(`#${i}: ${JSON.stringify(response.body.toString('latin1'))}`);
        } else outcome = `status ${response.status}`;
        tally.set(outcome, (tally.get(outcome) ?? 0) + 1);
        done += 1;
      }
    };
    const started = Date.now();
    await Promise.all(Array.from({ length: load_concurrency }, worker));
    await restart_step;
    const seconds = (Date.now() - started) / 1000;
    const failed = done - (tally.get('the page') ?? 0);
    t.diagnostic(
      `${done} requests, ${load_concurrency} at a time, ${seconds.toFixed(1)} s; back end ${victim} killed after ` +
        `${killed_done} answers, started again after ${restarted_done}: ${JSON.stringify(Object.fromEntries(tally))}`,
    );
    t.diagnostic(`failed during the failover: ${failed} of ${done}`);
    assert.equal(next, load_requests, `only ${next} requests sent within ${load_seconds} s`);
    assert.deepEqual(wrong, []);

    // Started again, the back end takes requests again once nginx's second
    // of leaving it alone is over. nginx counts that second in whole
    // seconds of its clock, so it may leave the back end alone for up to
    // two after its last failure: requests one after another, each
    // answered with the page, until one of them reaches the back end.
    const started_again = Date.now();
    let sent = 0;
    while (connection_processes(victim).length === 0) {
      assert.ok(
        Date.now() - started_again < rejoin_ms,
        `back end ${victim} took no connection within ${rejoin_ms} ms of the load's end (${sent} requests since)`,
      );
      const response = await post(socket, 'Ann+Smith');
      assert.ok(response.status === 200 && response.body.equals(expected_body('Ann+Smith')), JSON.stringify(response));
      sent += 1;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    t.diagnostic(`back end ${victim} took a connection again ${Date.now() - started_again} ms after the load's end, after ${sent} requests`);
  });
}

test('a peer that FCGI_WEB_SERVER_ADDRS does not name is refused, the one it names served', async () => {
  const probe = (ns, source) => {
    // The client runs inside the namespace: this test's FastCGI client,
    // from the given source address.
    const script = `import { fastcgi_post } from ${JSON.stringify(path.join(import.meta.dirname, 'fastcgi.mjs'))};
      const a = await fastcgi_post({ host: ${JSON.stringify(back_address(1))}, port: ${port}, localAddress: ${JSON.stringify(source)} }, 'name=Ann+Smith');
      console.log(JSON.stringify({ ended: a.ended, stdout: a.stdout.toString('latin1'), error: a.error }));`;
    const out = run(ip, 'netns', 'exec', ns, process.execPath, '--input-type=module', '-e', script);
    return JSON.parse(out);
  };
  // Another address on nginx's end of the link: the same network, not named.
  run(ip, '-n', front, 'addr', 'add', `10.231.1.3/24`, 'dev', `gbf${process.pid % 10000}x1`);
  const refused = probe(front, '10.231.1.3');
  assert.equal(refused.ended, false, JSON.stringify(refused));
  assert.equal(refused.stdout, '');
  const served = probe(front, front_address(1));
  assert.equal(served.ended, true, JSON.stringify(served));
  assert.ok(served.stdout.endsWith(expected_body('Ann+Smith').toString('latin1')), JSON.stringify(served));
});

test("nothing went wrong in nginx's error logs but with the killed back end", () => {
  const victim_lines = new RegExp(`upstream: "fastcgi://${back_address(2).replaceAll('.', '\\.')}:${port}"`);
  for (const { log, child } of Object.values(nginxes)) {
    const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
    assert.deepEqual(text.split('\n').filter((line) => line !== '' && !victim_lines.test(line)), []);
    assert.equal(child.exitCode, null, child.output());
  }
});
