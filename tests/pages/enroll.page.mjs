// The sign-in page in a real browser: the tray opens it, a failed and a good sign-in, the success
// page, the menu turning to Enrolled; saving with an administrator's approval, declined then given;
// and a page of another site that tries to post the form.
import { mkdirSync, readFileSync, rmdirSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  assert, assertEqual, dataFolder, openedAddress, readBody, standIns, startServer, startTray,
} from './support.mjs';

const goodPassword = ' correct horse battery ';
const serviceRunning = 'out SERVICE_NAME: kelvo-backup-agent\nout         STATE              : 4  RUNNING\nexit 0\n';

// The account API stand-in: a good password enrolls, anything else is refused with a message that
// holds markup. `beforeEnrolling` runs before a good password is answered.
async function fakeAccountAPI(env, beforeEnrolling = () => {}) {
  const requests = [];
  const { origin } = await startServer(env, async (req, res) => {
    const body = await readBody(req);
    requests.push({ method: req.method, url: req.url, type: req.headers['content-type'], form: new URLSearchParams(body) });
    res.setHeader('Content-Type', 'application/json');
    if (req.method !== 'POST' || req.url !== '/api/agent_login.php') {
      res.statusCode = 404;
      res.end('{}');
    } else if (new URLSearchParams(body).get('password') === goodPassword) {
      beforeEnrolling();
      res.end(JSON.stringify({ status: 'success', agent_id: 4242, client_id: 'c-77', agent_token: 'tok-page-test' }));
    } else {
      res.statusCode = 401;
      res.end(JSON.stringify({ status: 'error', message: 'Invalid email or password. <b>Try again</b>' }));
    }
  });
  return { origin, requests };
}

function configText(apiOrigin) {
  return `api_base_url: ${apiOrigin}/api\ndevice_id: 5a4b3c2d-0000-4000-8000-000000000001\n`
    + 'install_id: 5a4b3c2d-0000-4000-8000-000000000002\ndevice_name: PAGE-TEST-PC\n';
}

// Starts the tray, not enrolled, and returns it with the page's address and the address (with its
// session secret) it opened the browser at by itself.
async function trayWithPage(env, apiOrigin, { extraEnv = {}, sharedInput = false } = {}) {
  const tools = standIns(env, ['sc.exe', 'xdg-open', 'rundll32.exe'], {
    'SC.query': serviceRunning,
    'SC.start': 'out [SC] StartService SUCCESS\nexit 0\n',
  });
  const { programData, configPath } = dataFolder(env, configText(apiOrigin));
  const tray = startTray(env, { programData, configPath, tools, extraEnv, sharedInput });
  const [, address] = await tray.waitForLog(/openEnrollUI: opening browser to (\S+)/, 20_000, 'the page address');
  assert(/^http:\/\/127\.0\.0\.1:\d+\/enroll$/.test(address), `page address ${address}`);
  // On Linux the desktop's URL opener is asked when it is there.
  const opened = await openedAddress(tools, 'xdg-open', address);
  assertEqual(tools.calls('xdg-open').length, 1, 'browser launches');
  return { tray, tools, address, opened, configPath, apiOrigin };
}

// Submits a form with a click: the page's script posts it with the session's token in its header and
// writes the answer in place of the page. Returns the POST's response once the answer is the document.
async function submitAndShow(page, button) {
  await page.evaluate(() => { document.documentElement.dataset.before = 'post'; });
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST'),
    button.click(),
  ]);
  assert(/^[0-9a-f]{64}$/.test(response.request().headers()['x-kelvo-session'] ?? ''),
    'the form post carries the session token');
  await page.waitForFunction(() => !document.documentElement.dataset.before && document.readyState === 'complete');
  return response;
}

async function messageText(page) {
  return page.locator('.msg').textContent();
}

export const tests = [
  {
    name: 'sign in, fail once, enroll and see Enrolled in the menu',
    async run(env) {
      const api = await fakeAccountAPI(env);
      const { tray, tools, address, opened, configPath } = await trayWithPage(env, api.origin);
      const page = await env.newPage();

      const first = await page.goto(opened);
      assertEqual(first.status(), 200, 'GET /enroll status');
      assertEqual(page.url(), address, 'the address bar after the secret was traded');
      assertEqual(await page.title(), 'Kelvo Backup Agent - Enroll', 'page title');
      assertEqual(await page.locator('h2').textContent(), 'Sign in to enroll this device', 'heading');
      assertEqual(await page.locator('.msg').count(), 0, 'message blocks before any attempt');
      const logoWidth = await page.locator('.logo img').evaluate((img) => img.complete && img.naturalWidth);
      assert(logoWidth > 0, 'the logo is served and drawn');
      await page.screenshot({ path: join(env.screenshotDir, 'enroll-form.png'), fullPage: true });

      // A refused sign-in: 401, the API's message shown as text after "Enrollment failed: ".
      await page.getByLabel('Email').fill('user@example.com');
      await page.getByLabel('Password').fill('wrong password');
      const refused = await submitAndShow(page, page.getByRole('button', { name: 'Enroll' }));
      assertEqual(refused.status(), 401, 'refused sign-in status');
      assertEqual(await messageText(page), 'Enrollment failed: Invalid email or password. <b>Try again</b>',
        'message after a refused sign-in');
      assertEqual(await page.locator('.msg b').count(), 0, 'markup in the message is not markup');
      assertEqual(await page.getByLabel('Email').inputValue(), '', 'the form is not pre-filled');
      await page.screenshot({ path: join(env.screenshotDir, 'enroll-refused.png'), fullPage: true });

      // Loading the page again shows the error alone.
      await page.goto(address);
      assertEqual(await messageText(page), 'Invalid email or password. <b>Try again</b>', 'message on the next GET');

      // The good sign-in.
      await page.getByLabel('Email').fill('user@example.com');
      await page.getByLabel('Password').fill(goodPassword);
      const enrolled = await submitAndShow(page, page.getByRole('button', { name: 'Enroll' }));
      assertEqual(enrolled.status(), 200, 'good sign-in status');
      assertEqual(await page.title(), 'Kelvo Backup Agent - Enrolled', 'success page title');
      assertEqual(await page.locator('h2').textContent(), 'Enrolled Successfully!', 'success heading');
      assertEqual(await page.locator('.check').textContent(), '\u2713', 'check mark');
      const link = page.locator('a.btn');
      assertEqual(await link.textContent(), 'Create Backup Job \u2192', 'link text');
      assertEqual(await link.getAttribute('href'),
        `${api.origin}/index.php?m=cloudstorage&page=kelvobackup&view=jobs`, 'jobs page address');
      assertEqual(await link.getAttribute('target'), '_blank', 'link target');
      await page.screenshot({ path: join(env.screenshotDir, 'enroll-success.png'), fullPage: true });

      // What the account API was sent.
      assertEqual(api.requests.length, 2, 'requests to the account API');
      const sent = api.requests[1];
      assertEqual(sent.type, 'application/x-www-form-urlencoded', 'request content type');
      assertEqual(sent.form.get('email'), 'user@example.com', 'e-mail sent');
      assertEqual(sent.form.get('password'), goodPassword, 'password sent as typed');
      assertEqual(sent.form.get('device_id'), '5a4b3c2d-0000-4000-8000-000000000001', 'device id sent');
      assertEqual(sent.form.get('device_name'), 'PAGE-TEST-PC', 'device name sent');
      assertEqual(sent.form.get('form_token'), null, 'the page token stays with the tray');

      // agent.conf holds the credentials; the service was started.
      const conf = readFileSync(configPath, 'utf8');
      assert(/^agent_id: ["']?4242["']?$/m.test(conf), `agent_id stored:\n${conf}`);
      assert(/^agent_token: tok-page-test$/m.test(conf), `agent_token stored:\n${conf}`);
      assert(/^client_id: c-77$/m.test(conf), `client_id stored:\n${conf}`);
      assert(tools.calls('sc.exe').some((a) => a.join(' ') === 'start kelvo-backup-agent'), 'service started');
      assert(!/tok-page-test|correct horse/.test(tray.log()), 'no secret in tray.log');

      // The menu's status line turns to Enrolled on one of the next refreshes.
      await tray.waitForStdout(/\[1\] Status: service: running \| Enrolled \(agent_id=4242\)/, 10_000,
        'the Enrolled status line');
    },
  },
  {
    name: 'a tray without administrator rights saves agent.conf with an approval, declined once',
    async run(env) {
      // While the account API answers, agent.conf turns into a folder: read before, it cannot be saved after.
      let blockSave = true;
      const api = await fakeAccountAPI(env, () => {
        if (!blockSave) return;
        unlinkSync(configPath);
        mkdirSync(configPath);
      });
      // This terminal tray runs as one without administrator rights; the stand-in for the prompt
      // answers what the consent file says.
      const consent = join(env.tempDir('consent'), 'answer');
      writeFileSync(consent, 'decline\n');
      const { tray, tools, opened, configPath } = await trayWithPage(env, api.origin, {
        extraEnv: { KELVO_RIGHTS: 'standard', KELVO_CONSENT: consent },
      });
      const page = await env.newPage();
      await page.goto(opened);
      await page.getByLabel('Email').fill('user@example.com');
      await page.getByLabel('Password').fill(goodPassword);
      const failed = await submitAndShow(page, page.getByRole('button', { name: 'Enroll' }));
      assertEqual(failed.status(), 500, 'status when agent.conf cannot be saved');
      assertEqual(await messageText(page),
        'Enrollment succeeded, but saving agent.conf needs an administrator\'s approval. The enrollment is kept: '
        + 'approve to save it, without signing in again.', 'message after the failed save');
      const button = page.getByRole('button', { name: 'Save with administrator approval' });
      await page.screenshot({ path: join(env.screenshotDir, 'enroll-approval-needed.png'), fullPage: true });
      blockSave = false;
      rmdirSync(configPath);
      writeFileSync(configPath, configText(api.origin));

      // Declined at the prompt: nothing saved, the button again, the tray runs on.
      const declined = await submitAndShow(page, button);
      assertEqual(declined.status(), 200, 'status after a declined approval');
      assertEqual(await messageText(page),
        'Administrator approval was declined; agent.conf was not saved. The enrollment is kept: approve to save it.',
        'message after a declined approval');
      await page.screenshot({ path: join(env.screenshotDir, 'enroll-approval-declined.png'), fullPage: true });
      assert(!/^agent_token:/m.test(readFileSync(configPath, 'utf8')), 'nothing saved after the decline');
      assert(!tools.calls('sc.exe').some((a) => a[0] === 'start'), 'no service start after the decline');
      assertEqual(tray.proc.exitCode, null, 'the tray runs on');

      // Approved: the saver merges the kept enrollment into agent.conf; no new sign-in.
      writeFileSync(consent, 'approve\n');
      const approved = await submitAndShow(page,
        page.getByRole('button', { name: 'Save with administrator approval' }));
      assertEqual(approved.status(), 200, 'status after the approval');
      assertEqual(await page.title(), 'Kelvo Backup Agent - Enrolled', 'success page title');
      assertEqual(await page.locator('h2').textContent(), 'Enrolled Successfully!', 'success heading');
      assertEqual(await page.locator('a.btn').getAttribute('href'),
        `${api.origin}/index.php?m=cloudstorage&page=kelvobackup&view=jobs`, 'jobs page address');
      await page.screenshot({ path: join(env.screenshotDir, 'enroll-approval-saved.png'), fullPage: true });
      const conf = readFileSync(configPath, 'utf8');
      assert(/^agent_id: ["']?4242["']?$/m.test(conf), `agent_id stored:\n${conf}`);
      assert(/^agent_token: tok-page-test$/m.test(conf), `agent_token stored:\n${conf}`);
      assert(/^device_id: ["']?5a4b3c2d-0000-4000-8000-000000000001["']?$/m.test(conf), `identity kept:\n${conf}`);
      assertEqual(api.requests.length, 1, 'sign-ins: the approval needed no new one');
      assert(tools.calls('sc.exe').some((a) => a.join(' ') === 'start kelvo-backup-agent'), 'service started');
      assert(!/tok-page-test|correct horse/.test(tray.log()), 'no secret in tray.log');
      await tray.waitForStdout(/\[1\] Status: service: running \| Enrolled \(agent_id=4242\)/, 10_000,
        'the Enrolled status line');
    },
  },
  {
    name: 'a page of another site cannot post the sign-in form',
    async run(env) {
      const api = await fakeAccountAPI(env);
      const { address, opened, configPath } = await trayWithPage(env, api.origin);
      // The other site: a form aimed at the tray, sent as soon as the page loads.
      const other = await startServer(env, (req, res) => {
        res.setHeader('Content-Type', 'text/html; charset=utf-8');
        res.end(`<!doctype html><form id="f" method="POST" action="${address}">
          <input name="email" value="victim@example.com"><input name="password" value="${goodPassword}">
          </form><script>document.getElementById('f').submit()</script>`);
      });
      const page = await env.newPage();
      await page.goto(opened);  // the user's browser holds the session
      const [answer] = await Promise.all([
        page.waitForResponse((r) => r.url() === address && r.request().method() === 'POST'),
        page.goto(`${other.origin}/`),
      ]);
      assertEqual(answer.status(), 403, 'status of the foreign POST');
      assert((await answer.text()).startsWith('forbidden: '), 'a short plain-text refusal');
      await page.screenshot({ path: join(env.screenshotDir, 'enroll-foreign-post.png') });
      assertEqual(api.requests.length, 0, 'requests to the account API');
      assert(!/^agent_id:/m.test(readFileSync(configPath, 'utf8')), 'not enrolled');
    },
  },
  {
    name: 'only the browser the tray opened gets in',
    async run(env) {
      const api = await fakeAccountAPI(env);
      const { address, opened } = await trayWithPage(env, api.origin);
      const user = await env.newPage();
      assertEqual((await user.goto(opened)).status(), 200, 'the opened address');

      // Another browser (another account's, or a program reading the port) has no session.
      const outsider = await env.newPage();
      const refused = await outsider.goto(address);
      assertEqual(refused.status(), 403, 'the plain address without the session');
      assert((await refused.text()).includes('tray'), 'the refusal says where to open the page');
      await outsider.screenshot({ path: join(env.screenshotDir, 'enroll-no-session.png') });
      assertEqual((await outsider.goto(opened)).status(), 403, 'the opened address a second time');
      // The user's browser is not affected, and a reload works.
      assertEqual((await user.reload()).status(), 200, 'a reload in the user\'s browser');
    },
  },
  {
    name: 'a page of another site cannot show the sign-in page in a frame',
    async run(env) {
      const api = await fakeAccountAPI(env);
      const { address, opened } = await trayWithPage(env, api.origin);
      const other = await startServer(env, (req, res) => {
        res.setHeader('Content-Type', 'text/html; charset=utf-8');
        res.end(`<!doctype html><p>other site</p><iframe id="f" src="${address}" width="600" height="400"></iframe>`);
      });
      const page = await env.newPage();
      await page.goto(opened);
      const [framed] = await Promise.all([
        page.waitForResponse((r) => r.url() === address),
        page.goto(`${other.origin}/`),
      ]);
      assertEqual(framed.headers()['x-frame-options'], 'DENY', 'X-Frame-Options');
      assert(framed.headers()['content-security-policy'].includes("frame-ancestors 'none'"), 'frame-ancestors');
      await page.waitForTimeout(500);
      const frame = page.frames().find((f) => f !== page.mainFrame());
      const inFrame = frame ? await frame.locator('form').count().catch(() => 0) : 0;
      assertEqual(inFrame, 0, 'sign-in forms shown inside the foreign page');
      await page.screenshot({ path: join(env.screenshotDir, 'enroll-framed.png') });
    },
  },
];
