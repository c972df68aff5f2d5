// The README quotes the server configurations that the package ships and the
// tests run: each quote must be the file as it is, so that what a reader
// copies is what was tested.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { source_dir } from './servers.mjs';

const readme = fs.readFileSync(path.join(source_dir, 'README.md'), 'utf8');
// One directory per server, each holding what is installed, by its name.
const servers_dir = path.join(source_dir, 'www/servers');
const snippets = fs
  .readdirSync(servers_dir)
  .flatMap((server) => fs.readdirSync(path.join(servers_dir, server)).map((file) => `${server}/${file}`))
  .sort();

test('every configuration in www/servers/ is quoted in the README exactly', async (t) => {
  assert.deepEqual(snippets, ['apache2/greet.conf', 'lighttpd/50-greet.conf', 'nginx/greet.conf']);
  for (const file of snippets) {
    await t.test(file, () => {
      const quote = new RegExp('`www/servers/' + file.replaceAll('.', '\\.') + '`[^`]*```\\w*\\n([\\s\\S]*?)```');
      const found = readme.match(quote);
      assert.ok(found, `the README names www/servers/${file} and quotes it after`);
      assert.equal(found[1], fs.readFileSync(path.join(source_dir, 'www/servers', file), 'utf8'));
    });
  }
});
