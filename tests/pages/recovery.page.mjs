// The recovery page in a real browser: the tray opens it from the menu, the disk list from the Linux
// stand-in powershell, an image from a local server written onto a file-backed disk, progress to the end.
import {
  chmodSync, copyFileSync, mkdirSync, readFileSync, truncateSync, writeFileSync,
} from 'node:fs';
import { createHash } from 'node:crypto';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  assert, assertEqual, dataFolder, openedAddress, standIns, startServer, startTray, waitFor,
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

// The tray with a data folder holding one file-backed disk, the Linux powershell stand-in on its PATH.
async function trayWithRecoveryPage(env, diskNumber, diskSize) {
  const tools = standIns(env, ['sc.exe', 'xdg-open', 'rundll32.exe']);
  copyFileSync(linuxPowerShell, join(tools.dir, 'powershell'));
  chmodSync(join(tools.dir, 'powershell'), 0o755);
  const { programData, configPath } = dataFolder(env, enrolledConfig);
  const disks = join(programData, 'KelvoBackup', 'disks');
  mkdirSync(disks, { recursive: true });
  const diskFile = join(disks, `PhysicalDrive${diskNumber}`);
  writeFileSync(diskFile, '');
  truncateSync(diskFile, diskSize);  // sparse: only what the job writes takes room
  const tray = startTray(env, { programData, configPath, tools });
  await tray.waitForStdout(/Create recovery media/, 20_000, 'the menu');
  tray.click(7);
  const [, address] = await tray.waitForLog(/openRecoveryUI: opening browser to (\S+)/, 20_000, 'the page address');
  assert(/^http:\/\/127\.0\.0\.1:\d+\/recovery$/.test(address), `page address ${address}`);
  const opened = await openedAddress(tools, 'xdg-open', address);
  return { tray, address: opened, diskFile, programData };
}

export const tests = [
  {
    name: 'pick the disk, create the media, watch it complete',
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
      // A 1.5 GiB sparse disk is listed as 2 GB (a half goes up).
      const diskSize = 1.5 * 1024 * 1024 * 1024;
      const { address, diskFile, programData } = await trayWithRecoveryPage(env, 3, diskSize);

      const page = await env.newPage();
      const first = await page.goto(address);
      assertEqual(first.status(), 200, 'GET /recovery status');
      assertEqual(first.headers()['content-type'], 'text/html; charset=utf-8', 'page content type');
      assertEqual(await page.title(), 'Create Recovery Media', 'page title');
      assertEqual(await page.locator('h2').textContent(), 'Create Recovery Media', 'heading');
      assertEqual(await page.locator('#imageUrl').inputValue(),
        'https://downloads.kelvo.example/recovery/kelvo-recovery-linux.img', 'default image address');
      assertEqual(await page.locator('#status').textContent(), '', 'status line before a click');

      const option = page.locator('#diskSelect option');
      await waitFor(async () => (await option.count()) === 1, 10_000, 'the disk list');
      assertEqual(await option.textContent(), 'Disk 3 - File-backed disk 3 (2 GB)', 'disk option text');
      assertEqual(await option.getAttribute('value'), '3', 'disk option value');
      await page.locator('#diskSelect').selectOption('3');
      await page.locator('#imageUrl').fill(`${images.origin}/recovery/kelvo-recovery-linux.img`);
      // A plain http address is taken only with the image's checksum.
      const sum = createHash('sha256').update(image).digest('hex');
      await page.locator('#checksum').fill(sum);
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-form.png'), fullPage: true });

      const [started] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/recovery/api/start')),
        page.getByRole('button', { name: 'Create Recovery Media' }).click(),
      ]);
      const startBody = JSON.parse(started.request().postData());
      assertEqual(JSON.stringify(startBody), JSON.stringify({
        disk_number: 3, image_url: `${images.origin}/recovery/kelvo-recovery-linux.img`, checksum: sum,
      }), 'start request body');
      assertEqual(started.request().headers()['content-type'], 'application/json', 'start request type');
      assertEqual((await started.json()).status, 'success', 'start answer');

      await waitFor(async () => (await page.locator('#status').textContent()) === 'completed (100%) Recovery media created',
        60_000, 'the completed status line');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-completed.png'), fullPage: true });

      // The disk holds the image from byte 0; the rest of the disk is as it was.
      const disk = readFileSync(diskFile);
      assertEqual(disk.length, diskSize, 'disk size unchanged');
      assert(disk.subarray(0, image.length).equals(image), 'the disk starts with the image byte for byte');
      assert(disk.subarray(image.length, image.length + 4096).every((b) => b === 0), 'the bytes after the image untouched');
      const cached = readFileSync(join(programData, 'KelvoBackup', 'recovery-cache', 'kelvo-recovery-linux.img'));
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
      await page.getByRole('button', { name: 'Create Recovery Media' }).click();
      await waitFor(async () => (await page.locator('#status').textContent()) === 'disk 0 is not a listed USB disk',
        10_000, 'the refusal on the status line');
      await page.screenshot({ path: join(env.screenshotDir, 'recovery-refused.png'), fullPage: true });
    },
  },
];
