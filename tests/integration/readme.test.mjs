// What a reader copies is what was tested. doc/servers.md quotes the server
// configurations that the package ships and the tests run: each quote must
// be the file as it is. The README's shell blocks are each run as written on
// a clean root by debian.sh (which finds them by their first line, "# NAME"),
// but for the first, which is scripts/serve and scripts/test themselves:
// no block may be left out of that run.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { source_dir } from './servers.mjs';

const read = (file) => fs.readFileSync(path.join(source_dir, file), 'utf8');
const readme = read('README.md');
const servers_doc = read('doc/servers.md');
// One directory per server, each holding what is installed, by its name.
const servers_dir = path.join(source_dir, 'www/servers');
const snippets = fs
  .readdirSync(servers_dir)
  .flatMap((server) => fs.readdirSync(path.join(servers_dir, server)).map((file) => `${server}/${file}`))
  .sort();

// The FastCGI route's configurations are quoted in its own document.
const fastcgi_doc = read('doc/fastcgi-deploy.md');

test('every configuration in www/servers/ is quoted in doc/servers.md or doc/fastcgi-deploy.md exactly', async (t) => {
  assert.deepEqual(snippets, [
    'apache2/greet-fastcgi.conf',
    'apache2/greet.conf',
    'lighttpd/50-greet-fastcgi.conf',
    'lighttpd/50-greet.conf',
    'nginx/greet-fastcgi-upstream.conf',
    'nginx/greet-fastcgi.conf',
    'nginx/greet.conf',
  ]);
  for (const file of snippets) {
    await t.test(file, () => {
      const [doc_name, doc] = file.includes('fastcgi') ? ['doc/fastcgi-deploy.md', fastcgi_doc] : ['doc/servers.md', servers_doc];
      const quote = new RegExp('`www/servers/' + file.replaceAll('.', '\\.') + '`[^`]*```\\w*\\n([\\s\\S]*?)```');
      const found = doc.match(quote);
      assert.ok(found, `${doc_name} names www/servers/${file} and quotes it after`);
      assert.equal(found[1], read(path.join('www/servers', file)));
    });
  }
});

test("the README's shell blocks are the ones the clean-root test runs", () => {
  const blocks = [...readme.matchAll(/^ *```sh\n *([^\n]*)\n/gm)].map((m) => m[1]);
  assert.match(blocks[0], /^scripts\/serve /);
  assert.deepEqual(blocks.slice(1), [
    '# build',
    '# lighttpd',
    '# apache2',
    '# nginx',
    '# lighttpd-fastcgi',
    '# apache2-fastcgi',
    '# nginx-fastcgi',
    '# switch to FastCGI',
    '# switch to CGI',
    '# lighttpd https',
    '# apache2 https',
    '# nginx https',
    '# without systemd',
    '# start greet',
    '# remove',
  ]);
  // Only shell: a block in another language would escape both checks.
  assert.deepEqual(readme.match(/^ *```\w+$/gm).filter((fence) => fence.trim() !== '```sh'), []);
});

test("doc/fastcgi-deploy.md's FastCGI blocks are the README's, which the clean-root test runs", () => {
  const block = (text, name) => text.match(new RegExp('^```sh\\n# ' + name + '\\n[\\s\\S]*?^```$', 'm'))?.[0];
  for (const name of ['lighttpd-fastcgi', 'apache2-fastcgi', 'nginx-fastcgi']) {
    assert.ok(block(readme, name), `the README has a block # ${name}`);
    assert.equal(block(fastcgi_doc, name), block(readme, name), name);
  }
});
