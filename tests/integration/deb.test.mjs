// The Debian package: built with CPack from the tested build, its contents
// listed and checked, and the packaged program run.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { expected_body } from './page.mjs';
import { source_dir } from './servers.mjs';

const [build_dir, cpack = 'cpack'] = process.argv.slice(2);
if (!build_dir) throw new Error('usage: deb.test.mjs BUILD_DIR [CPACK]');
const package_dir = path.join(build_dir, 'packages');

function run(command, args, options = {}) {
  return execFileSync(command, args, { encoding: 'utf8', ...options });
}

let deb;
test('cpack builds one .deb', () => {
  fs.rmSync(package_dir, { recursive: true, force: true });
  run(cpack, ['-G', 'DEB', '--config', path.join(build_dir, 'CPackConfig.cmake'), '-B', package_dir]);
  const debs = fs.readdirSync(package_dir).filter((f) => f.endsWith('.deb'));
  assert.equal(debs.length, 1, debs.join(' '));
  deb = path.join(package_dir, debs[0]);
});

test('its fields name the package and what it needs', () => {
  const field = (name) => run('dpkg-deb', ['--field', deb, name]).trim();
  assert.equal(field('Package'), 'greet');
  assert.equal(field('Architecture'), run('dpkg', ['--print-architecture']).trim());
  assert.match(field('Depends'), /\blibc6\b/);
});

test('dpkg-deb --contents: the program in the CGI directory, the page and snippets under share', () => {
  const listing = run('dpkg-deb', ['--contents', deb]);
  const files = new Map();
  for (const line of listing.trim().split('\n')) {
    const [mode, owner, , , , ...rest] = line.split(/\s+/);
    const name = rest.join(' ');
    if (!mode.startsWith('d')) files.set(name, `${mode} ${owner}`);
  }
  assert.deepEqual(
    Object.fromEntries(files),
    {
      './usr/lib/cgi-bin/greet': '-rwxr-xr-x root/root',
      './usr/share/greet/index.html': '-rw-r--r-- root/root',
      './usr/share/doc/greet/examples/apache2.conf': '-rw-r--r-- root/root',
      './usr/share/doc/greet/examples/lighttpd.conf': '-rw-r--r-- root/root',
      './usr/share/doc/greet/examples/nginx.conf': '-rw-r--r-- root/root',
    },
    listing,
  );
});

test('the packaged files are the ones built and written here', () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'greet-deb-'));
  try {
    run('dpkg-deb', ['-x', deb, root]);
    const page = execFileSync(path.join(root, 'usr/lib/cgi-bin/greet'), {
      input: 'name=Ann+Smith',
      env: { CONTENT_LENGTH: '14' },
    });
    assert.deepEqual(page, Buffer.concat([Buffer.from('Content-type: text/html\r\n\r\n'), expected_body('Ann+Smith')]));
    assert.deepEqual(
      fs.readFileSync(path.join(root, 'usr/share/greet/index.html')),
      fs.readFileSync(path.join(source_dir, 'www/index.html')),
    );
    for (const snippet of ['lighttpd.conf', 'apache2.conf', 'nginx.conf']) {
      assert.deepEqual(
        fs.readFileSync(path.join(root, 'usr/share/doc/greet/examples', snippet)),
        fs.readFileSync(path.join(source_dir, 'www/servers', snippet)),
      );
    }
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
