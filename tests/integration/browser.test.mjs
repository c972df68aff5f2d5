// A visitor's view: Debian's chromium, headless, fills in the form that
// lighttpd serves and reads the greeting it gets back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { find_program, is_root, start_server, unexpected_log_lines } from './servers.mjs';

// The browser installed on this machine, never one of playwright's own.
const browser_path = process.env.GREET_CHROMIUM || find_program('chromium');
const screenshot_dir = process.env.GREET_SCREENSHOT_DIR ?? path.resolve('screenshots');

let server;
let browser;
before(async () => {
  server = await start_server('lighttpd');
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
    ],
  });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function submit(page, name) {
  await page.goto(`${server.url}/`);
  await page.getByLabel('Your name').fill(name);
  await Promise.all([page.waitForURL('**/cgi-bin/greet'), page.getByRole('button', { name: 'Greet me' }).click()]);
}

test('a visitor who types Ann Smith is greeted by name', async (t) => {
  const page = await browser.newPage();
  await submit(page, 'Ann Smith');
  assert.equal(await page.title(), 'Merrowgate');
  const headings = page.locator('h1');
  assert.equal(await headings.count(), 2);
  assert.equal(await headings.nth(0).textContent(), 'Hello, Ann Smith !');
  assert.equal(await headings.nth(1).textContent(), 'This page is just for you!');
  fs.mkdirSync(screenshot_dir, { recursive: true });
  const screenshot = path.join(screenshot_dir, 'greeting.png');
  await page.screenshot({ path: screenshot });
  t.diagnostic(`${browser.version()}; screenshot: ${screenshot}`);
  await page.close();
});

test('markup typed as a name shows as text, as the browser encoded it', async () => {
  const page = await browser.newPage();
  await submit(page, '<b>x</b>');
  const heading = page.locator('h1').first();
  assert.equal(await heading.evaluate((h) => h.childElementCount), 0);
  assert.equal(await heading.textContent(), 'Hello, %3Cb%3Ex%3C%2Fb%3E !');
  assert.equal(await page.locator('b').count(), 0);
  await page.close();
});

test("nothing went wrong in the server's error log", () => {
  assert.deepEqual(unexpected_log_lines('lighttpd', server.error_log()), []);
});
