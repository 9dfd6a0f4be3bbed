// Drives the web page of a real zelnor run in headless Chromium: a watch run
// against the stand-in asks for its password and two-factor code through the
// page, downloads with progress, and obeys Cancel and Resume.
//
// Environment: ZELNOR_BINARY_DIR (the build with zelnor and zelnor-standin),
// ZELNOR_SOURCE_DIR (for tests/artifacts). Exits 77 (skipped) when Chromium or
// playwright-core is missing.

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const SKIP = 77;
const CHROMIUM = '/usr/bin/chromium';
const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.ZELNOR_SOURCE_DIR ?? path.resolve(here, '../..');
const binaryDir = process.env.ZELNOR_BINARY_DIR ?? path.join(sourceDir, 'build-test');
const artifacts = path.join(sourceDir, 'tests', 'artifacts');

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.log('playwright-core is not installed: run "npm ci" in tests/browser');
  process.exit(SKIP);
}
if (!existsSync(CHROMIUM)) {
  console.log(`${CHROMIUM} is missing: install the chromium package`);
  process.exit(SKIP);
}

const APPLE_ID = 'webpage@example.com';
const PASSWORD = 'correct horse';
const CODE = '123456';
const ASSETS = 12;

const children = [];
const work = mkdtempSync(path.join(tmpdir(), 'zelnor-browser-'));
let browser;

function fail(message) {
  throw new Error(message);
}

// Starts a program and resolves with the first stdout line that matches.
function startProgram(name, args, env, pattern) {
  const child = spawn(path.join(binaryDir, name), args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(child);
  const output = [];
  child.output = output;
  const lines = createInterface({ input: child.stdout });
  createInterface({ input: child.stderr }).on('line', (line) => output.push(line));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} did not print ${pattern}:\n${output.join('\n')}`)), 60000);
    lines.on('line', (line) => {
      output.push(line);
      const match = line.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve({ child, match });
      }
    });
    child.on('exit', (code) => reject(new Error(`${name} ended with ${code}:\n${output.join('\n')}`)));
  });
}

async function main() {
  // Downloads are slowed so that the album is still running when Cancel is pressed.
  const scenario = {
    accounts: [{
      apple_id: APPLE_ID,
      password: PASSWORD,
      verification: '2fa',
      codes: [CODE],
      trusted_phones: [{ id: 1, obfuscatedNumber: '(•••) •••-••12' }],
      libraries: [{
        zone: 'PrimarySync',
        kind: 'private',
        assets: Array.from({ length: ASSETS }, (_, n) => ({
          filename: `IMG_${2000 + n}.JPG`,
          date: new Date(Date.UTC(2024, 4, 1 + n, 10)).toISOString().replace('.000Z', 'Z'),
          versions: { original: { size: 4096 } },
        })),
      }],
    }],
    faults: [{ path: '/content/', kind: 'slow', delay_ms: 700, times: 0 }],
  };
  const scenarioFile = path.join(work, 'scenario.json');
  writeFileSync(scenarioFile, JSON.stringify(scenario));
  const standin = await startProgram('zelnor-standin', ['--scenario', scenarioFile, '--exit-with-stdin'], {},
    /^listening on (127\.0\.0\.1:\d+)$/);
  const origin = `http://${standin.match[1]}`;

  const zelnor = await startProgram('zelnor', [
    '--password-provider', 'webui', '--mfa-provider', 'webui', '--no-progress-bar',
    '--watch-with-interval', '3600',
    '--username', APPLE_ID, '--directory', path.join(work, 'photos'),
    '--cookie-directory', path.join(work, 'cookies'),
  ], { ZELNOR_SERVICE_ORIGIN: origin, ZELNOR_WEBUI_ADDRESS: '127.0.0.1:0' },
  /Web UI listening on (http:\/\/127\.0\.0\.1:\d+\/)/);
  const pageUrl = zelnor.match[1];

  // A fresh profile directory: Playwright passes it to Chromium as --user-data-dir.
  browser = await chromium.launchPersistentContext(path.join(work, 'chromium-profile'), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1200, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = browser.pages()[0] ?? await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  page.setDefaultTimeout(30000);
  await page.goto(pageUrl);

  // The run waits for a password: the page shows the form for the account.
  await page.locator('#password').waitFor();
  const heading = await page.locator('h2').first().textContent();
  if (!heading.includes(APPLE_ID)) fail(`password form does not name the account: ${heading}`);
  // Typing spans several of the page's refreshes; nothing typed may be lost.
  await page.locator('#password').pressSequentially(PASSWORD, { delay: 150 });
  if (await page.locator('#password').inputValue() !== PASSWORD) fail('typed password was lost');
  await page.locator('#password').press('Enter');
  await page.locator('#submitted').waitFor();

  // Then the two-factor code: a wrong one first, which the page reports.
  await page.locator('#code').waitFor();
  await page.locator('#code').fill('000000');
  await page.getByRole('button', { name: 'Submit code' }).click();
  await page.locator('#error', { hasText: 'Failed to verify two-factor authentication code' }).waitFor();
  await page.locator('#code').fill(CODE);
  await page.getByRole('button', { name: 'Submit code' }).click();

  // The sign-in completes and the album downloads with progress.
  await page.locator('#photos-counter').filter({ hasText: new RegExp(`^[1-9]\\d* of ${ASSETS} `) }).waitFor();
  const userShown = await page.locator('#current-user').textContent();
  if (userShown !== APPLE_ID) fail(`status shows account ${userShown}`);
  const passwordCells = await page.locator('td').allTextContents();
  if (passwordCells.some((cell) => cell.includes(PASSWORD))) fail('the status page shows the password');
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'web-status-progress.png'), fullPage: true });

  // Cancel ends the album early; the run then waits for the next pass.
  await page.locator('#cancel').click();
  await page.locator('.toast', { hasText: 'Cancel requested' }).waitFor();
  await page.locator('#waiting').waitFor();
  const lastMessage = await page.locator('#last-message').textContent();
  if (lastMessage.trim() !== 'Iteration was cancelled') fail(`last message after cancel: ${lastMessage}`);
  const downloaded = readdirSync(path.join(work, 'photos'), { recursive: true })
    .filter((name) => name.endsWith('.JPG')).length;
  if (downloaded === 0 || downloaded >= ASSETS) fail(`cancel did not stop the album: ${downloaded} files`);
  await page.screenshot({ path: path.join(artifacts, 'web-status-waiting.png'), fullPage: true });

  // Resume ends the hour-long pause: a second pass starts.
  const passes = () => zelnor.child.output.filter((line) => line.includes(`Processing user: ${APPLE_ID}`)).length;
  if (passes() !== 1) fail(`expected one pass before Resume, saw ${passes()}`);
  await page.locator('#resume').click();
  await page.locator('.toast', { hasText: 'Resume requested' }).waitFor();
  const deadline = Date.now() + 30000;
  while (passes() < 2) {
    if (Date.now() > deadline) fail(`Resume did not start a new pass:\n${zelnor.child.output.join('\n')}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await page.locator('#photos-counter').waitFor();
  await page.screenshot({ path: path.join(artifacts, 'web-status.png'), fullPage: true });
  if (pageErrors.length > 0) fail(`script errors on the page: ${pageErrors.join('; ')}`);
  console.log('web page test passed');
}

let status = 0;
try {
  await main();
} catch (error) {
  console.error(error.message);
  for (const child of children) console.error(`--- ${child.spawnfile}\n${child.output.join('\n')}`);
  status = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const child of children) {
    child.stdin.end();
    child.kill('SIGTERM');
  }
  rmSync(work, { recursive: true, force: true });
}
process.exit(status);
