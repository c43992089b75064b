// What the page tests share: the terminal tray as a child process, stand-in tools, local servers.
import { execFileSync, spawn } from 'node:child_process';
import {
  closeSync, copyFileSync, existsSync, mkdirSync, openSync, readFileSync, writeFileSync, writeSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

// Ends a test that cannot run on this machine, with the reason: run.mjs reports it as skipped, not passed.
export function skip(reason) {
  const err = new Error(`skipped: ${reason}`);
  err.skipReason = reason;
  throw err;
}

// The reason a test was skipped for; null when `err` is a failure.
export function skipReason(err) {
  return typeof err?.skipReason === 'string' ? err.skipReason : null;
}

export function assertEqual(actual, expected, what) {
  if (actual !== expected) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

// Polls `probe` until it returns something truthy; fails with `what` after `ms`.
export async function waitFor(probe, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A folder of stand-ins for the Windows tools (the build's fake_tool under their names). Scripts are
// { "SC.query": "out ...\nexit 0\n", ... } (name upper-cased without ".exe", then ".<verb>").
export function standIns(env, names, scripts = {}) {
  const dir = env.tempDir('standins');
  for (const name of names) copyFileSync(join(env.buildDir, 'fake_tool'), join(dir, name));
  for (const [key, text] of Object.entries(scripts)) writeFileSync(join(dir, `${key}.script`), text);
  return {
    dir,
    // The recorded calls of a tool: each an array of its arguments.
    calls(name) {
      const file = join(dir, `${name.replace(/\.exe$/i, '').toUpperCase()}.calls`);
      if (!existsSync(file)) return [];
      const data = readFileSync(file);
      const calls = [];
      let pos = 0;
      const line = () => {
        const nl = data.indexOf(10, pos);
        const text = data.subarray(pos, nl).toString();
        pos = nl + 1;
        return text;
      };
      while (pos < data.length) {
        const count = Number(line());
        const args = [];
        for (let i = 0; i < count; i++) {
          const colon = data.indexOf(58, pos);
          const len = Number(data.subarray(pos, colon).toString());
          args.push(data.subarray(colon + 1, colon + 1 + len).toString());
          pos = colon + 1 + len + 1;
        }
        calls.push(args);
      }
      return calls;
    },
  };
}

// The built terminal tray with its own data folder, configuration and PATH of stand-ins only.
// `extraEnv` is added to its environment. With `sharedInput`, its input is a named pipe the test keeps
// open (the terminal tray quits at the end of its input), so that a tray it starts, which inherits the
// input, outlives it: node closes a child's own input pipe when the child exits.
export function startTray(env, { programData, configPath, tools, extraEnv = {}, sharedInput = false }) {
  let inputFd = null;
  if (sharedInput) {
    const fifo = join(env.tempDir('input'), 'tray-input');
    execFileSync('mkfifo', [fifo]);
    inputFd = openSync(fifo, 'r+');
  }
  const type = (text) => (inputFd === null ? proc.stdin.write(text) : writeSync(inputFd, text));
  const proc = spawn(join(env.buildDir, 'kelvo-tray'), ['--config', configPath], {
    env: {
      PATH: tools.dir,
      FAKE_TOOL_DIR: tools.dir,
      ProgramData: programData,
      HOME: programData,
      TMPDIR: programData,
      ASAN_OPTIONS: 'detect_leaks=0',
      ...extraEnv,
    },
    stdio: [inputFd ?? 'pipe', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  env.cleanup(async () => {
    if (inputFd !== null) {
      closeSync(inputFd);
      inputFd = null;
    }
    if (proc.exitCode !== null) return;
    if (proc.stdin) proc.stdin.end('10\n');  // Quit
    const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  });
  const logFile = join(programData, 'KelvoBackup', 'logs', 'tray.log');
  return {
    proc,
    stdout: () => stdout,
    stderr: () => stderr,
    click: (entry) => type(`${entry}\n`),
    log: () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : ''),
    waitForStdout(pattern, ms, what) {
      return waitFor(() => stdout.match(pattern), ms, `${what} on the tray's output:\n${stdout}\n${stderr}`);
    },
    waitForLog(pattern, ms, what) {
      return waitFor(() => this.log().match(pattern), ms,
        `${what} in tray.log:\n${this.log()}\nthe tray's output:\n${stdout}\n${stderr}`);
    },
  };
}

// A local HTTP server on 127.0.0.1 with a system-chosen port, closed after the test.
export async function startServer(env, handler) {
  const server = createServer(handler);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  env.cleanup(() => new Promise((resolve) => {
    server.closeAllConnections?.();
    server.close(resolve);
  }));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

export function readBody(req) {
  return new Promise((resolve) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => resolve(body));
  });
}

// A data folder with agent.conf written in it; returns both paths.
export function dataFolder(env, configText) {
  const programData = env.tempDir('programdata');
  const folder = join(programData, 'KelvoBackup');
  mkdirSync(folder, { recursive: true });
  const configPath = join(folder, 'agent.conf');
  writeFileSync(configPath, configText);
  return { programData, configPath };
}

// The address the tray gave the browser (the stand-in URL opener's last call): the page's address
// with a single-use session secret, which the server trades for its session cookie.
export async function openedAddress(tools, opener, pageAddress) {
  await waitFor(() => tools.calls(opener).length > 0, 10_000, 'the browser launch');
  const calls = tools.calls(opener);
  const args = calls[calls.length - 1];
  assertEqual(args.length, 1, 'browser launch arguments');
  const opened = args[0];
  assert(new RegExp(`^${pageAddress.replace(/[.?]/g, '\\$&')}\\?session=[0-9a-f]{64}$`).test(opened),
    `opened address ${opened} for ${pageAddress}`);
  return opened;
}
