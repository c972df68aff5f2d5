// The README quotes the server snippets that the tests run: each quote must
// be the file as it is, so that what a reader copies is what was tested.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { source_dir } from './servers.mjs';

const readme = fs.readFileSync(path.join(source_dir, 'README.md'), 'utf8');
const snippets = fs.readdirSync(path.join(source_dir, 'www/servers')).sort();

test('every snippet in www/servers/ is quoted in the README exactly', async (t) => {
  assert.deepEqual(snippets, ['apache2.conf', 'lighttpd.conf', 'nginx.conf']);
  for (const file of snippets) {
    await t.test(file, () => {
      const quote = new RegExp('`www/servers/' + file.replace('.', '\\.') + '`[^`]*```\\w*\\n([\\s\\S]*?)```');
      const found = readme.match(quote);
      assert.ok(found, `the README names www/servers/${file} and quotes it after`);
      assert.equal(found[1], fs.readFileSync(path.join(source_dir, 'www/servers', file), 'utf8'));
    });
  }
});
