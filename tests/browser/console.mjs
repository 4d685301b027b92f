// The sandbox's console in a real browser (Debian's Chromium, headless, driven by
// playwright-core) against a real sandbox and the real CLI. Run by tests/shell/console_browser.sh,
// which starts the sandbox, signs the CLI in as the demo user and sets ORBELIN_REST.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

const base = process.env.ORBELIN_REST;
const artifacts = process.env.ORBELIN_ARTIFACTS;
mkdirSync(artifacts, { recursive: true });

function cli(...args) {
  return spawnSync('orbelin', args, { encoding: 'utf8' });
}
function ok(...args) {
  const r = cli(...args);
  assert.equal(r.status, 0, `orbelin ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout;
}

let step = '';
// Ends the run early, as a success.
class Done extends Error {}
function begin(name) {
  step = name;
  console.log(`- ${name}`);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  // CI runs as root, where Chromium's own sandbox cannot start; containers' /dev/shm is small.
  args: ['--no-sandbox', '--disable-dev-shm-usage'],
});
let failed = false;
try {
  const ready = (page) => page.waitForFunction(() => document.body.dataset.ready === 'true');

  // Signs a new browser in as the user whose button names `who`.
  async function signIn(who) {
    const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
    const page = await context.newPage();
    page.on('dialog', (d) => { throw new Error(`a dialog opened: ${d.message()}`); });
    await page.goto(`${base}/console`);
    await page.locator('#sign-in').waitFor();
    assert.equal(await page.locator('#signed-in').isVisible(), false);
    await page.click('#sign-in');
    await page.waitForURL(/\/iam\/common\/authorize/);
    await page.getByRole('button', { name: who }).click();
    await ready(page);
    return { context, page };
  }
  const rowsOf = (page, kind) => page.locator(`#resources table[data-kind="${kind}"] tbody tr`);
  const post = (page, path, body, headers) =>
    page.evaluate(async ([path, body, headers]) => {
      const res = await fetch(path, { method: 'POST', headers, body: JSON.stringify(body) });
      return res.status;
    }, [path, body, headers]);
  const get = (page, path) => page.evaluate(async (path) => (await fetch(path)).status, path);

  begin('without a session the page offers the sign-in and the API gives no data');
  assert.equal((await fetch(`${base}/console/api/tree`)).status, 401);
  assert.equal((await fetch(`${base}/console/api/apps/app_default`)).status, 401);
  // A sign-in this browser did not start cannot end here.
  assert.equal((await fetch(`${base}/console/callback?code=x&state=y`)).status, 400);
  const page0 = await browser.newPage();
  await page0.goto(`${base}/console`);
  await page0.locator('#sign-in').waitFor();
  const csp = (await page0.request.get(`${base}/console`)).headers()['content-security-policy'];
  assert.match(csp, /default-src 'self'/);
  await page0.close();

  begin('the demo user signs in through the identity page and sees the demo tenant');
  const demo = await signIn('Demo User');
  await demo.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  assert.match(await demo.page.locator('#who').textContent(), /demo@example\.com/);
  const tree = await demo.page.locator('#tree').textContent();
  assert.match(tree, /Demo \(t_demo\)/);
  assert.match(tree, /app_staging/);
  assert.doesNotMatch(tree, /acme/i);
  const cookie = (await demo.context.cookies()).find((c) => c.name === 'orbelin_console');
  assert.ok(cookie.httpOnly, 'the session cookie is HttpOnly');
  assert.equal(cookie.sameSite, 'Strict');

  begin('an instance created through the CLI appears within two seconds');
  ok('instance', 'create', '--name', 'web');
  const created = Date.now();
  const web = rowsOf(demo.page, 'instance').filter({ hasText: 'web' });
  await web.waitFor({ timeout: 2000 });
  console.log(`  seen after ${Date.now() - created} ms`);
  const id = await web.getAttribute('data-id');

  begin('its JSON opens on click');
  await web.locator('button.show-json').click();
  await demo.page.locator('#record').waitFor();
  const record = JSON.parse(await demo.page.locator('#record-json').textContent());
  assert.equal(record.id, id);
  assert.equal(record.name, 'web');

  begin("the create operation's progress moves without a reload");
  const op = demo.page.locator('#operations-rows tr').filter({ hasText: id }).first();
  const progress = () => op.locator('progress').getAttribute('value').then(Number);
  const first = await progress();
  await demo.page.waitForFunction(
    ([id, first]) => [...document.querySelectorAll('#operations-rows tr')]
      .some((tr) => tr.textContent.includes(id) && Number(tr.querySelector('progress').value) > first),
    [id, first], { timeout: 5000 });
  console.log(`  progress moved on from ${first}% to ${await progress()}%`);

  begin('the copy button copies a command line that works');
  await web.locator('button.copy').click();
  const command = await demo.page.evaluate(() => navigator.clipboard.readText());
  assert.equal(command, `orbelin instance get ${id} --app app_default`);
  assert.match(ok(...command.split(' ').slice(1)), new RegExp(`${id}\\s+name=web`));

  begin('a name with markup, quotes and a bidirectional override shows as text');
  const hostile = '<img src=x onerror="window.pwned=1">"\'\u202eevil</b>';
  ok('instance', 'create', '--name', hostile);
  const cell = rowsOf(demo.page, 'instance').filter({ hasText: '<img src=x' }).locator('td').nth(1);
  await cell.waitFor({ timeout: 2000 });
  assert.equal(await cell.textContent(), hostile.replace('\u202e', '\\u202e'));
  assert.equal(await demo.page.locator('#resources img, #resources b').count(), 0);
  assert.equal(await demo.page.evaluate(() => window.pwned), undefined);

  begin('the request log shows the CLI calls and filters them');
  await demo.page.locator('#log-rows tr').filter({ hasText: 'ComputeService/CreateInstance' }).first().waitFor();
  await demo.page.fill('#log-text', 'CreateInstance');
  const shownRows = await demo.page.locator('#log-rows tr').allTextContents();
  assert.ok(shownRows.length >= 2 && shownRows.every((r) => r.includes('CreateInstance')));
  await demo.page.selectOption('#log-status', 'failures');
  assert.equal(await demo.page.locator('#log-rows tr').count(), 0);
  await demo.page.fill('#log-text', '');
  await demo.page.selectOption('#log-status', '');

  begin('the search finds an instance by name and hides the rest');
  await demo.page.evaluate(() => window.scrollTo(0, 0));
  await demo.page.fill('#search', 'web');
  const visible = rowsOf(demo.page, 'instance').filter({ visible: true });
  assert.equal(await visible.count(), 1);
  assert.equal(await visible.first().getAttribute('data-id'), id);
  assert.equal(await demo.page.locator('#resources table[data-kind="image"]').isVisible(), false);
  await demo.page.screenshot({ path: `${artifacts}/console-search.png` });
  await demo.page.fill('#search', '');

  begin('the navigation names every part with its count and reaches the requests');
  const jump = await demo.page.locator('#jump').textContent();
  assert.match(jump, /Instances\s*\d+/);
  assert.match(jump, /Operations\s*\d+/);
  assert.match(jump, /Requests\s*\d+/);
  assert.doesNotMatch(jump, /Faults/, 'faults are in the navigation for operators only');
  await demo.page.click('#jump a[data-target="requests"]');
  // Scrolled there: the section's heading is on the screen, below the bar that stays on top.
  await demo.page.waitForFunction(() => {
    const top = document.getElementById('requests').getBoundingClientRect().top;
    return window.scrollY > 0 && top >= document.getElementById('bar').offsetHeight - 1 &&
      top < window.innerHeight - 40;
  });
  await demo.page.screenshot({ path: `${artifacts}/console-nav.png` });

  begin('a failed request says why beside its status, and its details open on click');
  assert.notEqual(cli('instance', 'get', 'nope').status, 0);
  const nope = demo.page.locator('#log-rows tr.entry')
    .filter({ hasText: 'ComputeService/GetInstance' }).filter({ hasText: 'NotFound' }).first();
  await nope.waitFor({ timeout: 3000 });
  assert.equal(await nope.locator('td.why').textContent(), 'instance nope not found');
  assert.match(await nope.locator('time').getAttribute('title'), /^\d{4}-\d\d-\d\dT/);
  assert.match(await nope.locator('time').textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/);
  await nope.click();
  const detail = demo.page.locator('#log-rows tr.detail').first();
  await detail.waitFor();
  const details = await detail.textContent();
  for (const part of ['demo@example.com', 'app_default', 'instance nope not found', ' ms']) {
    assert.ok(details.includes(part), `${part} in ${details}`);
  }
  const groups = await demo.page.locator('#log-status optgroup').evaluateAll(
    (gs) => gs.map((g) => [g.label, [...g.querySelectorAll('option')].map((o) => o.value)]));
  for (const [, values] of groups) assert.deepEqual(values, [...values].sort((a, b) => (/^\d+$/.test(a) ? Number(a) - Number(b) : a.localeCompare(b))));
  assert.ok(groups.some(([label]) => label === 'gRPC'));
  await demo.page.screenshot({ path: `${artifacts}/console-why.png` });

  begin("a request refused another tenant's app is logged with its caller, for them alone");
  const denied = cli('instance', 'list', '--app', 'app_acme');
  assert.notEqual(denied.status, 0);
  const refusal = demo.page.locator('#log-rows tr.entry').filter({ hasText: 'PermissionDenied' }).first();
  await refusal.waitFor({ timeout: 3000 });
  assert.match(await refusal.textContent(), /demo@example\.com/);
  assert.match(await refusal.locator('td.why').textContent(), /app app_acme is not open to you/);
  await demo.page.screenshot({ path: `${artifacts}/console-refusal.png` });

  begin('a floating IP is found by its name, and its instance shows the public address');
  // A deployment that fails goes first: it ends while the address is allocated.
  const bad = `${process.env.HOME}/bad-compose.yml`;
  writeFileSync(bad, 'version: "3"\n');
  assert.match(ok('service', 'deploy', 'svc-web', '--compose', bad), /deployment (dep-\d+) started/);
  ok('floating-ip', 'allocate', '--name', 'edge', '--wait');
  const fip = JSON.parse(ok('floating-ip', 'list', '-o', 'json')).find((f) => f.name === 'edge');
  ok('floating-ip', 'associate', fip.id, '--instance', id, '--wait');
  await rowsOf(demo.page, 'instance').filter({ hasText: fip.address }).waitFor({ timeout: 3000 });
  await demo.page.fill('#search', 'edge');
  const edge = rowsOf(demo.page, 'floating_ip').filter({ visible: true });
  await edge.first().waitFor();
  assert.equal(await edge.count(), 1);
  assert.equal(await edge.first().getAttribute('data-id'), fip.id);
  await demo.page.fill('#search', '');

  begin("a failed deployment says why, and services show their state in the CLI's words");
  const failedDeploy = demo.page.locator('#resources table[data-kind="deployment"] tbody tr')
    .filter({ hasText: 'failed' }).first();
  await failedDeploy.waitFor({ timeout: 12000 });
  assert.match(await failedDeploy.textContent(), /compose: there is no services: section/);
  const service = rowsOf(demo.page, 'service').filter({ hasText: 'svc-web' });
  assert.equal(await service.locator('td').nth(3).textContent(), 'running');

  begin('a REST failure says why, and the search finds the request by its id');
  assert.notEqual(cli('service', 'logs', 'svc-web', '--container', 'nope').status, 0);
  const logs = demo.page.locator('#log-rows tr.entry').filter({ hasText: 'GET /api/paas/svc-web/logs' }).first();
  await logs.waitFor({ timeout: 3000 });
  assert.equal(await logs.locator('td.why').textContent(), 'service svc-web has no container nope; its containers: web');
  await logs.click();
  const requestId = (await demo.page.locator('#log-rows tr.detail').first().textContent()).match(/req-[0-9a-f]{16}/)[0];
  await demo.page.fill('#search', requestId);
  await demo.page.locator('#search-count', { hasText: '1 request' }).waitFor();
  assert.equal(await demo.page.locator('#log-rows tr.entry').count(), 1);
  await demo.page.fill('#search', '');
  await demo.page.screenshot({ path: `${artifacts}/console-deployments.png`, fullPage: true });

  begin('faults are for operators: no form, and a change is refused');
  assert.equal(await demo.page.locator('#faults-form').isVisible(), false);
  const demoCSRF = await demo.page.evaluate(async () => (await (await fetch('/console/api/session')).json()).csrf);
  assert.equal(await post(demo.page, '/console/api/faults', { fail: ['ComputeService/ListInstances=INTERNAL'] },
    { 'Content-Type': 'application/json', 'X-Orbelin-CSRF': demoCSRF }), 403);
  ok('instance', 'list');

  await demo.page.screenshot({ path: `${artifacts}/console.png`, fullPage: true });

  begin('signing out ends the session');
  await demo.page.click('#sign-out');
  await demo.page.locator('#sign-in').waitFor();
  assert.equal(await demo.page.locator('#resources tr').count(), 0);
  assert.equal(await get(demo.page, '/console/api/tree'), 401);
  const stale = await fetch(`${base}/console/api/tree`, { headers: { Cookie: `orbelin_console=${cookie.value}` } });
  assert.equal(stale.status, 401);

  begin('an operator turns a fault on from the page; the next CLI call fails with it');
  const ops = await signIn('Operator');
  await ops.page.locator('#faults-form').waitFor();
  await ops.page.fill('#fault-fail', 'ComputeService/ListInstances=FAILED_PRECONDITION');
  await ops.page.click('#fault-apply');
  await ops.page.locator('#faults-state', { hasText: 'In force' }).waitFor();
  await ops.page.screenshot({ path: `${artifacts}/console-operator.png` });
  const refused = cli('instance', 'list');
  assert.notEqual(refused.status, 0);
  assert.match(refused.stderr, /injected fault: ComputeService\/ListInstances=FAILED_PRECONDITION/);

  begin('a change without the anti-forgery token, or from another origin, is refused');
  const opsCookie = (await ops.context.cookies()).find((c) => c.name === 'orbelin_console').value;
  const opsCSRF = await ops.page.evaluate(async () => (await (await fetch('/console/api/session')).json()).csrf);
  const change = (headers) => fetch(`${base}/console/api/faults`, {
    method: 'POST',
    headers: { Cookie: `orbelin_console=${opsCookie}`, 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify({ fail: [] }),
  }).then((r) => r.status);
  assert.equal(await change({}), 403);
  assert.equal(await change({ 'X-Orbelin-CSRF': 'forged' }), 403);
  assert.equal(await change({ 'X-Orbelin-CSRF': opsCSRF, Origin: 'http://evil.example' }), 403);
  assert.equal(await post(ops.page, '/console/api/faults', { fail: [] }, { 'Content-Type': 'application/json' }), 403);
  assert.equal(cli('instance', 'list').status, 1, 'the refused changes left the fault in force');

  begin('a path that is not UTF-8 and holds markup shows in the log as text');
  assert.equal((await fetch(`${base}/nowhere%FF%3Cb%3Ebold`)).status, 404);
  const odd = ops.page.locator('#log-rows tr').filter({ hasText: 'GET /nowhere' }).first();
  await odd.waitFor();
  assert.match(await odd.textContent(), /GET \/nowhere\uFFFD<b>bold/);
  assert.equal(await ops.page.locator('#log-rows b').count(), 0);

  begin('the operator turns it off');
  await ops.page.click('#fault-clear');
  await ops.page.locator('#faults-state', { hasText: 'No faults in force' }).waitFor();
  ok('instance', 'list');

  begin('a user of the second tenant sees none of the demo tenant');
  const ann = await signIn('Ann');
  const annTree = await ann.page.locator('#tree').textContent();
  assert.match(annTree, /Acme \(t_acme\)/);
  assert.doesNotMatch(annTree, /t_demo|app_default|app_staging/);
  assert.equal(await rowsOf(ann.page, 'instance').count(), 0);
  for (const path of ['/console/api/apps/app_default', `/console/api/apps/app_default/instance/${id}`,
    `/console/api/apps/app_acme/instance/${id}`]) {
    assert.notEqual(await get(ann.page, path), 200, path);
  }
  const annLog = await ann.page.locator('#log-rows').textContent();
  assert.doesNotMatch(annLog, /demo@example\.com|ops@example\.com/);
  assert.doesNotMatch(annLog, /app_acme is not open/, "the demo user's refusal is not Ann's to see");
  await ann.context.close();

  // The load figure is a benchmark (bench/console_load.sh), not part of the test.
  if (process.env.ORBELIN_CONSOLE_LOAD !== '1') throw new Done();
  begin('the page loads with 1,000 instances in the app');
  const batch = spawnSync('bash', ['-c',
    'seq 1000 | xargs -P 4 -n 50 sh -c \'for i; do orbelin instance create --name "n$i" --app app_staging >/dev/null || exit 255; done\' _'],
  { encoding: 'utf8' });
  assert.equal(batch.status, 0, batch.stderr);
  // The creates' operations end first: the figure is of an app at rest.
  await new Promise((done) => setTimeout(done, 8500));
  const loads = [];
  for (let i = 0; i < 5; i++) {
    await ops.page.goto('about:blank');
    await ops.page.goto(`${base}/console#app_staging`);
    await ready(ops.page);
    assert.equal(await rowsOf(ops.page, 'instance').count(), 1000);
    loads.push(await ops.page.evaluate(() => window.consoleLoadMs));
  }
  loads.sort((a, b) => a - b);
  const median = loads[2].toFixed(0);
  console.log(`  page load with 1,000 instances: median ${median} ms of 5 (${loads.map((l) => l.toFixed(0)).join(', ')})`);
  writeFileSync(`${artifacts}/console-load.txt`, `${median}\n`);
} catch (e) {
  if (!(e instanceof Done)) {
    failed = true;
    console.error(`FAILED at: ${step}\n${e.stack || e}`);
  }
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
