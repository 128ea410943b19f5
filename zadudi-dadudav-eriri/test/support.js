'use strict';
// What the surface addon's tests share: where the built module, the engine
// and the test tree's programs are, bounded waits, and the engine driven over
// its real protocol on stdio.
const { spawn, execFileSync } = require('node:child_process');
const readline = require('node:readline');
const path = require('node:path');

const addonDir = process.env.TOLVAN_ADDON_DIR ?? path.resolve(__dirname, '../../build/addons');
const buildDir = path.resolve(addonDir, '..');
const toolsDir = process.env.TOLVAN_TEST_TOOLS ?? path.join(buildDir, 'media-engine/tests/tools');
const engineBinary = process.env.TOLVAN_ENGINE_BINARY ?? path.join(buildDir, 'media-engine/tolvan-media-engine');
const addonPath = path.join(addonDir, 'zadudi-dadudav-eriri.node');
const senderPath = path.join(toolsDir, 'tolvan-surface-sender');
const ringSenderPath = path.join(toolsDir, 'tolvan-ring-sender');

// Resolves once `condition()` holds; rejects after `ms` with `what`.
async function until(condition, what, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// The lean registry profile's environment (null: unset), without `plugins`.
function registryEnv(...plugins) {
  if (plugins.length === 0 && process.env.TOLVAN_LEAN_ENV) return JSON.parse(process.env.TOLVAN_LEAN_ENV);
  return JSON.parse(execFileSync(path.join(toolsDir, 'tolvan-registry-env'), plugins, { encoding: 'utf8' }));
}

// The real engine on stdio: requests answered by id, events and log lines
// (JSON on standard error; other lines skipped) kept in order.
class Engine {
  constructor(profile) {
    const env = { ...process.env };
    // No display: the engine sets up its GL headless itself.
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    for (const [name, value] of Object.entries(profile)) {
      if (value === null) delete env[name];
      else env[name] = value;
    }
    this.events = [];
    this.logs = [];
    this.waiting = new Map();
    this.nextId = 0;
    this.child = spawn(engineBinary, ['--ipc', 'stdio', '--log-level', 'info'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const message = parse(line);
      if (message?.type === 'response') this.waiting.get(message.id)?.(message);
      else if (message?.type === 'event') this.events.push(message);
    });
    readline.createInterface({ input: this.child.stderr }).on('line', (line) => {
      const entry = parse(line);
      if (entry) this.logs.push(entry);
    });
  }

  call(command, params = {}, ms = 30000) {
    const id = `n${++this.nextId}`;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`No answer to ${command}`)), ms);
      this.waiting.set(id, (message) => {
        clearTimeout(timer);
        this.waiting.delete(id);
        resolve(message);
      });
      this.child.stdin.write(`${JSON.stringify({ type: 'request', id, command, params })}\n`);
    });
  }

  async start() {
    const hello = await this.call('engine.hello', { protocolVersion: 1 });
    if (!hello.success) throw new Error(`engine.hello: ${JSON.stringify(hello)}`);
  }

  // A test signal that is live, on Program.
  async testSignalOnProgram(inputId, params = {}) {
    const added = await this.call('input.addTestSignal', { inputId, ...params });
    if (!added.success) throw new Error(`input.addTestSignal: ${JSON.stringify(added)}`);
    await until(() => this.events.some((e) => e.event === 'input.stateChanged' && e.data.inputId === inputId && e.data.state === 'live'), `${inputId} live`, 30000);
    const program = await this.call('production.setProgram', { inputId });
    if (!program.success) throw new Error(`production.setProgram: ${JSON.stringify(program)}`);
  }

  log(text) {
    return this.logs.find((entry) => String(entry.message ?? '').includes(text));
  }

  async stop() {
    if (this.child.exitCode !== null) return;
    this.child.stdin.end();
    const ended = await Promise.race([this.exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 15000))]);
    if (!ended) this.child.kill('SIGKILL');
  }
}

function parse(line) {
  try {
    return JSON.parse(line);
  } catch {
    return null;
  }
}

module.exports = { addonPath, senderPath, ringSenderPath, until, registryEnv, Engine };
