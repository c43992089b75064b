// Runs every tests/pages/*.page.mjs in Debian's Chromium and prints "N passed, M failed, K skipped".
//
// Usage: node tests/pages/run.mjs <Linux build folder> [name filter]
// A page file exports `tests`: a list of { name, run(env) }, where env holds
//   buildDir        the Linux build folder (kelvo-tray, fake_tool)
//   screenshotDir   <buildDir>/screenshots, where screenshots are kept
//   tempDir(name)   a fresh folder, removed after the test
//   newPage()       a page in a fresh Chromium profile, closed after the test
//   cleanup(fn)     runs fn after the test, whatever its outcome (last registered first)
// A test that cannot run here (what it needs of the machine is missing) throws support.mjs's skip(reason):
// it is reported as SKIP with its reason, on the output and on stderr, and counted apart.
import { mkdtempSync, mkdirSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { skipReason } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = resolve(process.argv[2] ?? join(here, '..', '..', 'build', 'linux-asan'));
const filter = process.argv[3] ?? '';
const screenshotDir = join(buildDir, 'screenshots');
const perTestLimitMs = 180_000;

const chromiumArgs = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

async function runOne(test) {
  const cleanups = [];
  const env = {
    buildDir,
    screenshotDir,
    cleanup: (fn) => cleanups.push(fn),
    tempDir: (name = 'page') => {
      const dir = mkdtempSync(join(tmpdir(), `kelvo-${name}-`));
      cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
      return dir;
    },
    newPage: async () => {
      const profile = env.tempDir('chromium-profile');
      const context = await chromium.launchPersistentContext(profile, {
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: chromiumArgs,
        viewport: { width: 900, height: 700 },
      });
      cleanups.push(() => context.close());
      return context.pages()[0] ?? context.newPage();
    },
  };
  let timer;
  try {
    await Promise.race([
      test.run(env),
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`no result within ${perTestLimitMs / 1000} s`)), perTestLimitMs);
      }),
    ]);
  } finally {
    clearTimeout(timer);
    for (const fn of cleanups.reverse()) {
      try {
        await fn();
      } catch (err) {
        console.error(`  cleanup: ${err.message}`);
      }
    }
  }
}

mkdirSync(screenshotDir, { recursive: true });
let passed = 0;
let failed = 0;
let skipped = 0;
const files = readdirSync(here).filter((f) => f.endsWith('.page.mjs')).sort();
for (const file of files) {
  const { tests } = await import(pathToFileURL(join(here, file)).href);
  for (const test of tests) {
    const name = `${file.replace(/\.page\.mjs$/, '')}: ${test.name}`;
    if (!name.includes(filter)) continue;
    try {
      await runOne(test);
      passed++;
      console.log(`PASS ${name}`);
    } catch (err) {
      const reason = skipReason(err);
      if (reason !== null) {
        skipped++;
        console.log(`SKIP ${name}: ${reason}`);
        console.error(`SKIPPED, NOT RUN: ${name}: ${reason}`);
        continue;
      }
      failed++;
      console.log(`FAIL ${name}\n  ${String(err?.stack ?? err).split('\n').join('\n  ')}`);
    }
  }
}
console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
