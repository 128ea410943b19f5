#!/usr/bin/env node
'use strict';
// A show under churn, through the engine binary as the app drives it: four
// 1280x720 test signals composing on "cpu" into a 1280x720 Program that is
// recorded; every 10 s a 1 s fade to the next signal and one signal that is
// not on Program removed and added again; each minute a scene, an audio
// source and a second recording added, and removed half a minute later.
// The engine's resident memory is sampled every 10 s; the figures are its
// growth from the end of minute 2 to the end, by a fitted trend and as the
// plain difference (goal for each: under 10 MB).
//
//   node bench/churn_soak.js [--build build] [--minutes 20] [--out curve.tsv]
//                            [--churn fade,input,scene,audio,recording]
//                            [--stderr engine-log.txt] [--size 1280x720] [--end shutdown|kill]
//
// --end kill ends the engine with SIGKILL instead of shutting it down, for a
// heap profiler to see what is still held at the end.
//
// --churn leaves out what it doesn't name, to find which churn costs what.
//
// On a sanitizer build (`make sanitize`) the engine's reports go to files
// under the run's folder, and the run fails when any is left once the engine
// has shut down (LeakSanitizer's reports come at its exit). Resident memory
// means little there: the address sanitizer holds freed memory back.
const { spawn, execFileSync } = require('node:child_process');
const readline = require('node:readline');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const build = path.resolve(option('build', 'build'));
const minutes = Number(option('minutes', '20'));
const out = option('out', '');
const stderrFile = option('stderr', '');
const churn = new Set(option('churn', 'fade,input,scene,audio,recording').split(','));
const engineBinary = path.join(build, 'media-engine/tolvan-media-engine');
const [sizeWidth, sizeHeight] = option('size', '1280x720').split('x').map(Number);
const size = { width: sizeWidth, height: sizeHeight };
const endWith = option('end', 'shutdown');
const inputs = ['s1', 's2', 's3', 's4'];
const patterns = ['smpte', 'ball', 'snow', 'pinwheel'];

// Growth of resident memory after minute 2, by the trend and plainly.
const goalMb = 10;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function residentKb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

// Whether the engine binary carries the address sanitizer's runtime.
function sanitized() {
  try {
    return execFileSync('ldd', [engineBinary], { encoding: 'utf8' }).includes('libasan');
  } catch {
    return false;
  }
}

class Engine {
  constructor(env) {
    this.waiting = new Map();
    this.events = [];
    this.nextId = 0;
    this.child = spawn(engineBinary, ['--ipc', 'stdio', '--log-level', 'warning'], {
      env, stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve(code ?? signal)));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      let message;
      try { message = JSON.parse(line); } catch { return; }
      if (message.type === 'response') this.waiting.get(message.id)?.(message);
      else if (message.type === 'event') this.onEvent(message);
    });
    // The engine's last log lines, printed when the run fails.
    this.lastLines = [];
    readline.createInterface({ input: this.child.stderr }).on('line', (line) => {
      this.lastLines.push(line);
      if (this.lastLines.length > 40) this.lastLines.shift();
      if (stderrFile) fs.appendFileSync(stderrFile, `${line}\n`);
    });
  }

  onEvent(message) {
    // Only the events the run waits for are kept: the rest would grow the
    // driver, not the engine.
    if (['capabilities.ready', 'input.stateChanged', 'recording.stateChanged'].includes(message.event)) {
      this.events.push(message);
      if (this.events.length > 1000) this.events.splice(0, 500);
    }
  }

  call(command, params = {}, ms = 60000) {
    const id = `b${++this.nextId}`;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no answer to ${command} in ${ms} ms`)), ms);
      this.waiting.set(id, (message) => {
        clearTimeout(timer);
        this.waiting.delete(id);
        resolve(message);
      });
      this.child.stdin.write(`${JSON.stringify({ type: 'request', id, command, params })}\n`);
    });
  }

  async ok(command, params = {}) {
    const answer = await this.call(command, params);
    if (!answer.success) throw new Error(`${command} ${JSON.stringify(params)}: ${JSON.stringify(answer.error)}`);
    return answer.result;
  }

  async until(what, predicate, ms = 60000) {
    const deadline = Date.now() + ms;
    while (!this.events.some(predicate)) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await sleep(20);
    }
  }
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvan-soak-'));
  const withSanitizer = sanitized();
  const reports = path.join(dir, 'sanitizer-reports');
  const env = { ...process.env, TOLVAN_ENGINE_COMPOSITION: 'cpu' };
  if (withSanitizer) {
    fs.mkdirSync(reports);
    // Whole stacks through GLib, as the sanitized tests take them: the
    // suppressions of GLib's and GStreamer's own leaks match only whole
    // stacks, and a fast unwind stops at the first GLib frame. Options of
    // the caller's own come next (the last of a name wins); the reports'
    // place and leak detection stay.
    const own = process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:` : '';
    env.ASAN_OPTIONS =
      `fast_unwind_on_malloc=0:malloc_context_size=10:${own}log_path=${reports}/asan:detect_leaks=1`;
    // A run whose every leak is suppressed writes only the tally of the
    // suppressions used; that is no report.
    env.LSAN_OPTIONS = `suppressions=${path.resolve(__dirname, '../scripts/sanitizers/lsan.supp')}:print_suppressions=0`;
    env.UBSAN_OPTIONS = `log_path=${reports}/ubsan:print_stacktrace=1`;
  }
  const engine = new Engine(env);
  const failures = [];
  const stepFailures = [];
  const samples = [];
  const started = Date.now();
  try {
    await engine.ok('engine.hello', { protocolVersion: 1 });
    await engine.ok('production.configure', { ...size, fps: 30 });
    for (const [i, id] of inputs.entries()) {
      await engine.ok('input.addTestSignal', { inputId: id, ...size, fps: 30, pattern: patterns[i] });
    }
    for (const id of inputs) {
      await engine.until(`${id} live`, (e) => e.event === 'input.stateChanged' && e.data.inputId === id && e.data.state === 'live');
    }
    await engine.ok('production.setProgram', { inputId: inputs[0] });
    await engine.until('the encoder probes', (e) => e.event === 'capabilities.ready', 300000);
    await engine.ok('recording.start', { recordingId: 'main', path: path.join(dir, 'main.mkv'), container: 'mkv', source: 'program', videoBitrateKbps: 2000 });

    const begin = Date.now();
    const ticks = minutes * 6;
    let program = 0;
    for (let tick = 1; tick <= ticks; ++tick) {
      const due = begin + tick * 10000;
      const second = tick % 6;  // the tick within its minute
      const minute = Math.floor((tick - 1) / 6);
      // Each step on its own: one refused (a recording that failed on a
      // loaded machine) leaves the others to run.
      const step = async (what, action) => {
        try {
          await action();
        } catch (error) {
          stepFailures.push(`minute ${minute + 1}, tick ${tick}: ${what}: ${error.message}`);
        }
      };
      program = (program + 1) % inputs.length;
      if (churn.has('fade')) {
        await step('fade', () => engine.ok('production.setProgram', { inputId: inputs[program], transition: 'fade', durationMs: 1000 }));
      }
      if (churn.has('input')) {
        // One of the signals not on Program (nor the one just faded from).
        const churned = inputs[(program + 2) % inputs.length];
        await step('input removed', () => engine.ok('input.remove', { inputId: churned }));
        await step('input added', () => engine.ok('input.addTestSignal', { inputId: churned, ...size, fps: 30, pattern: patterns[inputs.indexOf(churned)] }));
      }
      const extra = `extra${minute}`;
      const extraSource = churn.has('scene') ? { source: 'scene', sceneId: 'side' } : { source: 'program' };
      if (second === 1) {
        if (churn.has('scene')) {
          await step('scene set', () => engine.ok('scene.set', { sceneId: 'side', ...size, fps: 30, layers: [{ source: 'program' }, { source: 'input', inputId: inputs[program], x: 0.5, y: 0.5, width: 0.5, height: 0.5 }] }));
        }
        if (churn.has('audio')) await step('audio source added', () => engine.ok('audio.addSource', { sourceId: 'tone', testTone: {} }));
        if (churn.has('recording')) {
          await step('second recording started', () => engine.ok('recording.start', { recordingId: extra, path: path.join(dir, `${extra}.mkv`), container: 'mkv', ...extraSource, videoBitrateKbps: 1000 }));
        }
      } else if (second === 4) {
        if (churn.has('recording')) {
          await step('second recording stopped', async () => {
            await engine.ok('recording.stop', { recordingId: extra });
            await engine.until(`${extra} stopped`, (e) => e.event === 'recording.stateChanged' && e.data.recordingId === extra && e.data.state === 'stopped');
          });
          fs.rmSync(path.join(dir, `${extra}.mkv`), { force: true });
        }
        if (churn.has('audio')) await step('audio source removed', () => engine.ok('audio.removeSource', { sourceId: 'tone' }));
        if (churn.has('scene')) await step('scene removed', () => engine.ok('scene.remove', { sceneId: 'side' }));
      }
      if (engine.child.exitCode !== null || engine.child.signalCode !== null) throw new Error('the engine ended during the show');
      await sleep(Math.max(0, due - Date.now()));
      const kb = residentKb(engine.child.pid);
      samples.push({ seconds: tick * 10, mb: kb / 1024 });
      if (tick % 6 === 0) console.log(`minute ${tick / 6}: ${(kb / 1024).toFixed(1)} MB resident`);
    }
    if (endWith === 'kill') throw new Error('ended with SIGKILL as asked');
    try {
      await engine.ok('recording.stop', { recordingId: 'main' });
      await engine.until('main stopped', (e) => e.event === 'recording.stateChanged' && e.data.recordingId === 'main' && e.data.state === 'stopped');
    } catch (error) {
      stepFailures.push(`the end: recording stopped: ${error.message}`);
    }
    await engine.call('engine.shutdown');
  } catch (error) {
    failures.push(error.message);
    engine.child.kill('SIGKILL');
  }
  const exit = await Promise.race([engine.exited, sleep(30000).then(() => 'still running')]);
  if (exit === 'still running') engine.child.kill('SIGKILL');

  if (out) fs.writeFileSync(out, `seconds\tresidentMb\n${samples.map((s) => `${s.seconds}\t${s.mb.toFixed(1)}`).join('\n')}\n`);
  // Judged minute by minute on the samples of the last 30 s of each, when
  // the minute's second recording, scene and audio source are gone (the
  // mean of three samples), from minute 2 on: the least-squares trend over
  // those means, so that one sample's noise (queues and encoders hold a
  // varying number of pictures) is not read as growth; and the plain
  // difference from minute 2 to the last, so that growth a trend smooths
  // away (a step late in the run) is not missed either.
  const minutesSeen = Math.floor(samples.length / 6);
  const settled = [];
  for (let m = 1; m <= minutesSeen; ++m) {
    const tail = samples.filter((s) => s.seconds > m * 60 - 30 && s.seconds <= m * 60);
    settled.push({ minute: m, mb: tail.reduce((a, s) => a + s.mb, 0) / tail.length });
  }
  const judged = settled.filter((s) => s.minute >= 2);
  if (judged.length >= 2) {
    const n = judged.length;
    const mx = judged.reduce((a, s) => a + s.minute, 0) / n;
    const my = judged.reduce((a, s) => a + s.mb, 0) / n;
    const slope = judged.reduce((a, s) => a + (s.minute - mx) * (s.mb - my), 0) /
                  judged.reduce((a, s) => a + (s.minute - mx) * (s.minute - mx), 0);
    const trend = slope * (judged[n - 1].minute - judged[0].minute);
    const first = judged[0];
    const last = judged[n - 1];
    console.log(`  resident, each minute's last 30 s: ${settled.map((s) => s.mb.toFixed(0)).join(' ')} MB`);
    const difference = last.mb - first.mb;
    const judging = `goal < ${goalMb} MB${withSanitizer ? '; not judged on a sanitizer build' : ''}`;
    console.log(`  minute 2 ${first.mb.toFixed(1)} MB, the last ${last.mb.toFixed(1)} MB`);
    console.log(`  growth from minute 2 to the end, by the trend: ${trend.toFixed(1)} MB (${slope.toFixed(2)} MB a minute; ${judging})`);
    console.log(`  growth from minute 2 to the end, plainly: ${difference.toFixed(1)} MB (${judging})`);
    if (!withSanitizer && trend >= goalMb) failures.push(`resident memory grew by ${trend.toFixed(1)} MB after minute 2, by the trend`);
    if (!withSanitizer && difference >= goalMb) failures.push(`resident memory grew by ${difference.toFixed(1)} MB after minute 2, plainly`);
  }
  if (exit !== 0) failures.push(`the engine ended with ${exit}`);
  // Reported, not judged: on a loaded machine a recording may fail to
  // start its encoder in time, and what depends on it is then refused.
  if (stepFailures.length) {
    console.log(`  steps refused            ${stepFailures.length}:`);
    for (const line of stepFailures) console.log(`    ${line}`);
  }
  if (withSanitizer) {
    const found = fs.readdirSync(reports);
    for (const file of found) {
      console.log(`==== ${file}`);
      console.log(fs.readFileSync(path.join(reports, file), 'utf8'));
    }
    console.log(`  sanitizer reports        ${found.length}`);
    if (found.length) failures.push(`${found.length} sanitizer report(s)`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
  if (failures.length) {
    console.error(`the engine's last log lines:\n${engine.lastLines.join('\n')}`);
    console.error(failures.join('\n'));
    process.exit(1);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
