// A TLS sandbox's console in Debian's Chromium: an unknown authority before ca.pem is trusted,
// a page without a certificate error after. Run by tests/shell/console_tls.sh.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chromium } from 'playwright-core';

const base = process.env.ORBELIN_REST;
const env = { ...process.env, HOME: process.env.BROWSER_HOME };
const open = async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-dev-shm-usage'],
    env,
  });
  const page = await browser.newPage();
  try {
    await page.goto(`${base}/console`);
    await page.locator('#sign-in').waitFor();
    return 'opened';
  } catch (e) {
    return String(e.message || e);
  } finally {
    await browser.close();
  }
};

const before = await open();
assert.match(before, /ERR_CERT_AUTHORITY_INVALID/, `before trusting: ${before}`);
const trusted = spawnSync('bash', ['-c', process.env.TRUST], { env, encoding: 'utf8' });
assert.equal(trusted.status, 0, trusted.stderr);
assert.equal(await open(), 'opened');
console.log('the TLS console opens once ca.pem is trusted');
