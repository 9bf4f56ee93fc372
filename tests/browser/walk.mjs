// A user's day with the service, in headless Chromium: upload a small C project,
// follow its log to the packed result, download the result and run the program it
// holds, be refused with a wrong password, delete the project.
//
// Usage: node walk.mjs BINARY ARTIFACTS [PIDFILE]
// Everything temporary goes below os.tmpdir() (the wrapper points TMPDIR at a
// fresh folder, which also holds Chromium's profile, and removes it afterwards).
// The service's PID goes to PIDFILE so the wrapper can stop it should this script
// be killed. Exits 0 on success; on failure keeps a screenshot, the page's text
// and HTML and the service's log in ARTIFACTS and exits 1.
import { chromium } from 'playwright-core';
import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [binary, artifacts, pidFile] = process.argv.slice(2);
if (!binary || !artifacts) {
  console.error('usage: node walk.mjs BINARY ARTIFACTS [PIDFILE]');
  process.exit(2);
}

const chromiumPath = '/usr/bin/chromium';
const user = 'builder';
const password = 'pa:ss word';  // a colon and a blank: only the first colon splits
const stepTimeout = 15000;
const buildTimeout = 90000;
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'walk-'));
const home = path.join(scratch, 'home');
const src = path.join(scratch, 'project');
fs.mkdirSync(home);
fs.mkdirSync(src);

// The credential file as first-run set-up writes it: user ":" hash ":" salt, where
// the hash is the salt's own characters followed by SHA-256(password), in hex.
const salt = randomBytes(32).toString('hex');
const hash = Buffer.concat([Buffer.from(salt, 'ascii'),
  createHash('sha256').update(password).digest()]).toString('hex');
fs.writeFileSync(path.join(home, '.pass'), `${user}:${hash}:${salt}`, { mode: 0o600 });

// A small C project whose build.sh compiles the program with cc and runs it.
const greeting = 'hello from the build';
fs.writeFileSync(path.join(src, 'hello.c'),
  `#include <stdio.h>\nint main(void) { puts("${greeting}"); return 0; }\n`);
fs.writeFileSync(path.join(src, 'build.sh'), 'set -e\ncc -o hello hello.c\n./hello\n');
const archive = path.join(src, 'hello.tar.gz');
execFileSync('tar', ['-czf', archive, '-C', src, 'hello.c', 'build.sh']);

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function waitForPort(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (service.exitCode !== null) throw new Error(`service exited with ${service.exitCode}`);
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`service did not listen on ${port}`);
}

let step = 'start';
function expect(cond, what) {
  if (!cond) throw new Error(`${step}: ${what}`);
}

async function linkTexts(page) {
  return page.$$eval('a', (as) => as.map((a) => a.textContent));
}

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const service = spawn(path.resolve(binary), [`--port=${port}`],
  { cwd: home, stdio: ['ignore', 'ignore', 'pipe'] });
if (pidFile) fs.writeFileSync(pidFile, `${service.pid}\n`);
let serviceLog = '';
service.stderr.on('data', (d) => { serviceLog += d; });
const serviceExited = new Promise((resolve) => service.on('exit', resolve));

let browser;
let page;
try {
  await waitForPort(port, 10000);

  step = 'launch';
  expect(fs.existsSync(chromiumPath), `${chromiumPath} is missing (apt-get install chromium)`);
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({
    httpCredentials: { username: user, password }, acceptDownloads: true,
  });
  context.setDefaultTimeout(stepTimeout);
  page = await context.newPage();

  step = 'upload';
  const form = await page.goto(`${base}/upload`);
  expect(form.status() === 200, `GET /upload gave ${form.status()}`);
  await page.setInputFiles('input[type="file"][name="myFile"]', archive);
  await Promise.all([page.waitForNavigation(), page.click('input[type="submit"][value="upload"]')]);
  expect((await page.innerText('body')).includes('Successfully Uploaded File'), 'no success message');

  step = 'view log';
  await Promise.all([page.waitForNavigation(), page.click('a:text-is("View Log")')]);
  expect(new URL(page.url()).pathname === '/log/hello', `View Log led to ${page.url()}`);
  const done = 'Build files archived and moved into /out/hello.tar.gz';
  const deadline = Date.now() + buildTimeout;
  let text = await page.innerText('body');
  while (!text.includes(done) && !text.includes('exiting') && Date.now() < deadline) {
    await page.waitForTimeout(250);
    await page.reload();
    text = await page.innerText('body');
  }
  expect(text.includes(done), `log never showed the packed result; it shows:\n${text}`);
  const lines = text.split('\n');
  expect(lines.indexOf(greeting) > lines.indexOf('build.sh made executable') &&
    lines.indexOf(greeting) < lines.indexOf('build.sh executed'), `log lacks the program's output:\n${text}`);

  step = 'wrong password';
  const intruder = await browser.newContext({ httpCredentials: { username: user, password: 'wrong' } });
  const other = await intruder.newPage();
  const refused = await other.goto(`${base}/out/`);
  expect(refused.status() === 401, `status ${refused.status()}`);
  const refusedText = await other.innerText('body');
  expect(refusedText.trim() === 'Unauthorized.', `401 page reads: ${refusedText}`);
  expect((await linkTexts(other)).length === 0, 'a refused page shows links');
  await intruder.close();

  step = 'download result';
  await page.goto(`${base}/out/`);
  const links = await linkTexts(page);
  expect(links.includes('hello.tar.gz') && links.includes('hello.log'), `listing is ${links}`);
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.click('a:text-is("hello.tar.gz")'),
  ]);
  const saved = path.join(scratch, 'downloaded.tar.gz');
  await download.saveAs(saved);
  const entries = execFileSync('tar', ['-tzf', saved]).toString().split('\n');
  expect(entries.includes('hello/hello') && entries.includes('hello/hello.c'), `result holds ${entries}`);
  const unpacked = path.join(scratch, 'unpacked');
  fs.mkdirSync(unpacked);
  execFileSync('tar', ['-xzf', saved, '-C', unpacked]);
  const ran = execFileSync(path.join(unpacked, 'hello', 'hello')).toString();
  expect(ran === `${greeting}\n`, `the downloaded program printed ${JSON.stringify(ran)}`);

  step = 'delete';
  await page.goto(`${base}/delete`);
  await page.fill('input[name="name"]', 'hello');
  await Promise.all([page.waitForNavigation(), page.click('input[type="submit"]')]);
  expect((await page.innerText('body')).includes('Deleted project hello'), 'no deletion message');
  await page.goto(`${base}/out/`);
  const after = await linkTexts(page);
  expect(!after.includes('hello.tar.gz') && !after.includes('hello.log'), `listing still has ${after}`);

  console.log('browser walk: all steps passed');
} catch (err) {
  console.error(`browser walk failed: ${err.message}`);
  fs.mkdirSync(artifacts, { recursive: true });
  if (page) {
    await page.screenshot({ path: path.join(artifacts, 'failure.png'), fullPage: true }).catch(() => {});
    fs.writeFileSync(path.join(artifacts, 'failure.txt'),
      `${page.url()}\n\n${await page.innerText('body').catch(() => '')}`);
    fs.writeFileSync(path.join(artifacts, 'failure.html'), await page.content().catch(() => ''));
  }
  fs.writeFileSync(path.join(artifacts, 'service.log'), serviceLog);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  if (service.exitCode === null) service.kill('SIGTERM');
  await serviceExited;
  if (pidFile) fs.rmSync(pidFile, { force: true });
  fs.rmSync(scratch, { recursive: true, force: true });
}
