// The recovery page in a real browser: the tray opens it from the menu, the disk list from the Linux
// stand-in powershell, an image from a local server written onto a file-backed disk, progress to the end.
import {
  chmodSync, copyFileSync, mkdirSync, readFileSync, truncateSync, writeFileSync,
} from 'node:fs';
import { createHash, randomBytes, sign } from 'node:crypto';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import {
  assert, assertEqual, dataFolder, openedAddress, skip, standIns, startServer, startTray, waitFor,
} from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const linuxPowerShell = join(here, '..', '..', 'tools', 'linux', 'powershell');

// Enrolled, so no sign-in page opens by itself.
const enrolledConfig = 'api_base_url: https://accounts.example.invalid/api\n'
  + 'device_id: 7e1d0c2b-0000-4000-8000-000000000001\ninstall_id: 7e1d0c2b-0000-4000-8000-000000000002\n'
  + 'device_name: PAGE-TEST-PC\nagent_id: "17"\nagent_token: page-test-token\n';

// Deterministic image bytes of the given size.
function imageBytes(size) {
  const out = Buffer.alloc(size);
  let x = 2463534242;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

// The tray with a data folder holding one file-backed disk (none when diskNumber is null), the Linux
// powershell stand-in on its PATH (or the scripted fake one, when powershellScript is given).
async function trayWithRecoveryPage(env, diskNumber, diskSize, { powershellScript, extraEnv } = {}) {
  const scripts = powershellScript ? { POWERSHELL: powershellScript } : {};
  const tools = standIns(env, ['sc.exe', 'xdg-open', 'rundll32.exe', ...(powershellScript ? ['powershell'] : [])], scripts);
  if (!powershellScript) useLinuxPowerShell(tools);
  const { programData, configPath } = dataFolder(env, enrolledConfig);
  const disks = join(programData, 'KelvoBackup', 'disks');
  mkdirSync(disks, { recursive: true });
  const diskFile = diskNumber === null ? null : addDisk(programData, diskNumber, diskSize);
  const tray = startTray(env, { programData, configPath, tools, extraEnv });
  await tray.waitForStdout(/Create recovery media/, 20_000, 'the menu');
  tray.click(7);
  const [, address] = await tray.waitForLog(/openRecoveryUI: opening browser to (\S+)/, 20_000, 'the page address');
  assert(/^http:\/\/127\.0\.0\.1:\d+\/recovery$/.test(address), `page address ${address}`);
  const opened = await openedAddress(tools, 'xdg-open', address);
  return { tray, tools, address: opened, plainAddress: address, diskFile, programData };
}

function useLinuxPowerShell(tools) {
  copyFileSync(linuxPowerShell, join(tools.dir, 'powershell'));
  chmodSync(join(tools.dir, 'powershell'), 0o755);
}

// A sparse file-backed disk: only what a job writes takes room.
function addDisk(programData, diskNumber, diskSize) {
  const diskFile = join(programData, 'KelvoBackup', 'disks', `PhysicalDrive${diskNumber}`);
  writeFileSync(diskFile, '');
  truncateSync(diskFile, diskSize);
  return diskFile;
}

// Serves `image` at /recovery/kelvo-recovery-linux.img with its length declared, in pieces of
// `piece` bytes `delayMs` apart; once `holdAfter` bytes are out it sends nothing more until release().
async function slowImageServer(env, image, { piece = 64 * 1024, delayMs = 0, holdAfter = Infinity } = {}) {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  let sent = 0;
  const { origin } = await startServer(env, async (req, res) => {
    if (req.url !== '/recovery/kelvo-recovery-linux.img') {
      res.statusCode = 404;
      res.end();
      return;
    }
    res.setHeader('Content-Type', 'application/octet-stream');
    res.setHeader('Content-Length', image.length);
    let closed = false;
    const gone = new Promise((r) => res.on('close', () => { closed = true; r(); }));
    for (let at = 0; at < image.length && !closed; at += piece) {
      if (at >= holdAfter) await Promise.race([released, gone]);
      if (closed) break;
      res.write(image.subarray(at, Math.min(at + piece, image.length)));
      sent = Math.min(at + piece, image.length);
      if (delayMs > 0) await new Promise((r) => setTimeout(r, delayMs));
    }
    res.end();
  });
  return { url: `${origin}/recovery/kelvo-recovery-linux.img`, release: () => release(), sent: () => sent };
}

const text = (page, selector) => page.locator(selector).textContent();

// Opens the page, waits for the disk list, fills the image address and its checksum.
async function openAndFill(env, address, imageURL, image) {
  const page = await env.newPage();
  await page.goto(address);
  await waitFor(async () => (await page.locator('#diskSelect option').count()) === 1, 10_000, 'the disk list');
  await page.locator('#imageUrl').fill(imageURL);
  await page.locator('#checksum').fill(createHash('sha256').update(image).digest('hex'));
  return page;
}

// Create, then "Erase and write" in the dialog.
async function startFromPage(page) {
  await page.getByRole('button', { name: 'Create Recovery Media' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Erase and write' }).click();
}

// A job under way: the image served by a slow server (its options), the tray with the disk, the page
// filled and the job started from it.
async function startedJob(env, image, serverOptions, diskNumber, diskSize) {
  const server = await slowImageServer(env, image, serverOptions);
  const tray = await trayWithRecoveryPage(env, diskNumber, diskSize);
  const page = await openAndFill(env, tray.address, server.url, image);
  await startFromPage(page);
  return { ...tray, server, page };
}

async function waitForStatus(page, pattern, ms, what) {
  return waitFor(async () => pattern.test(await text(page, '#status')), ms, what);
}

// A provider setting as this build folder was configured with it.
function buildSetting(env, name) {
  const cache = readFileSync(join(env.buildDir, 'CMakeCache.txt'), 'utf8');
  const line = cache.split('\n').find((l) => l.startsWith(`${name}:`));
  assert(line, `${name} in CMakeCache.txt`);
  return line.slice(line.indexOf('=') + 1);
}

// The provider's image as this test build publishes it: the image on a server of its own, the manifest
// and its signature at the build's image address, reached through an HTTP proxy that the tray is given
// (the build's address names a host that does not exist). The manifest is signed with the private key the
// configure step made in the build folder; `tamper` may change the manifest after it was signed.
async function providerImage(env, image, { tamper = (m) => m } = {}) {
  const providerURL = buildSetting(env, 'KELVO_RECOVERY_IMAGE_URL');
  const key = readFileSync(join(env.buildDir, 'test-signing', 'provider.key.pem'), 'utf8');
  const images = await startServer(env, (req, res) => {
    if (req.url !== '/images/kelvo-2.4.1.img') {
      res.statusCode = 404;
      res.end();
      return;
    }
    res.setHeader('Content-Length', image.length);
    res.end(image);
  });
  const manifest = JSON.stringify({
    name: 'Kelvo Recovery',
    version: '2.4.1',
    release_date: '2026-11-30',
    url: `${images.origin}/images/kelvo-2.4.1.img`,
    size: image.length,
    sha256: createHash('sha256').update(image).digest('hex'),
  });
  const signature = sign('sha256', Buffer.from(manifest), key);  // DER, as openssl dgst writes it
  const served = { [`${providerURL}.manifest.json`]: tamper(manifest), [`${providerURL}.manifest.json.sig`]: signature };
  const proxied = [];
  const proxy = await startServer(env, (req, res) => {
    proxied.push(req.url);  // a proxy is asked with the whole address
    if (!(req.url in served)) {
      res.statusCode = 404;
      res.end();
      return;
    }
    res.end(served[req.url]);
  });
  return {
    providerURL,
    proxied,
    extraEnv: { http_proxy: proxy.origin, no_proxy: '127.0.0.1,localhost', NO_PROXY: '127.0.0.1,localhost' },
  };
}

const untouched = (diskFile, size) => readFileSync(diskFile).subarray(0, size).every((b) => b === 0);

const MiB = 1024 * 1024;

// Runs a system tool the fault needs; when this machine cannot, the test is skipped with the reason.
function systemToolOrSkip(what, program, args) {
  try {
    execFileSync(program, args, { stdio: 'pipe' });
  } catch (err) {
    const said = err.stderr?.toString().trim() || err.message;
    skip(`${what} is not possible here (${program} ${args.join(' ')}: ${said}); it needs root with the ` +
      'capability on a machine that allows it');
  }
}

const escapeRegExp = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Faults the system itself raises on a file-backed disk, even for root, made by the machine rather than
// by anything in the tray: each ends the job with the text that says what to do next and the system's own
// text after it, on the status line and the phase line.
const diskFaults = [
  {
    name: 'a stick that fills up part-way through the write',
    image: imageBytes(8 * MiB),
    // The disks' folder on a file system of 3 MiB: the sparse 16 MiB disk runs out of room part-way
    // through the image, after its old layout and its first MiB were cleared.
    arrange(env, { programData, disksFolder }) {
      systemToolOrSkip('mounting a 3 MiB tmpfs', 'mount', ['-t', 'tmpfs', '-o', 'size=3m', 'tmpfs', disksFolder]);
      env.cleanup(() => execFileSync('umount', ['-l', disksFolder]));
      return addDisk(programData, 3, 16 * MiB);
    },
    message: (diskFile) => 'disk 3 is full or too small for the recovery image: use a larger stick ' +
      `(write ${diskFile}: No space left on device)`,
    // The first MiB goes last: what did go down never looks like a whole image.
    diskAfter: (disk, image) => disk.subarray(0, MiB).every((b) => b === 0)
      && disk.subarray(MiB, 2 * MiB).equals(image.subarray(MiB, 2 * MiB)),
  },
  {
    name: 'a stick the system refuses to open for writing',
    image: imageBytes(3 * MiB),
    // An immutable file refuses a writer, root too: the writer's check before the download fails.
    arrange(env, { diskFile }) {
      systemToolOrSkip('making the disk file immutable', 'chattr', ['+i', diskFile]);
      env.cleanup(() => execFileSync('chattr', ['-i', diskFile]));
      return diskFile;
    },
    message: (diskFile) => 'Windows refused access to disk 3: an antivirus program or Controlled folder access ' +
      '(Windows Security) may be blocking it; allow kelvo-tray there, or try again; nothing was written ' +
      `(open target disk: open ${diskFile}: Operation not permitted)`,
    diskAfter: (disk) => disk.every((b) => b === 0),
  },
];

export const tests = [
  ...diskFaults.map((fault) => ({
    name: `${fault.name}: the page says what to do next, the system's text after it`,
    async run(env) {
      const server = await slowImageServer(env, fault.image);
      const { address, diskFile, programData } = await trayWithRecoveryPage(env, 3, 16 * MiB);
      const disksFolder = join(programData, 'KelvoBackup', 'disks');
      assertEqual(fault.arrange(env, { programData, disksFolder, diskFile }), diskFile, 'the disk file');
      const page = await openAndFill(env, address, server.url, fault.image);
      await startFromPage(page);
      const message = fault.message(diskFile);
      await waitForStatus(page, new RegExp(`^failed \\(\\d+%\\) ${escapeRegExp(message)}$`), 60_000,
        `the failure on the status line: ${message}`).catch(async (err) => {
        throw new Error(`${err.message}\nthe status line reads: ${await text(page, '#status')}`);
      });
      assertEqual(await text(page, '#jobPhase'), `Failed: ${message}`, 'the final phase');
      await page.screenshot({
        path: join(env.screenshotDir, `recovery-${fault.name.replace(/\W+/g, '-')}.png`), fullPage: true,
      });
      assert(fault.diskAfter(readFileSync(diskFile), fault.image), 'what the disk holds after the failure');
    },
  })),
  {
    name: 'pick the disk, confirm in the dialog, create the media, watch it complete',
    async run(env) {
      // 9 MiB and a bit: three pieces of the copy, the last one short.
      const image = imageBytes(9 * 1024 * 1024 + 1234);
      const requests = [];
      const images = await startServer(env, (req, res) => {
        requests.push(req.url);
        if (req.url !== '/recovery/kelvo-recovery-linux.img') {
          res.statusCode = 404;
          res.end();
          return;
        }
        res.setHeader('Content-Type', 'application/octet-stream');
        res.setHeader('Content-Length', image.length);
        res.end(image);
      });
      // A 1.5 GiB sparse disk: below 10 GB a size has one decimal.
      const diskSize = 1.5 * 1024 * 1024 * 1024;
      const { address, diskFile, programData, tray } = await trayWithRecoveryPage(env, 3, diskSize);

      const page = await env.newPage();
      const starts = [];
      page.on('request', (r) => { if (r.url().endsWith('/recovery/api/start')) starts.push(r.url()); });
      const first = await page.goto(address);
      assertEqual(first.status(), 200, 'GET /recovery status');
      assertEqual(first.headers()['content-type'], 'text/html; charset=utf-8', 'page content type');
      assertEqual(await page.title(), 'Create Recovery Media', 'page title');
      assertEqual(await page.locator('h2').textContent(), 'Create Recovery Media', 'heading');
      assertEqual(await page.locator('#imageUrl').inputValue(), buildSetting(env, 'KELVO_RECOVERY_IMAGE_URL'),
        'default image address');
      assertEqual(await page.locator('#status').textContent(), '', 'status line before a click');
      assertEqual(await page.locator('#status').getAttribute('aria-live'), 'polite', 'the status line is a live region');

      const option = page.locator('#diskSelect option');
      await waitFor(async () => (await option.count()) === 1, 10_000, 'the disk list');
      assertEqual(await option.textContent(), 'Disk 3 - File-backed disk 3 (1.5 GB)', 'disk option text');
      assertEqual(await option.getAttribute('value'), '3', 'disk option value');
      assert(await page.locator('#diskEmpty').isHidden(), 'no empty-list message while a disk is listed');
      await page.locator('#diskSelect').selectOption('3');
      await page.locator('#imageUrl').fill(`${images.origin}/recovery/kelvo-recovery-linux.img`);
      // A plain http address is taken only with the image's checksum.
      const sum = createHash('sha256').update(image).digest('hex');
      await page.locator('#checksum').fill(sum);
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-form.png'), fullPage: true });

      // From the keyboard: Create opens the dialog with "Cancel" focused; Enter on it closes the dialog.
      const create = page.getByRole('button', { name: 'Create Recovery Media' });
      await create.focus();
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog');
      await dialog.waitFor({ state: 'visible' });
      assertEqual(await dialog.locator('#confirmText').textContent(),
        'All data on Disk 3 \u2013 File-backed disk 3 (1.5 GB) will be erased.', 'the dialog names the disk');
      assertEqual(await page.evaluate(() => document.activeElement.textContent), 'Cancel', 'focus in the dialog');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-confirm.png'), fullPage: true });
      await page.keyboard.press('Enter');
      await dialog.waitFor({ state: 'hidden' });
      // Escape closes it too; the mouse on "Cancel" as well. Nothing was started.
      await create.click();
      await dialog.waitFor({ state: 'visible' });
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });
      await create.click();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'hidden' });
      await page.waitForTimeout(300);
      assertEqual(starts.length, 0, 'start requests after Cancel');
      assertEqual(await page.locator('#status').textContent(), '', 'status line after Cancel');

      await create.click();
      const [started] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/recovery/api/start')),
        dialog.getByRole('button', { name: 'Erase and write' }).click(),
      ]);
      const startBody = JSON.parse(started.request().postData());
      assertEqual(JSON.stringify(startBody), JSON.stringify({
        disk_number: 3, image_url: `${images.origin}/recovery/kelvo-recovery-linux.img`, checksum: sum,
      }), 'start request body');
      assertEqual(started.request().headers()['content-type'], 'application/json', 'start request type');
      assertEqual(started.request().headers()['x-kelvo-session'], await page.evaluate(() => kelvoSession),
        'the start carries the session token of the page');
      assertEqual((await started.json()).status, 'success', 'start answer');

      await waitFor(async () => (await page.locator('#status').textContent()) === 'completed (100%) Recovery media created',
        60_000, 'the completed status line');
      assertEqual(await text(page, '#jobPhase'), 'Completed: the recovery media is ready', 'the final phase');
      assert(await page.locator('#cancelJobButton').isHidden(), 'no Cancel once the job has ended');
      assert(await create.isEnabled(), 'Create is enabled again once the job has ended');
      // The terminal tray prints the notification the Windows tray shows as a balloon.
      await tray.waitForStdout(/^notify: Recovery media created: Disk 3 \u2013 File-backed disk 3 \(1\.5 GB\) is ready to start a computer from\.$/m,
        10_000, 'the notification of the completed job');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-completed.png'), fullPage: true });

      // The disk holds the image from byte 0; the rest of the disk is as it was.
      const disk = readFileSync(diskFile);
      assertEqual(disk.length, diskSize, 'disk size unchanged');
      assert(disk.subarray(0, image.length).equals(image), 'the disk starts with the image byte for byte');
      assert(disk.subarray(image.length, image.length + 4096).every((b) => b === 0), 'the bytes after the image untouched');
      const cached = readFileSync(join(programData, 'KelvoBackup', 'recovery-cache', String(process.getuid()),
        'kelvo-recovery-linux.img'));
      assertEqual(createHash('sha256').update(cached).digest('hex'), createHash('sha256').update(image).digest('hex'),
        'the cache file is the image');
      assertEqual(JSON.stringify(requests), JSON.stringify(['/recovery/kelvo-recovery-linux.img']), 'image requests');

      // Polling has stopped: the status line stays as it is.
      const polls = [];
      page.on('request', (r) => { if (r.url().includes('/recovery/api/status')) polls.push(r.url()); });
      await page.waitForTimeout(2500);
      assertEqual(polls.length, 0, 'status requests after completion');
    },
  },
  {
    name: 'a disk that is not listed is refused on the status line',
    async run(env) {
      const { address } = await trayWithRecoveryPage(env, 5, 1024 * 1024);
      const page = await env.newPage();
      await page.goto(address);
      await waitFor(async () => (await page.locator('#diskSelect option').count()) === 1, 10_000, 'the disk list');
      // The list offers disk 5 only; a page script asks for disk 0 all the same.
      await page.evaluate(() => {
        const sel = document.getElementById('diskSelect');
        sel.options[0].value = '0';
      });
      await startFromPage(page);
      await waitFor(async () => (await page.locator('#status').textContent()) === 'disk 0 is not a listed USB disk',
        10_000, 'the refusal on the status line');
      assert(await page.getByRole('button', { name: 'Create Recovery Media' }).isEnabled(), 'Create enabled after a refusal');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-refused.png'), fullPage: true });
    },
  },
  {
    name: 'no USB disk: the message with the listing error, then Refresh finds the stick',
    async run(env) {
      const { address, tools, programData } = await trayWithRecoveryPage(env, null, 0, {
        powershellScript: 'err Get-Disk : Access to a CIM resource was not available to the client.\nexit 1\n',
      });
      const page = await env.newPage();
      await page.goto(address);
      const empty = page.locator('#diskEmpty');
      await empty.waitFor({ state: 'visible', timeout: 10_000 });
      assertEqual(await empty.locator('p').textContent(), 'No USB disk found. Insert a USB stick and press Refresh.',
        'the empty-list message');
      const error = await text(page, '#diskError');
      assert(error.startsWith('powershell failed: exit status 1') && error.includes('Access to a CIM resource'),
        `the listing error in small print: ${error}`);
      assertEqual(await page.locator('#diskError').evaluate((e) => e.tagName), 'SMALL', 'small print');
      assert(await page.getByRole('button', { name: 'Create Recovery Media' }).isDisabled(), 'Create disabled without a disk');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-listing-failed.png'), fullPage: true });

      // The listing works now but finds nothing: the same message.
      useLinuxPowerShell(tools);
      const refresh = page.getByRole('button', { name: 'Refresh' });
      const listed = () => page.waitForResponse((r) => r.url().endsWith('/recovery/api/disks'));
      await Promise.all([listed(), refresh.click()]);
      await empty.waitFor({ state: 'visible' });
      assert(!(await text(page, '#diskError')).includes('CIM'), 'the old error is gone');
      assert(await page.getByRole('button', { name: 'Create Recovery Media' }).isDisabled(), 'Create still disabled');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-no-disk.png'), fullPage: true });

      // A stick of 28.7 GiB is plugged in; Refresh from the keyboard lists it.
      addDisk(programData, 1, Math.round(28.7 * 1024 * 1024 * 1024));
      await refresh.focus();
      await Promise.all([listed(), page.keyboard.press('Enter')]);
      await waitFor(async () => (await page.locator('#diskSelect option').count()) === 1, 10_000, 'the disk after Refresh');
      assertEqual(await page.locator('#diskSelect option').textContent(), 'Disk 1 - File-backed disk 1 (29 GB)', 'the new disk');
      assert(await empty.isHidden(), 'the message is gone');
      assert(await page.getByRole('button', { name: 'Create Recovery Media' }).isEnabled(), 'Create enabled with a disk');
      await page.getByRole('button', { name: 'Create Recovery Media' }).click();
      assertEqual(await text(page, '#confirmText'), 'All data on Disk 1 \u2013 File-backed disk 1 (28.7 GB) will be erased.',
        'the dialog names the disk with one decimal');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-refreshed.png'), fullPage: true });
    },
  },
  {
    name: 'a running job shows its phase, bytes done of total, speed and time left',
    async run(env) {
      // 6 MiB in 64 KiB pieces 40 ms apart: about four seconds of download.
      const image = imageBytes(6 * 1024 * 1024);
      const { page, diskFile } = await startedJob(env, image, { delayMs: 40 }, 2, 64 * 1024 * 1024);

      await waitFor(async () => /\/s$/.test(await text(page, '#jobSpeed')) && (await text(page, '#jobTimeLeft')) !== '',
        20_000, 'the speed and time left');
      assertEqual(await text(page, '#jobPhase'), 'Downloading the recovery image', 'the phase in words');
      const bytes = await text(page, '#jobBytes');
      assert(/^\d+\.\d (KB|MB) of 6\.0 MB$/.test(bytes), `bytes done of total: ${bytes}`);
      assert(/^\d+\.\d (KB|MB)\/s$/.test(await text(page, '#jobSpeed')), 'the speed');
      assert(/left$/.test(await text(page, '#jobTimeLeft')), 'the time left');
      assert(/^downloading \(\d+%\) Downloading recovery image$/.test(await text(page, '#status')), 'the status line');
      assert(await page.locator('#progressBar').isVisible(), 'the progress bar');
      assert(await page.getByRole('button', { name: 'Cancel' }).isVisible(), 'the Cancel button');
      assert(await page.getByRole('button', { name: 'Create Recovery Media' }).isDisabled(), 'Create disabled while a job runs');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-job-speed.png'), fullPage: true });

      await waitForStatus(page, /^completed \(100%\) Recovery media created$/, 60_000, 'the completed job');
      assertEqual(await text(page, '#jobSpeed'), '', 'no speed once ended');
      assert(readFileSync(diskFile).subarray(0, image.length).equals(image), 'the disk holds the image');
    },
  },
  {
    name: 'cancel while downloading: failed with cancelled, the disk untouched',
    async run(env) {
      const image = imageBytes(4 * 1024 * 1024);
      const { page, diskFile, tray } = await startedJob(env, image, { holdAfter: 1024 * 1024 }, 2,
        16 * 1024 * 1024);
      await waitFor(async () => /^1\.0 MB of 4\.0 MB$/.test(await text(page, '#jobBytes')), 20_000, 'the first MiB');

      // The tray's own rules hold for a cancel as for a start: a foreign content type is refused, and
      // so is a call without the session's token, even from the page itself.
      const refused = await page.evaluate(async () => {
        const jobs = await (await kelvoFetch('/recovery/api/jobs')).json();
        const body = JSON.stringify({ job_id: jobs.jobs[0].id });
        const json = { 'Content-Type': 'application/json' };
        return {
          plain: (await kelvoFetch('/recovery/api/cancel', { method: 'POST', headers: { 'Content-Type': 'text/plain' },
            body })).status,
          noToken: (await fetch('/recovery/api/cancel', { method: 'POST', headers: json, body })).status,
          wrongToken: (await fetch('/recovery/api/cancel', { method: 'POST', body,
            headers: { ...json, 'X-Kelvo-Session': '0'.repeat(64) } })).status,
          readWithoutToken: (await fetch('/recovery/api/jobs')).status,
        };
      });
      assertEqual(JSON.stringify(refused), JSON.stringify({ plain: 403, noToken: 403, wrongToken: 403,
        readWithoutToken: 403 }), 'cancels and reads without the rules');

      const [answer] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/recovery/api/cancel')),
        page.getByRole('button', { name: 'Cancel' }).click(),
      ]);
      assertEqual(JSON.stringify(await answer.json()), '{"status":"success"}', 'the cancel answer');
      await waitForStatus(page, /^failed \(25%\) cancelled$/, 20_000, 'the cancelled job');
      assertEqual(await text(page, '#jobPhase'), 'Failed: cancelled', 'the final phase');
      assert(await page.getByRole('button', { name: 'Cancel' }).isHidden(), 'no Cancel once ended');
      assert(await page.getByRole('button', { name: 'Create Recovery Media' }).isEnabled(), 'Create enabled again');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-cancelled-download.png'), fullPage: true });
      assert(untouched(diskFile, 16 * 1024 * 1024), 'nothing written to the disk');
      await tray.waitForStdout(/^notify: Recovery media cancelled: Disk 2 \u2013 File-backed disk 2 \(16\.0 MB\): cancelled$/m,
        10_000, 'the notification of the cancelled job');
    },
  },
  {
    name: 'cancel while writing: the disk holds an incomplete image and says so',
    async run(env) {
      // Large enough that the write lasts well beyond the moment the test sees it begin.
      const image = randomBytes(384 * 1024 * 1024);
      const { page, diskFile, tray } = await startedJob(env, image, { piece: 1024 * 1024 }, 2, 512 * 1024 * 1024);
      const jobId = await waitFor(() => page.evaluate(async () => {
        const jobs = (await (await kelvoFetch('/recovery/api/jobs')).json()).jobs;
        return jobs.length > 0 ? jobs[0].id : null;
      }), 10_000, 'the job id');
      // The test watches the job closely, so the click comes while pieces are being written.
      await waitFor(() => page.evaluate(async (id) => {
        const job = (await (await kelvoFetch(`/recovery/api/status?job_id=${id}`)).json()).job;
        return job.status === 'writing' && job.bytes_done > 0;
      }, jobId), 120_000, 'the first written piece');
      await page.getByRole('button', { name: 'Cancel' }).click();
      await waitForStatus(page, /^failed \(\d+%\) cancelled: disk 2 holds an incomplete image; write it again before use$/,
        60_000, 'the cancelled write');
      assertEqual(await text(page, '#jobPhase'),
        'Failed: cancelled: disk 2 holds an incomplete image; write it again before use', 'the final phase');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-cancelled-write.png'), fullPage: true });

      // It stopped between pieces. The first MiB goes out last, so it is still blank and nothing starts from
      // the stick; after it lies a beginning of the rest of the image, and not all of it.
      const disk = readFileSync(diskFile);
      const lead = 1024 * 1024;
      assert(disk.subarray(0, lead).every((b) => b === 0), 'the first MiB is blank after the cancel');
      let written = lead;
      while (written < image.length && disk.subarray(written, written + lead)
        .equals(image.subarray(written, written + lead))) written += lead;
      assert(written > lead && written < image.length, `whole pieces written before the cancel: ${written - lead}`);
      assert(disk.subarray(written, written + 4 * 1024 * 1024).every((b) => b === 0), 'nothing after the last piece');
      await tray.waitForStdout(/^notify: Recovery media cancelled: Disk 2 \u2013 File-backed disk 2 \(0\.5 GB\): cancelled: disk 2 holds an incomplete image; write it again before use$/m,
        10_000, 'the notification of the cancelled write');
    },
  },
  {
    name: 'reload during a job: the page finds it and goes on showing it',
    async run(env) {
      const image = imageBytes(3 * 1024 * 1024);
      const { page, plainAddress, diskFile, server } = await startedJob(env, image, { holdAfter: 1024 * 1024 }, 4,
        16 * 1024 * 1024);
      await waitFor(async () => /^1\.0 MB of 3\.0 MB$/.test(await text(page, '#jobBytes')), 20_000, 'the first MiB');

      // The session cookie stays; the address is the plain one the tray's redirect left behind.
      assertEqual(page.url(), plainAddress, 'the page address after the session trade');
      await page.reload();
      await waitForStatus(page, /^downloading \(33%\) Downloading recovery image$/, 10_000, 'the job after the reload');
      assertEqual(await text(page, '#jobBytes'), '1.0 MB of 3.0 MB', 'the bytes after the reload');
      assert(await page.getByRole('button', { name: 'Cancel' }).isVisible(), 'Cancel after the reload');
      assert(await page.getByRole('button', { name: 'Create Recovery Media' }).isDisabled(), 'Create disabled after the reload');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-reloaded.png'), fullPage: true });

      server.release();
      await waitForStatus(page, /^completed \(100%\) Recovery media created$/, 60_000, 'the job completed after the reload');
      assert(readFileSync(diskFile).subarray(0, image.length).equals(image), 'the disk holds the image');
      // A reload now shows the last job as it ended.
      await page.reload();
      await waitForStatus(page, /^completed \(100%\) Recovery media created$/, 10_000, 'the last job after a second reload');
    },
  },
  {
    name: 'three failed polls in a row: lost contact with the tray',
    async run(env) {
      const image = imageBytes(2 * 1024 * 1024);
      const server = await slowImageServer(env, image, { holdAfter: 512 * 1024 });
      const { address, tray } = await trayWithRecoveryPage(env, 2, 16 * 1024 * 1024);
      const page = await openAndFill(env, address, server.url, image);
      const failures = [];
      page.on('requestfailed', (r) => { if (r.url().includes('/recovery/api/status')) failures.push(r.url()); });
      await startFromPage(page);
      await waitFor(async () => /^512\.0 KB of 2\.0 MB$/.test(await text(page, '#jobBytes')), 20_000, 'the first piece');
      tray.proc.kill('SIGKILL');
      await waitForStatus(page, /^Lost contact with the tray$/, 20_000, 'the lost contact');
      assert(failures.length >= 3, `failed polls before the message: ${failures.length}`);
      assertEqual(await text(page, '#jobPhase'), 'Lost contact with the tray', 'the phase line');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-lost-contact.png'), fullPage: true });
      server.release();
    },
  },
  {
    name: 'the approval prompt open: the job says it waits, a cancel ends it, a late approval writes nothing',
    async run(env) {
      const image = imageBytes(3 * 1024 * 1024 + 5);
      const server = await slowImageServer(env, image);
      // A tray without administrator rights: the writer is started through the stand-in prompt, which
      // stays open while the file says "wait".
      const consent = join(env.tempDir('consent'), 'consent');
      writeFileSync(consent, 'wait\n');
      const diskSize = 16 * 1024 * 1024;
      const { address, diskFile, tray } = await trayWithRecoveryPage(env, 2, diskSize,
        { extraEnv: { KELVO_RIGHTS: 'standard', KELVO_CONSENT: consent } });
      const page = await openAndFill(env, address, server.url, image);
      const waiting = 'Waiting for administrator approval (look for the shield in the taskbar)';

      await startFromPage(page);
      await waitForStatus(page, /^queued \(0%\) Waiting for administrator approval/, 20_000, 'the waiting job');
      assertEqual(await text(page, '#status'), `queued (0%) ${waiting}`, 'the status line while the prompt is open');
      assertEqual(await text(page, '#jobPhase'), waiting, 'the phase line says what to look for');
      assert(await page.getByRole('button', { name: 'Cancel' }).isVisible(), 'Cancel while the prompt is open');
      await tray.waitForStdout(/^awake: on$/m, 10_000, 'the PC held awake while the job waits');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-awaiting-approval.png'), fullPage: true });

      await page.getByRole('button', { name: 'Cancel' }).click();
      await waitForStatus(page, /^failed \(0%\) cancelled$/, 5_000, 'the job cancelled at once, the prompt still open');
      await tray.waitForStdout(/^awake: off$/m, 10_000, 'the PC let go once the job ended');
      // The user approves after all: the writer starts, finds no one to connect to, and writes nothing.
      writeFileSync(consent, 'approve\n');
      await page.waitForTimeout(2000);
      assert(untouched(diskFile, diskSize), 'nothing written by the writer approved late');
      assertEqual(server.sent(), 0, 'nothing downloaded for the cancelled job');

      // With the approval given at once, the next job runs to the end, held awake until then.
      await startFromPage(page);
      await waitForStatus(page, /^completed \(100%\) Recovery media created$/, 60_000, 'the approved job');
      assert(readFileSync(diskFile).subarray(0, image.length).equals(image), 'the approved job wrote the image');
      await tray.waitForStdout(/^awake: on$[\s\S]*^awake: off$[\s\S]*^awake: on$[\s\S]*^awake: off$/m, 10_000,
        'the PC held awake for each job, and let go after it');
    },
  },
  {
    name: 'two disks, one larger than 64 GB: nothing chosen, a warning, its number typed before erasing',
    async run(env) {
      const small = 1024 * 1024 * 1024;
      const large = 128 * 1000 * 1000 * 1000;
      const { address, programData } = await trayWithRecoveryPage(env, 1, small);
      addDisk(programData, 4, large);
      const page = await env.newPage();
      const starts = [];
      page.on('request', (r) => { if (r.url().endsWith('/recovery/api/start')) starts.push(r.url()); });
      await page.goto(address);
      const options = page.locator('#diskSelect option');
      await waitFor(async () => (await options.count()) === 3, 10_000, 'the two disks and the prompt to choose');
      assertEqual(JSON.stringify(await options.allTextContents()), JSON.stringify([
        'Choose a USB disk\u2026', 'Disk 1 - File-backed disk 1 (1.0 GB)',
        'Disk 4 - File-backed disk 4 (119 GB) \u26a0 larger than 64 GB']), 'the options');
      assertEqual(await page.locator('#diskSelect').inputValue(), '', 'nothing chosen for the user');
      const create = page.getByRole('button', { name: 'Create Recovery Media' });
      assert(await create.isDisabled(), 'Create disabled until a disk is chosen');
      assert(await page.locator('#diskWarning').isHidden(), 'no warning before a choice');

      // The small disk: no warning, and the dialog asks for nothing more.
      await page.locator('#diskSelect').selectOption('1');
      assert(await create.isEnabled(), 'Create enabled once a disk is chosen');
      assert(await page.locator('#diskWarning').isHidden(), 'no warning for a small disk');
      await create.click();
      const dialog = page.getByRole('dialog');
      await dialog.waitFor({ state: 'visible' });
      assert(await dialog.locator('#confirmNumber').isHidden(), 'no number asked for a small disk');
      const erase = dialog.getByRole('button', { name: 'Erase and write' });
      assert(await erase.isEnabled(), 'Erase and write enabled for a small disk');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'hidden' });

      // The large disk: a warning under the list, and its number typed in before Erase and write.
      await page.locator('#diskSelect').selectOption('4');
      assert(await page.locator('#diskWarning').isVisible(), 'the warning for a large disk');
      assert((await text(page, '#diskWarning')).startsWith('Disk 4 is larger than 64 GB.'), 'the warning names the disk');
      await create.click();
      await dialog.waitFor({ state: 'visible' });
      assert((await text(page, '#confirmLargeText')).endsWith('type its number (4):'), 'the dialog asks for the number');
      assert(await erase.isDisabled(), 'Erase and write disabled before the number');
      for (const wrong of ['1', '44', ' ', '4a']) {
        await dialog.locator('#confirmNumber').fill(wrong);
        assert(await erase.isDisabled(), `Erase and write disabled with "${wrong}" typed`);
      }
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-large-disk.png'), fullPage: true });
      await dialog.locator('#confirmNumber').fill('4');
      assert(await erase.isEnabled(), 'Erase and write enabled once the number is typed');
      // Opened again, the dialog asks again.
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await create.click();
      await dialog.waitFor({ state: 'visible' });
      assertEqual(await dialog.locator('#confirmNumber').inputValue(), '', 'the number is asked for afresh');
      assert(await erase.isDisabled(), 'Erase and write disabled again');
      await page.keyboard.press('Escape');
      await page.waitForTimeout(300);
      assertEqual(starts.length, 0, 'nothing started');
    },
  },
  {
    name: 'the provider\'s signed image: offered with its name, version and size, and written from its manifest',
    async run(env) {
      const image = imageBytes(6 * 1024 * 1024 + 321);
      const provider = await providerImage(env, image);
      const { address, diskFile } = await trayWithRecoveryPage(env, 3, 64 * 1024 * 1024, { extraEnv: provider.extraEnv });
      const page = await env.newPage();
      const bodies = [];
      page.on('request', (r) => { if (r.url().endsWith('/recovery/api/start')) bodies.push(JSON.parse(r.postData())); });
      await page.goto(address);
      await waitFor(async () => (await page.locator('#diskSelect option').count()) === 1, 10_000, 'the disk list');
      await waitFor(async () => /^Kelvo Recovery/.test(await text(page, '#providerImage')), 20_000, 'the offer');
      assertEqual(await text(page, '#providerImage'), 'Kelvo Recovery 2.4.1 (6.0 MB), released 2026-11-30', 'the offer');
      assert(await page.locator('#sourceProvider').isChecked(), 'the provider\'s image chosen');
      assert(provider.proxied.includes(`${provider.providerURL}.manifest.json.sig`), 'the signature fetched by the tray');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-provider-image.png'), fullPage: true });

      await startFromPage(page);
      await waitForStatus(page, /^completed \(100%\) Recovery media created$/, 60_000, 'the job completing');
      // The page names the provider's image alone; the tray took the address and digest from the manifest.
      assertEqual(JSON.stringify(bodies), JSON.stringify([{ disk_number: 3, image_url: provider.providerURL }]),
        'the start request');
      assert(readFileSync(diskFile).subarray(0, image.length).equals(image), 'the disk holds the image');
    },
  },
  {
    name: 'a manifest altered after signing: not offered, the reason shown, and a start for it refused',
    async run(env) {
      const image = imageBytes(256 * 1024);
      const provider = await providerImage(env, image, { tamper: (m) => m.replace('2.4.1', '2.4.2') });
      const { address, diskFile } = await trayWithRecoveryPage(env, 3, 16 * 1024 * 1024, { extraEnv: provider.extraEnv });
      const page = await env.newPage();
      await page.goto(address);
      await waitFor(async () => /cannot be offered/.test(await text(page, '#providerImage')), 20_000, 'the refusal');
      assertEqual(await text(page, '#providerImage'), 'The provider\'s image cannot be offered: the provider\'s image '
        + 'manifest is refused: the signature does not match the provider\'s key', 'the reason');
      assert(await page.locator('#sourceProvider').isDisabled(), 'the provider\'s image cannot be chosen');
      assert(await page.locator('#sourceAddress').isChecked(), 'the address stays chosen');
      // The default address is the provider's image: a start for it is refused before any job.
      await waitFor(async () => (await page.locator('#diskSelect option').count()) === 1, 10_000, 'the disk list');
      await startFromPage(page);
      await waitForStatus(page, /signature does not match/, 20_000, 'the refusal on the status line');
      assert(untouched(diskFile, image.length), 'the disk untouched');
    },
  },
  {
    name: 'a file on this PC: a pasted file: address, copied by the tray and written',
    async run(env) {
      const image = imageBytes(3 * 1024 * 1024 + 5);
      const folder = env.tempDir('my images');
      const file = join(folder, 'recovery image.img');
      writeFileSync(file, image);
      const { address, diskFile } = await trayWithRecoveryPage(env, 2, 16 * 1024 * 1024);
      const page = await env.newPage();
      await page.goto(address);
      await waitFor(async () => (await page.locator('#diskSelect option').count()) === 1, 10_000, 'the disk list');
      await page.locator('#imagePath').fill(`file://${encodeURI(file)}`);
      assert(await page.locator('#sourceFile').isChecked(), 'typing a path chooses the file');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-local-file.png'), fullPage: true });
      await startFromPage(page);
      await waitForStatus(page, /^completed \(100%\) Recovery media created$/, 60_000, 'the job completing');
      assert(readFileSync(diskFile).subarray(0, image.length).equals(image), 'the disk holds the file');
      assert(readFileSync(file).equals(image), 'the file as it was');

      // A path the tray cannot open ends the job with the system's text.
      await page.locator('#imagePath').fill(join(folder, 'missing.img'));
      await startFromPage(page);
      await waitForStatus(page, /^failed \(\d+%\) open .*missing\.img: No such file or directory$/, 20_000, 'the failure');
    },
  },
];
