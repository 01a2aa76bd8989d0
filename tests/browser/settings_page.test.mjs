// The settings page of `corvane-agent configure --ui` in Debian's headless
// Chromium, against the real dispatch-sim. Needs CORVANE_BIN_DIR (the build
// directory holding corvane-agent and dispatch-sim); scripts/test-browser
// sets it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, writeFile, readFile, rm, chmod } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const binDir = process.env.CORVANE_BIN_DIR ?? path.join(here, '..', '..', 'build', 'default');
const agentPath = path.join(binDir, 'src', 'app', 'corvane-agent');
const simPath = path.join(binDir, 'tools', 'dispatch-sim', 'dispatch-sim');
const artifacts = path.join(here, 'artifacts');

const KEY = '5d2c8f0e-3a71-4b9c-8e26-f1a4b7c90d35';
const SITE = 'North & <County>';
const CHROMIUM_FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--no-first-run', '--disable-sync',
];

// A child whose standard output is collected; `line(re)` waits for a match.
function start(argv, env) {
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const state = { child, out: '', err: '' };
  child.stdout.on('data', (d) => { state.out += d; });
  child.stderr.on('data', (d) => { state.err += d; });
  state.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  state.match = async (re, ms = 10000) => {
    const until = Date.now() + ms;
    for (;;) {
      const m = state.out.match(re);
      if (m) return m;
      if (Date.now() > until || child.exitCode !== null) {
        throw new Error(`no ${re} in output: ${state.out} / ${state.err}`);
      }
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  return state;
}

async function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  try { return await Promise.race([promise, timeout]); } finally { clearTimeout(timer); }
}

let dir; let sim; let agent; let address; let origin; let token; let context;
let configPath; let capturesDir; let openedFile; let simURL;

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), 'corvane-browser-'));
  capturesDir = path.join(dir, 'calls & <more>');
  await mkdir(capturesDir);
  configPath = path.join(dir, 'site', 'agent.json');

  sim = start([simPath, '--listen', '127.0.0.1:0', '--keys', KEY, '--name', SITE,
    '--agencies', '3'], process.env);
  [, simURL] = await sim.match(/^listening on (ws:\/\/\S+)\n/);

  // Known settings without a key, so the page shows a folder name that
  // holds markup characters.
  await mkdir(path.dirname(configPath));
  await writeFile(configPath, JSON.stringify({
    sourceId: 'desk-9', destinationUrl: simURL, capturesDir,
  }));

  // The opener the agent finds on its PATH records the address instead of
  // starting a browser of the desktop.
  const fakeBin = path.join(dir, 'bin');
  openedFile = path.join(dir, 'opened');
  await mkdir(fakeBin);
  await writeFile(path.join(fakeBin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" > '${openedFile}'\n`);
  await chmod(path.join(fakeBin, 'xdg-open'), 0o755);

  agent = start([agentPath, 'configure', '--ui', '--config', configPath], { PATH: fakeBin });
  const m = await agent.match(
    /^Open this page to configure the agent:\n\n {4}(http:\/\/127\.0\.0\.1:(\d+)\/\?t=([0-9a-f]{32}))\n\n/);
  [, address, , token] = m;
  origin = new URL(address).origin;

  context = await chromium.launchPersistentContext(await mkdtemp(path.join(dir, 'profile-')), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    colorScheme: 'light',
  });
});

after(async () => {
  await context?.close();
  for (const p of [agent, sim]) if (p && p.child.exitCode === null) p.child.kill('SIGKILL');
  if (dir) await rm(dir, { recursive: true, force: true });
});

test('the printed address is opened in the browser', async () => {
  for (let i = 0; i < 100; i++) {
    try {
      assert.equal(await readFile(openedFile, 'utf8'), `${address}\n`);
      return;
    } catch (e) {
      if (i === 99) throw e;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
});

test('requests without the exact token are refused on every path', async () => {
  const cases = [
    '/', `/?t=`, `/?t=${'0'.repeat(32)}`, `/?t=${token.slice(0, -1)}`, `/?t=${token}0`,
    `/?t=${token.toUpperCase()}`, '/save', `/save?t=${token.slice(1)}`, `/other?t=x`,
  ];
  for (const target of cases) {
    const res = await fetch(origin + target);
    assert.equal(res.status, 403, target);
    assert.equal(await res.text(), 'not authorised\n', target);
  }
  // A good form posted without the token in the address saves nothing.
  const res = await fetch(`${origin}/save`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ t: token, apiKey: KEY, capturesDir, recorderName: 'x',
      destinationUrl: 'ws://127.0.0.1:1/' }),
  });
  assert.equal(res.status, 403);
  const other = await fetch(`${origin}/any/other/path?t=${token}`);
  assert.equal(other.status, 200);
  assert.match(await other.text(), /<h1>Auvron capture agent<\/h1>/);
  assert.equal(JSON.parse(await readFile(configPath, 'utf8')).dispatchCenterId, undefined);
});

test('the page shows the four fields, the key always empty', async () => {
  const page = await context.newPage();
  await page.goto(address);
  assert.equal(await page.title(), 'Auvron capture agent');
  assert.equal(await page.locator('h1').innerText(), 'Auvron capture agent');
  assert.equal(await page.locator('.sub code').innerText(), configPath);
  const ids = await page.locator('form input').evaluateAll((els) => els.map((e) => e.id));
  assert.deepEqual(ids, ['apiKey', 'capturesDir', 'recorderName', 'destinationUrl']);
  assert.equal(await page.locator('#apiKey').getAttribute('type'), 'password');
  assert.equal(await page.locator('#apiKey').inputValue(), '');
  assert.equal(await page.locator('#capturesDir').inputValue(), capturesDir);
  assert.equal(await page.locator('#recorderName').inputValue(), 'desk-9');
  assert.equal(await page.locator('label[for=capturesDir]').innerText(), 'Audio folder');
  assert.equal(await page.locator('.banner').count(), 0);
  assert.equal(await page.locator('button[type=submit]').innerText(), 'Test connection and save');
  // One column of at most 34 rem, whatever the window's width.
  const column = await page.locator('main').evaluate((el) => el.getBoundingClientRect().width);
  assert.ok(column <= 34 * 16, `column ${column}px`);

  await mkdir(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'settings-page-light.png'), fullPage: true });

  // The page follows the system's colour scheme.
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const light = await background();
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.notEqual(await background(), light);
  await page.close();
});

test('bad answers show both problems and keep what was posted', async () => {
  const page = await context.newPage();
  await page.goto(address);
  const missing = path.join(dir, 'missing');
  await page.fill('#apiKey', 'not-a-key');
  await page.fill('#capturesDir', missing);
  await Promise.all([page.waitForURL(/\/save\?t=/), page.click('button[type=submit]')]);

  const banner = page.locator('.banner.bad');
  assert.equal(await banner.innerText(), 'Not saved. Some settings need fixing.');
  const problems = await page.locator('.problem-text').allInnerTexts();
  assert.equal(problems.length, 2);
  assert.match(problems[0], /^That does not look like a API key\. It should be a uuid, like /);
  assert.equal(problems[1], 'That folder does not exist, or this account cannot read it');
  assert.equal(await page.locator('#apiKey').inputValue(), '');
  assert.equal(await page.locator('#capturesDir').inputValue(), missing);
  assert.equal(await page.locator('#recorderName').inputValue(), 'desk-9');
  assert.equal(await page.locator('input.problem').count(), 2);
  await page.screenshot({ path: path.join(artifacts, 'settings-page-problems-light.png'),
    fullPage: true });
  await page.close();

  // The save address requested without a form: four empty answers.
  const res = await fetch(`${origin}/save?t=${token}`);
  assert.equal(res.status, 200);
  const html = await res.text();
  assert.equal(html.match(/class="problem-text"/g).length, 4);
  assert.match(html, /<strong>Not saved\.<\/strong> Some settings need fixing\./);

  // A form that cannot be read says so instead of listing four problems.
  const unreadable = [
    { headers: { 'content-type': 'not a type' }, body: 'apiKey=x' },
    { headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: 'apiKey=x;y=z' },
    { headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: 'apiKey=%zz' },
  ];
  const badQuery = await fetch(`${origin}/save?t=${token}&x=%zz`, { method: 'POST' });
  assert.match(await badQuery.text(), /Could not read the form\./);
  for (const { headers, body } of unreadable) {
    const bad = await fetch(`${origin}/save?t=${token}`, { method: 'POST', headers, body });
    assert.equal(bad.status, 200, body);
    const text = await bad.text();
    assert.match(text, /<strong>Not saved\.<\/strong> Could not read the form\./, body);
  }
});

// status.json as the agent writes it, written `age` seconds ago.
function statusReport({ age = 0, pid = process.pid, state = 'connected', dropped = 0,
  missing = null } = {}) {
  const at = (secondsAgo) => new Date(Date.now() - secondsAgo * 1000).toISOString()
    .replace(/\.\d+Z$/, 'Z');
  return JSON.stringify({
    version: 'v0.1.2', pid, startedAt: at(3600), updatedAt: at(age),
    connection: { state, site: 'Metro & <North>', since: at(600) },
    queue: { pending: 2, sent: 1, bytes: 96000, maxBytes: 1000000, oldestWaitingSince: at(30) },
    delivery: { lastSentAt: at(10), lastConfirmedAt: at(125), confirmedToday: 40,
      droppedForRoom: dropped },
    setAside: { count: 1, last: [{ callUid: 'desk-9:metro:101:1797300000000',
      reason: 'rejected (bad_audio)', at: at(900) }] },
    captures: { unreadable: 1, example: 'call <7>.json: not JSON', lastSweepAt: at(3),
      folderMissingSince: missing === null ? null : at(missing) },
    update: { enabled: false },
  });
}

test('the status panel follows the agent without reloading the page', async () => {
  const spool = path.join(dir, 'spool');
  const statusFile = path.join(spool, 'status.json');
  await mkdir(spool, { recursive: true });
  await writeFile(statusFile, statusReport());

  const page = await context.newPage();
  await page.goto(address);
  const panel = page.locator('section.status');
  // Above the form.
  const [panelBox, formBox] = await Promise.all(
    [panel.boundingBox(), page.locator('form').boundingBox()]);
  assert.ok(panelBox.y + panelBox.height <= formBox.y);
  const line = await page.locator('#status .status-line').innerText();
  assert.match(line, /^Connected to Metro & <North> since \d\d:\d\d · 3 calls waiting · /);
  assert.match(line, / · last confirmed 2 min ago · 1 call set aside: rejected \(bad_audio\)$/);
  assert.match(await page.locator('#status .set-aside li').innerText(),
    /^\d\d:\d\d desk-9:metro:101:1797300000000: rejected \(bad_audio\)$/);
  assert.equal(await page.locator('#status .unreadable').innerText(),
    '1 capture could not be read, such as call <7>.json: not JSON');
  await mkdir(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'settings-page-status-light.png'),
    fullPage: true });

  // Stopped, stale, from the future or from a process that is gone: each is
  // a stopped agent, and the open page shows it within a few seconds. What
  // the count of calls waiting cannot show has a line of its own, and a
  // report that cannot be read says so.
  await page.evaluate(() => { window.notReloaded = true; });
  const notRunning = /^The agent is not running$/;
  const cases = [
    { what: 'stopped', report: statusReport({ state: 'stopped' }) },
    { what: 'running again', report: statusReport(), want: /^Connected to / },
    { what: 'stale', report: statusReport({ age: 120 }) },
    { what: 'from the future', report: statusReport({ age: -86400 }) },
    { what: 'process gone', report: statusReport({ pid: 2147483646 }) },
    { what: 'missing' },
    { what: 'not a report', report: '{"pid": "x"' },
    { what: 'too large', report: ' '.repeat(70 * 1024),
      want: /^Cannot read the status report \(it is 71680 bytes, larger than a report can be\)/ },
    { what: 'outage', report: statusReport({ state: 'dialling', dropped: 4 }),
      want: new RegExp('\\nNew captures not looked at since \\d\\d:\\d\\d: the dispatch service ' +
        'cannot be reached\\n+4 calls dropped to make room since the agent started\\n') },
    { what: 'folder missing', report: statusReport({ missing: 600 }),
      want: /\nThe captures folder has been missing since \d\d:\d\d: no new calls are found\n/ },
  ];
  for (const c of cases) {
    if (c.report === undefined) await rm(statusFile, { force: true });
    else await writeFile(statusFile, c.report);
    const want = c.want ?? notRunning;
    await page.waitForFunction(
      (re) => new RegExp(re).test(document.querySelector('#status').innerText.trim()),
      want.source, { timeout: 10000 });
    if (c.what === 'stale' || c.what === 'outage') {
      await page.screenshot({ path: path.join(artifacts, `settings-page-status-${c.what}-light.png`),
        fullPage: true });
    }
  }
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  await page.close();

  // The status address carries the same token check as the page.
  await rm(statusFile, { force: true });
  assert.equal((await fetch(`${origin}/status`)).status, 403);
  assert.equal((await fetch(`${origin}/status?t=${token.slice(1)}`)).status, 403);
  const res = await fetch(`${origin}/status?t=${token}`);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('cache-control'), 'no-store');
  assert.match(await res.text(), /The agent is not running/);
});

test('good answers connect, save, and end the command', async () => {
  const page = await context.newPage();
  await page.goto(address);
  // The empty post before this one left its empty answers in the form.
  await page.fill('#apiKey', KEY);
  await page.fill('#capturesDir', capturesDir);
  await page.fill('#recorderName', 'desk-9');
  await page.fill('#destinationUrl', simURL);
  await Promise.all([page.waitForURL(/\/save\?t=/), page.click('button[type=submit]')]);

  assert.equal(await page.locator('.banner.ok').innerText(),
    `Saved. Connected to ${SITE} (3 agencies). You can close this window and start the service.`);
  assert.equal(await page.locator('#apiKey').inputValue(), '');
  assert.equal(await within(agent.exited, 5000, 'the command ending'), 0);
  assert.equal(agent.err, '');
  // The page's server is gone with the command: the panel says it no longer
  // refreshes rather than show its last view for ever.
  await page.waitForFunction(
    () => /^This panel no longer refreshes: the settings page has closed\./
      .test(document.querySelector('#status').innerText.trim()), null, { timeout: 15000 });

  const saved = JSON.parse(await readFile(configPath, 'utf8'));
  assert.equal(saved.dispatchCenterId, KEY);
  assert.equal(saved.capturesDir, capturesDir);
  assert.equal(saved.sourceId, 'desk-9');
  assert.equal(saved.minDurationMs, 700);
  await page.close();
});
