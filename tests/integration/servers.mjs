// Starts a real web server in front of greet: Debian's lighttpd, Apache or
// nginx with fcgiwrap, or (NAME-fastcgi) the same servers talking FastCGI to
// greet itself, on a free loopback port, with its configuration, logs and
// sockets in a temporary directory. Each server reads the package's
// configuration from www/servers/ as the README shows it (and lighttpd
// Debian's own cgi module, which that configuration relies on), with
// Debian's paths pointed at the copies under test.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { fastcgi_post } from './fastcgi.mjs';
import { expected_body } from './page.mjs';

export const source_dir = process.env.GREET_SOURCE ?? path.resolve(import.meta.dirname, '../..');
export const greet_program = process.env.GREET;
export const is_root = process.getuid() === 0;

const running = new Set();
const site_dirs = new Set();

// However the test ends, no server outlives it and nothing is left behind.
process.on('exit', () => {
  for (const child of running) kill_group(child, 'SIGKILL');
  for (const dir of site_dirs) fs.rmSync(dir, { recursive: true, force: true });
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => process.exit(128 + os.constants.signals[signal]));
}

function kill_group(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

// The servers live in /usr/sbin, which an ordinary user's PATH may lack.
export function find_program(name) {
  const dirs = (process.env.PATH ?? '').split(':').concat(['/usr/sbin', '/sbin']);
  for (const dir of dirs) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // next
    }
  }
  throw new Error(`${name} is not installed (scripts/test installs it)`);
}

// A port that was free a moment ago. Another process may take it before
// the server binds it, so a caller must be ready to try again (see
// start_server).
export async function free_port() {
  const probe = net.createServer();
  probe.listen(0, '127.0.0.1');
  await once(probe, 'listening');
  const { port } = probe.address();
  probe.close();
  await once(probe, 'close');
  return port;
}

// A world-readable temporary directory: Apache's CGIs and nginx's workers run
// as nobody when the test runs as root, and must reach the files in it.
function make_site() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'greet-site-'));
  site_dirs.add(dir);
  fs.chmodSync(dir, 0o755);
  const cgi_dir = path.join(dir, 'cgi-bin');
  const www_dir = path.join(dir, 'www');
  fs.mkdirSync(cgi_dir, { mode: 0o755 });
  fs.mkdirSync(www_dir, { mode: 0o755 });
  if (!greet_program) throw new Error('GREET names no program');
  fs.copyFileSync(greet_program, path.join(cgi_dir, 'greet'));
  fs.chmodSync(path.join(cgi_dir, 'greet'), 0o755);
  fs.copyFileSync(path.join(source_dir, 'www/index.html'), path.join(www_dir, 'index.html'));
  fs.chmodSync(path.join(www_dir, 'index.html'), 0o644);
  return { dir, cgi_dir, www_dir };
}

// A configuration file (under www/servers/, or absolute), with the
// installed paths replaced by the site's.
function snippet(site, file, extra = {}) {
  const replacements = {
    '/usr/lib/cgi-bin': site.cgi_dir,
    '/usr/share/greet': site.www_dir,
    ...extra,
  };
  let text = fs.readFileSync(path.resolve(source_dir, 'www/servers', file), 'utf8');
  for (const [from, to] of Object.entries(replacements)) text = text.replaceAll(from, to);
  const written = path.join(site.dir, `greet-${path.basename(path.dirname(file))}-${path.basename(file)}`);
  fs.writeFileSync(written, text);
  return written;
}

const setups = {
  lighttpd(site, port) {
    // The configuration scripts/serve and the benchmark run too: the Debian
    // modules greet's depends on (cgi, setenv) and greet's, with the
    // static-file handler loaded before them, the order that makes lighttpd
    // send a program instead of running it unless greet's configuration
    // keeps the handler away from /cgi-bin/.
    const generated = spawnSync(
      path.join(source_dir, 'scripts/lighttpd-conf'),
      [String(port), site.www_dir, site.cgi_dir, site.dir],
      { encoding: 'utf8' },
    );
    if (generated.status !== 0) throw new Error(`scripts/lighttpd-conf failed: ${generated.stderr}`);
    const config = path.join(site.dir, 'lighttpd.conf');
    fs.writeFileSync(config, generated.stdout);
    return [{ command: find_program('lighttpd'), args: ['-D', '-f', config] }];
  },

  apache(site, port, options) {
    const included = snippet(site, 'apache2/greet.conf');
    const config = path.join(site.dir, 'apache2.conf');
    // mod_cgid under the event MPM (Debian's default), or { cgi: 'cgi' }:
    // mod_cgi under the prefork MPM, which a2enmod picks with prefork.
    const prefork = options.cgi === 'cgi';
    const modules = [prefork ? 'mpm_prefork' : 'mpm_event', 'authz_core', 'alias', 'mime', 'dir', 'reqtimeout', prefork ? 'cgi' : 'cgid'];
    const cgi = `${prefork ? '' : `ScriptSock "${site.dir}/cgid.sock"\n`}# What Debian's serve-cgi-bin.conf holds, for /cgi-bin/.
ScriptAlias /cgi-bin/ "${site.cgi_dir}/"
<Directory "${site.cgi_dir}">
    Require all granted
</Directory>
`;
    fs.writeFileSync(config, apache_config(site, port, modules, cgi, included));
    return [{ command: find_program('apache2'), args: ['-DFOREGROUND', '-f', config] }];
  },

  nginx(site, port, options) {
    const socket = path.join(site.dir, 'fcgiwrap.sock');
    const included = snippet(site, 'nginx/greet.conf', { '/run/fcgiwrap.socket': socket });
    const config = path.join(site.dir, 'nginx.conf');
    fs.writeFileSync(config, nginx_config(site, port, null, included));
    // nginx's workers (nobody, when root) must be able to connect to the
    // socket, which fcgiwrap creates with the umask's modes. Eight workers
    // unless options.fcgiwrap gives the flags (Debian's unit runs one
    // process with -f).
    const flags = options.fcgiwrap ?? ['-c', '8'];
    return [
      {
        command: '/bin/sh',
        args: ['-c', `umask 000 && exec "$0" "$@" -s "unix:${socket}"`, find_program('fcgiwrap'), ...flags],
        ready: socket,
      },
      nginx_step(site, config),
    ];
  },
};

// The FastCGI routes: greet on a socket of its own, the way the package
// starts it (spawn-fcgi here, as /etc/init.d/greet does), which each of the
// three servers connects to. The socket is open to all here: the servers'
// workers run as nobody when the test runs as root. greet never runs as
// root where it is deployed, and a root process may exceed limits that
// bind any other user (descriptors in flight between processes among
// them), so when the test runs as root greet runs as nobody too.
const unprivileged = is_root ? ['-u', 'nobody', '-g', 'nogroup'] : [];
const nobody = is_root ? user_ids('nobody', 'nogroup') : null;

function user_ids(user, group) {
  const id = (flag, name) => Number(spawnSync('id', [flag, name], { encoding: 'utf8' }).stdout.trim());
  return { uid: id('-u', user), gid: Number(spawnSync('getent', ['group', group], { encoding: 'utf8' }).stdout.split(':')[2]) };
}

function spawn_fcgi(site, socket) {
  return {
    command: find_program('spawn-fcgi'),
    args: ['-n', '-M', '0666', '-s', socket, ...unprivileged, '--', path.join(site.cgi_dir, 'greet')],
    ready: socket,
  };
}

// With { lift_bound: true } the FastCGI configurations take bodies of up
// to 64 MiB: enough to show whether a server reads the answer while it
// sends the body.
const lifted_bounds = {
  'client_max_body_size 64k': 'client_max_body_size 64m',
  'server.max-request-size = 64': 'server.max-request-size = 65536',
  'LimitRequestBody 65536': 'LimitRequestBody 67108864',
  '-gt 65536': '-gt 67108864',
};
const bound_lines = (options) => (options.lift_bound ? lifted_bounds : {});

Object.assign(setups, {
  'lighttpd-fastcgi'(site, port, options) {
    // Debian's cgi module is loaded too, as where the CGI route was enabled
    // first, but on a directory without greet: only mod_fastcgi can answer.
    const no_cgi = path.join(site.dir, 'no-cgi-bin');
    fs.mkdirSync(no_cgi, { mode: 0o755 });
    const setenv = snippet(site, '/etc/lighttpd/conf-available/05-setenv.conf');
    const cgi = snippet(site, '/etc/lighttpd/conf-available/10-cgi.conf', { '/usr/lib/cgi-bin': no_cgi });
    const fastcgi = snippet(site, '/etc/lighttpd/conf-available/10-fastcgi.conf');
    // lighttpd spools long bodies as the user it runs as, in a directory of
    // that user's, as Debian's /var/cache/lighttpd/uploads is www-data's.
    const socket = path.join(site.dir, 'greet.socket');
    const run_dir = path.join(site.dir, 'run');
    fs.mkdirSync(run_dir, { mode: 0o755 });
    if (is_root) {
      fs.chownSync(run_dir, nobody.uid, nobody.gid);
      // The error log too, which lighttpd opens once it is that user.
      fs.writeFileSync(path.join(site.dir, 'error.log'), '');
      fs.chownSync(path.join(site.dir, 'error.log'), nobody.uid, nobody.gid);
    }
    const included = snippet(site, 'lighttpd/50-greet-fastcgi.conf', { '/run/greet.socket': socket, ...bound_lines(options) });
    const config = path.join(site.dir, 'lighttpd.conf');
    fs.writeFileSync(
      config,
      `server.document-root = "${site.www_dir}"
${is_root ? 'server.username = "nobody"\nserver.groupname = "nogroup"\n' : ''}server.bind = "127.0.0.1"
server.port = ${port}
server.errorlog = "${site.dir}/error.log"
server.upload-dirs = ( "${run_dir}" )
server.modules = ( "mod_alias", "mod_redirect", "mod_staticfile" )
index-file.names = ( "index.html" )
mimetype.assign = ( ".html" => "text/html" )
include "${setenv}"
include "${cgi}"
include "${fastcgi}"
include "${included}"
`,
    );
    return [spawn_fcgi(site, socket), { command: find_program('lighttpd'), args: ['-D', '-f', config] }];
  },

  'apache-fastcgi'(site, port, options) {
    const socket = path.join(site.dir, 'greet.socket');
    const included = snippet(site, 'apache2/greet-fastcgi.conf', { '/run/greet.socket': socket, ...bound_lines(options) });
    const config = path.join(site.dir, 'apache2.conf');
    const modules = ['mpm_event', 'authz_core', 'alias', 'mime', 'dir', 'reqtimeout', 'proxy', 'proxy_fcgi'];
    fs.writeFileSync(config, apache_config(site, port, modules, '', included));
    return [spawn_fcgi(site, socket), { command: find_program('apache2'), args: ['-DFOREGROUND', '-f', config] }];
  },

  'nginx-fastcgi'(site, port, options) {
    const socket = path.join(site.dir, 'greet.socket');
    const upstream = snippet(site, 'nginx/greet-fastcgi-upstream.conf', { '/run/greet.socket': socket });
    const included = snippet(site, 'nginx/greet-fastcgi.conf', bound_lines(options));
    const config = path.join(site.dir, 'nginx.conf');
    fs.writeFileSync(config, nginx_config(site, port, upstream, included));
    return [spawn_fcgi(site, socket), nginx_step(site, config)];
  },
});

// An Apache configuration of the test's own: the modules named, Debian's
// request time-outs, the document root, then what the route adds (lines)
// and the piece under test.
function apache_config(site, port, modules, lines, included) {
  const loads = modules.map((m) => `LoadModule ${m}_module /usr/lib/apache2/modules/mod_${m}.so`).join('\n');
  // Apache refuses to run as root: it runs its workers, and CGIs, as nobody.
  const user = is_root ? 'User nobody\nGroup nogroup\n' : '';
  return `ServerRoot "${site.dir}"
ServerName 127.0.0.1
Listen 127.0.0.1:${port}
DefaultRuntimeDir "${site.dir}"
PidFile "${site.dir}/apache2.pid"
ErrorLog "${site.dir}/error.log"
LogLevel warn
${loads}
# Threads for the load tests' 32 connections in one child (stock: 25); see
# doc/apache.md, "A child at its threads' limit".
<IfModule mpm_event_module>
    ThreadsPerChild 64
    MaxRequestWorkers 384
</IfModule>
${user}# Debian enables mod_reqtimeout with these limits (reqtimeout.conf).
RequestReadTimeout header=20-40,minrate=500
RequestReadTimeout body=10,minrate=500
TypesConfig /dev/null
AddType text/html .html
${lines}DocumentRoot "${site.www_dir}"
<Directory "${site.www_dir}">
    Require all granted
</Directory>
Include "${included}"
`;
}

// nginx's configuration for a test: http_include (or null) inside http { },
// server_include inside its one server { }.
export function nginx_config(site, port, http_include, server_include, listen = `127.0.0.1:${port}`) {
  const temp = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
    .map((t) => `    ${t}_temp_path "${site.dir}/${t}";`)
    .join('\n');
  return `daemon off;
worker_processes 2;
pid "${site.dir}/nginx.pid";
error_log "${site.dir}/error.log" warn;
events { worker_connections 256; }
http {
    access_log off;
${temp}
    types { text/html html; }
    default_type application/octet-stream;
${http_include ? `    include "${http_include}";\n` : ''}    server {
        listen ${listen};
        root "${site.www_dir}";
        include "${server_include}";
    }
}
`;
}

function nginx_step(site, config) {
  return { command: find_program('nginx'), args: ['-p', site.dir, '-c', config, '-e', path.join(site.dir, 'error.log')] };
}

// With { tls: true }, the server's one port is an HTTPS site with HTTP/2
// on, set up from Debian's own files the way a Debian user turns it on:
// lighttpd's conf-available/10-ssl.conf (lighty-enable-mod ssl), Apache's
// mod_ssl, mod_http2 and sites-available/default-ssl.conf (a2enmod ssl
// http2, a2ensite default-ssl), nginx's "listen ... ssl http2" with
// snippets/snakeoil.conf. The test's own certificate, for 127.0.0.1, stands
// in for ssl-cert's snakeoil one. greet's configuration is included as it
// is over plain HTTP.
function make_certificate(site) {
  const certificate = path.join(site.dir, 'ssl-cert-test.pem');
  const key = path.join(site.dir, 'ssl-cert-test.key');
  const made = spawnSync(
    find_program('openssl'),
    ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
      '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
      '-addext', 'basicConstraints=critical,CA:FALSE',
      '-keyout', key, '-out', certificate],
    { encoding: 'utf8' },
  );
  if (made.status !== 0) throw new Error(`openssl req failed: ${made.stderr}`);
  // Workers that run as nobody never read the key: each server reads it
  // as it starts.
  fs.chmodSync(key, 0o600);
  const { publicKey } = new crypto.X509Certificate(fs.readFileSync(certificate));
  const spki = crypto.createHash('sha256').update(publicKey.export({ type: 'spki', format: 'der' }));
  return { certificate, key, spki: spki.digest('base64') };
}

const snakeoil = (tls) => ({
  '/etc/ssl/certs/ssl-cert-snakeoil.pem': tls.certificate,
  '/etc/ssl/private/ssl-cert-snakeoil.key': tls.key,
});

// What turns the site the setup wrote (its configuration file) into the
// HTTPS one, per server.
const tls_setups = {
  lighttpd(site, port, tls) {
    const ssl = snippet(site, '/etc/lighttpd/conf-available/10-ssl.conf', {
      'ssl.pemfile = "/etc/lighttpd/server.pem"': `ssl.pemfile = "${tls.certificate}"\nssl.privkey = "${tls.key}"`,
      '"0.0.0.0:443"': `"127.0.0.1:${port}"`,
      'include_shell "/usr/share/lighttpd/use-ipv6.pl 443"': '',
    });
    fs.appendFileSync(path.join(site.dir, 'lighttpd.conf'), `include "${ssl}"\n`);
  },

  apache(site, port, tls) {
    const modules = ['setenvif', 'socache_shmcb', 'ssl', 'http2'];
    const ssl_conf = snippet(site, '/etc/apache2/mods-available/ssl.conf', { '${APACHE_RUN_DIR}': site.dir });
    const http2_conf = snippet(site, '/etc/apache2/mods-available/http2.conf');
    const default_ssl = snippet(site, '/etc/apache2/sites-available/default-ssl.conf', {
      ...snakeoil(tls),
      '*:443': `127.0.0.1:${port}`,
      '/var/www/html': site.www_dir,
      '${APACHE_LOG_DIR}/error.log': `${site.dir}/error.log`,
      'CustomLog ${APACHE_LOG_DIR}/access.log combined': '',
    });
    fs.appendFileSync(
      path.join(site.dir, 'apache2.conf'),
      `${modules.map((m) => `LoadModule ${m}_module /usr/lib/apache2/modules/mod_${m}.so`).join('\n')}
Include "${ssl_conf}"
Include "${http2_conf}"
Include "${default_ssl}"
`,
    );
  },

  nginx(site, port, tls) {
    const config = path.join(site.dir, 'nginx.conf');
    const certificate = snippet(site, '/etc/nginx/snippets/snakeoil.conf', snakeoil(tls));
    const text = fs.readFileSync(config, 'utf8');
    const listen = `        listen 127.0.0.1:${port};\n`;
    if (!text.includes(listen)) throw new Error('nginx.conf: no listen line to make an HTTPS one');
    fs.writeFileSync(config, text.replace(listen, `        listen 127.0.0.1:${port} ssl http2;\n        include "${certificate}";\n`));
  },
};

export const server_names = Object.keys(setups);

// The web server a setup runs: lighttpd, apache or nginx.
export function server_of(name) {
  return name.replace(/-fastcgi$/, '');
}

// The lines a server writes to its error log when all is well: its start
// notices. Anything else (a CGI's standard error among them) is trouble.
const start_notices = {
  lighttpd: /^\S+ \S+ \(server\.c\.\d+\) server started \(lighttpd\/[\d.]+\)$/,
  apache: /^\[[^\]]+\] \[(mpm_event|mpm_prefork|core):notice\] \[pid \d+:tid \d+\] (AH00489|AH00163|AH00094): /,
  nginx: /(?!)/, // nothing at all
};

// And mod_ssl's warning as Apache starts on a machine whose libssl3 is
// older than the one Apache was built against (an upgrade not yet taken),
// which no configuration changes.
const older_libssl = /^\[[^\]]+\] \[ssl:warn\] \[pid \d+:tid \d+\] AH01882: /;

// greet's own lines as a FastCGI responder, on its standard error, when all
// is well: that it started, and that it stops.
const greet_notices = /^greet: (started: .*|stopping|stopped)$/;

export function unexpected_log_lines(name, log) {
  const fastcgi = name.endsWith('-fastcgi');
  return log
    .split('\n')
    .filter(
      (line) =>
        line !== '' &&
        !start_notices[server_of(name)].test(line) &&
        !older_libssl.test(line) &&
        !(fastcgi && greet_notices.test(line)),
    );
}

async function wait_until(what, ready, children) {
  const deadline = Date.now() + 15000;
  for (;;) {
    for (const child of children) {
      if (child.exitCode !== null || child.signalCode !== null)
        throw new Error(`${what}: ${child.spawnargs.join(' ')} ended early (${child.exitCode ?? child.signalCode})`);
    }
    if (await ready()) return;
    if (Date.now() > deadline) throw new Error(`${what}: not ready within 15 s`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Whether one of these processes holds the socket that listens on
// 127.0.0.1:port. Another server on the machine (another test's) may take
// the port between free_port and this one's bind, and would answer in its
// place until this one gives up: a connection alone does not tell them
// apart.
function listens_here(port, children) {
  const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const listening = new Set();
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields[1] === local && fields[3] === '0A') listening.add(`socket:[${fields[9]}]`);
  }
  return children.some((child) => {
    try {
      return fs.readdirSync(`/proc/${child.pid}/fd`).some((fd) => listening.has(fs.readlinkSync(`/proc/${child.pid}/fd/${fd}`)));
    } catch {
      return false;
    }
  });
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// A server that could not bind its port reports it in these words.
const port_taken = /Address already in use|could not bind|can't bind|bind\(\) to .* failed/i;

// Starts the named server; resolves to { name, port, url, program,
// error_log(), stop() }, program being the greet it runs. A port taken
// between free_port and the server's bind is tried again with another.
export async function start_server(name, options = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await start_server_on_a_free_port(name, options);
    } catch (error) {
      if (attempt >= 5 || !port_taken.test(error.message)) throw error;
    }
  }
}

async function start_server_on_a_free_port(name, options) {
  const site = make_site();
  const port = await free_port();
  const children = [];
  const output = [];
  let tls = null;
  const stop = async () => {
    for (const child of children) {
      if (child.exitCode === null && child.signalCode === null) {
        kill_group(child, 'SIGTERM');
        const timer = setTimeout(() => kill_group(child, 'SIGKILL'), 5000);
        await once(child, 'close');
        clearTimeout(timer);
      }
      // fcgiwrap's workers outlive their parent: the group takes them too.
      kill_group(child, 'SIGKILL');
      running.delete(child);
    }
    // Workers still exiting may write a last line: try again a few times.
    fs.rmSync(site.dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
    site_dirs.delete(site.dir);
  };
  try {
    const steps = setups[name](site, port, options);
    if (options.tls) {
      tls = make_certificate(site);
      tls_setups[server_of(name)](site, port, tls);
    }
    for (const step of steps) {
      // Each in its own process group, so that stopping it stops its workers.
      const child = spawn(step.command, step.args, { detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
      children.push(child);
      running.add(child);
      child.stdout.on('data', (d) => output.push(d));
      child.stderr.on('data', (d) => output.push(d));
      if (step.ready) await wait_until(name, () => fs.existsSync(step.ready), children);
    }
    await wait_until(name, async () => listens_here(port, children) && (await connects(port)), children);
  } catch (error) {
    const log = path.join(site.dir, 'error.log');
    const text = Buffer.concat(output).toString() + (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
    await stop();
    throw new Error(`${error.message}\n${text}`);
  }
  return {
    name,
    port,
    url: `${tls ? 'https' : 'http'}://127.0.0.1:${port}`,
    // With { tls: true }: the certificate (a PEM file, for curl's --cacert)
    // and its public key's SHA-256 in base64 (for chromium's
    // --ignore-certificate-errors-spki-list).
    tls,
    program: path.join(site.cgi_dir, 'greet'),
    error_log: () => {
      const log = path.join(site.dir, 'error.log');
      return (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '') + Buffer.concat(output).toString();
    },
    stop,
  };
}

export function server_version(name) {
  const [command, flag] = {
    lighttpd: ['lighttpd', '-v'],
    apache: ['apache2', '-v'],
    nginx: ['nginx', '-v'],
  }[server_of(name)];
  const run = spawnSync(find_program(command), [flag], { encoding: 'utf8' });
  return (run.stdout + run.stderr).trim().split('\n')[0];
}

// Whether the greet under test answers FastCGI when its descriptor 0 is a
// listening socket (a build from before the FastCGI route does not): the
// FastCGI tests skip when it does not.
export async function greet_answers_fastcgi() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'greet-probe-'));
  site_dirs.add(dir);
  const socket = path.join(dir, 'greet.socket');
  const child = spawn(find_program('spawn-fcgi'), ['-n', '-s', socket, '--', greet_program], {
    detached: true,
    stdio: 'ignore',
  });
  running.add(child);
  try {
    const deadline = Date.now() + 5000;
    while (!fs.existsSync(socket) && child.exitCode === null && Date.now() < deadline)
      await new Promise((resolve) => setTimeout(resolve, 20));
    const answer = await fastcgi_post(socket, 'name=Ann+Smith', { timeout_ms: 2000 });
    const page = Buffer.concat([Buffer.from('Content-type: text/html\r\n\r\n'), expected_body('Ann+Smith')]);
    return answer.ended && answer.stdout.equals(page);
  } finally {
    kill_group(child, 'SIGKILL');
    running.delete(child);
    fs.rmSync(dir, { recursive: true, force: true });
    site_dirs.delete(dir);
  }
}

// Ends the test run as skipped (ctest's SKIP_RETURN_CODE) unless greet
// answers FastCGI.
export async function skip_unless_fastcgi(what) {
  if (await greet_answers_fastcgi()) return;
  console.log(`SKIP: ${what}: ${greet_program} does not answer FastCGI on a listening socket`);
  process.exit(77);
}
