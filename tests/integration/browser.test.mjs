// A visitor's view: Debian's chromium, headless, fills in the form that the
// named server serves at /greet/, submits it and reads the greeting as
// rendered. `browser.test.mjs lighttpd|apache|nginx` starts that server from
// the package's configuration (`... NAME tls`: its HTTPS site with HTTP/2
// on, the browser trusting the test's certificate); with GREET_BROWSER_URL
// set it visits a server that is running already (the clean-system test's)
// and starts none, trusting the certificate whose public key's SHA-256
// GREET_BROWSER_SPKI gives, if any. Over HTTPS the greeting must come over
// HTTP/2.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { find_program, is_root, server_names, skip_unless_fastcgi, start_server, unexpected_log_lines } from './servers.mjs';

const name = process.argv[2];
const tls = process.argv[3] === 'tls';
const given_url = process.env.GREET_BROWSER_URL;
if (!given_url && !server_names.includes(name))
  throw new Error(`usage: browser.test.mjs ${server_names.join('|')} (or GREET_BROWSER_URL and a label)`);
if (!given_url && name.endsWith('-fastcgi')) await skip_unless_fastcgi(name);

// The browser installed on this machine, never one of playwright's own.
const browser_path = process.env.GREET_CHROMIUM || find_program('chromium');
const screenshot_dir = process.env.GREET_SCREENSHOT_DIR ?? path.resolve('screenshots');

let server;
let browser;
let base_url;
before(async () => {
  if (given_url) {
    base_url = given_url;
  } else {
    server = await start_server(name, { tls });
    base_url = server.url;
  }
  const spki = server?.tls?.spki ?? process.env.GREET_BROWSER_SPKI;
  browser = await chromium.launch({
    executablePath: browser_path,
    headless: true,
    // The sandbox needs user namespaces, which root does without.
    chromiumSandbox: !is_root,
    args: [
      ...(is_root ? ['--no-sandbox'] : []),
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--no-default-browser-check',
      ...(spki ? [`--ignore-certificate-errors-spki-list=${spki}`] : []),
    ],
  });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// Types the name into the form as a visitor would and submits it with the
// keyboard; resolves to the greeting page and the answer's Content-Type.
async function submit(page, typed) {
  await page.goto(`${base_url}/greet/`);
  const field = page.getByLabel('Your name');
  await field.focus();
  await page.keyboard.type(typed);
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/cgi-bin/greet')),
    page.waitForURL('**/cgi-bin/greet'),
    field.press('Enter'),
  ]);
  return response.headers()['content-type'];
}

// What was typed, and the first heading as a visitor reads it: as typed,
// markup and all, but a plus sign shows as a space. The line feed the form
// sends after the name collapses into the space before "!".
const visits = [
  { typed: "Zoë O'Brien <b>", heading: "Hello, Zoë O'Brien <b> !", screenshot: true },
  { typed: 'Ann+Smith', heading: 'Hello, Ann Smith !' },
];

for (const { typed, heading, screenshot } of visits) {
  test(`${name}: a visitor who types ${typed} reads "${heading}"`, async (t) => {
    const page = await browser.newPage();
    const content_type = await submit(page, typed);
    assert.match(content_type, /^text\/html; *charset=utf-8$/i);
    assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
    if (base_url.startsWith('https:')) {
      const protocol = await page.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol);
      assert.equal(protocol, 'h2');
    }
    assert.equal(await page.title(), 'Merrowgate');
    const headings = page.locator('h1');
    assert.equal(await headings.count(), 2);
    assert.equal(await headings.nth(0).innerText(), heading);
    assert.equal(await headings.nth(0).evaluate((h) => h.childElementCount), 0);
    assert.equal(await headings.nth(1).innerText(), 'This page is just for you!');
    if (screenshot) {
      fs.mkdirSync(screenshot_dir, { recursive: true });
      const file = path.join(screenshot_dir, `greeting-${name}${tls ? '-tls' : ''}.png`);
      await page.screenshot({ path: file });
      t.diagnostic(`${browser.version()}; ${content_type}; screenshot: ${file}`);
    }
    await page.close();
  });
}

test(`${name}: the form refuses an empty name and caps a long one`, async () => {
  const page = await browser.newPage();
  await page.goto(`${base_url}/greet/`);
  const field = page.getByLabel('Your name');
  await field.press('Enter');
  assert.equal(await field.evaluate((f) => f.validity.valueMissing), true);
  assert.match(page.url(), /\/greet\/$/);
  // Pasted, a name longer than the cap is cut to it. The cap counts UTF-16
  // units, so a 3-byte character (one unit) makes the longest body.
  await field.fill('€'.repeat(2000));
  const kept = await field.inputValue();
  assert.ok(5 + Buffer.byteLength(kept, 'utf8') + 2 <= 4096, `${kept.length} characters`);
  await page.close();
});

if (!given_url) {
  test(`${name}: nothing went wrong in the server's error log`, () => {
    // The greeting page names no icon, so the browser asks for
    // /favicon.ico, which the site lacks: nginx logs that as an error.
    const lines = unexpected_log_lines(name, server.error_log());
    assert.deepEqual(lines.filter((line) => !/open\(\) "[^"]*\/favicon\.ico" failed/.test(line)), []);
  });
}
