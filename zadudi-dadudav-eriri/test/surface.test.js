'use strict';
// The surface addon as the app loads it, alone: its exports and their
// errors, and the frames small programs of the test tree send it, good and
// crafted bad, through a real receiver.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const exportedSymbols = require('../../media-engine/tests/support/addonSymbols');
const { addonPath, senderPath, ringSenderPath, until } = require('./support');

const surfaces = require(addonPath);

// Runs the sender on one connection with these cases, in order.
function send(name, ...cases) {
  return new Promise((resolve, reject) => {
    execFile(senderPath, [name, ...cases], { timeout: 30000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`sender ${cases.join(' ')}: ${stderr || error.message}`));
      else resolve();
    });
  });
}

// A receiver for one test; every frame it gets is kept.
function receive(onFrame = () => {}) {
  const frames = [];
  const name = surfaces.startReceiver((frame) => {
    frames.push(frame);
    onFrame(frame);
  });
  return { name, frames };
}

function releaseAll(frames) {
  for (const frame of frames) surfaces.release(frame.id);
}

function thrown(fn) {
  try {
    fn();
  } catch (error) {
    return { type: error.constructor.name, message: error.message, code: error.code };
  }
  return null;
}

const namePattern = new RegExp(`^org\\.tolvan\\.stream\\.surfaces\\.${process.pid}\\.(\\d+)$`);
const counter = (name) => Number(namePattern.exec(name)[1]);

describe('module', () => {
  test('exports available, then the five functions without function names', () => {
    assert.deepEqual(Object.keys(surfaces), ['available', 'startReceiver', 'stopReceiver', 'release', 'readPixel', 'held']);
    assert.equal(surfaces.available, true);
    for (const key of Object.keys(surfaces).slice(1)) {
      assert.equal(typeof surfaces[key], 'function');
      assert.equal(surfaces[key].name, '');
    }
  });

  test('the file exports only the Node-API version and the module initialiser', () => {
    assert.deepEqual(exportedSymbols(addonPath), ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
  });
});

describe('receivers', () => {
  test('a second start gives the running name and keeps the first callback; names count up', async () => {
    const first = receive();
    assert.match(first.name, namePattern);
    const later = [];
    assert.equal(surfaces.startReceiver((frame) => later.push(frame)), first.name);
    await send(first.name, 'good:16x16');
    await until(() => first.frames.length === 1, 'the frame');
    assert.equal(later.length, 0);
    releaseAll(first.frames);
    assert.equal(surfaces.stopReceiver(), undefined);
    assert.equal(surfaces.stopReceiver(), undefined);
    const next = surfaces.startReceiver(() => {});
    assert.equal(counter(next), counter(first.name) + 1);
    surfaces.stopReceiver();
  });

  test('a name already taken throws, and the count moves on past it', async () => {
    const probe = surfaces.startReceiver(() => {});
    surfaces.stopReceiver();
    const taken = probe.replace(/\d+$/, String(counter(probe) + 1));
    const holder = spawn(senderPath, [taken, 'occupy'], { stdio: ['pipe', 'pipe', 'inherit'] });
    try {
      await new Promise((resolve, reject) => {
        holder.stdout.once('data', resolve);
        holder.once('exit', () => reject(new Error('the name holder ended')));
      });
      assert.deepEqual(thrown(() => surfaces.startReceiver(() => {})), {
        type: 'Error',
        message: "Couldn't register the IOSurface receiver (bind 98)",
        code: undefined,
      });
      const next = surfaces.startReceiver(() => {});
      assert.equal(counter(next), counter(probe) + 2);
      surfaces.stopReceiver();
    } finally {
      holder.stdin.end();
    }
  });
});

describe('frames', () => {
  test('the thrown texts', async () => {
    const { name, frames } = receive();
    await send(name, 'good:16x8');
    await until(() => frames.length === 1, 'the frame');
    const { id } = frames[0];
    const cases = [
      [() => surfaces.startReceiver(), 'TypeError', 'startReceiver(onFrame)'],
      [() => surfaces.startReceiver('f'), 'TypeError', 'startReceiver(onFrame)'],
      [() => surfaces.readPixel(id, 0), 'TypeError', 'readPixel(id, x, y)'],
      [() => surfaces.readPixel(String(id), 0, 0), 'TypeError', 'readPixel(id, x, y)'],
      [() => surfaces.readPixel(id + 1000, 0, 0), 'Error', 'No such frame (released?)'],
      [() => surfaces.readPixel(id, 16, 0), 'RangeError', 'Outside the surface'],
      [() => surfaces.readPixel(id, -1, 0), 'RangeError', 'Outside the surface'],
      [() => surfaces.readPixel(id, 0, 8), 'RangeError', 'Outside the surface'],
    ];
    for (const [call, type, message] of cases) {
      assert.deepEqual(thrown(call), { type, message, code: undefined }, call.toString());
    }
    releaseAll(frames);
    surfaces.stopReceiver();
  });

  test('a frame: its keys, its handle, its pixels through padded rows, its release', async () => {
    const { name, frames } = receive();
    const before = surfaces.held();
    await send(name, 'good:650x4');
    await until(() => frames.length === 1, 'the frame');
    const frame = frames[0];
    assert.deepEqual(Object.keys(frame), ['id', 'surfaceId', 'sequence', 'width', 'height', 'handle']);
    assert.equal(frame.surfaceId, 'crafted');
    assert.equal(frame.sequence, 1);
    assert.equal(frame.width, 650);
    assert.equal(frame.height, 4);
    assert.ok(Buffer.isBuffer(frame.handle));
    assert.equal(frame.handle.length, 8);
    assert.notEqual(frame.handle.readBigUInt64LE(), 0n);
    assert.equal(surfaces.held(), before + 1);
    const pixel = surfaces.readPixel(frame.id, 649, 3);
    assert.deepEqual(Object.keys(pixel), ['b', 'g', 'r', 'a']);
    assert.deepEqual(pixel, { b: 649 % 256, g: 3, r: 2, a: 255 });
    assert.deepEqual(surfaces.readPixel(frame.id, 0, 0), { b: 0, g: 0, r: 0, a: 255 });

    for (const args of [[frame.id + 1000], [String(frame.id)], []]) {
      assert.equal(surfaces.release(...args), undefined);
      assert.equal(surfaces.held(), before + 1);
    }
    surfaces.release(frame.id);
    assert.equal(surfaces.held(), before);
    assert.equal(thrown(() => surfaces.readPixel(frame.id, 0, 0)).message, 'No such frame (released?)');
    surfaces.stopReceiver();
  });

  test('bad messages never reach JavaScript and give their surfaces back; the good one after them comes', async () => {
    const bad = ['other-id', 'no-complex', 'version-2', 'short', 'no-descriptor', 'two-descriptors', 'pipe', 'unsealed', 'short-memfd', 'wrong-size'];
    const report = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'surfaces-')), 'counts.json');
    const { name, frames } = receive();
    const before = surfaces.held();
    // One connection, in order: the good frame comes after all of them.
    await send(name, ...bad, 'good:32x32', '--report', report);
    await until(() => frames.length === 1, 'the good frame');
    assert.equal(frames[0].sequence, bad.length + 1);
    assert.equal(frames[0].width, 32);
    assert.equal(surfaces.held(), before + 1);
    // Every surface laid out as the engine's that came with a bad message
    // (both of two-descriptors', none of unsealed's or short-memfd's).
    const { counts, refused } = JSON.parse(fs.readFileSync(report, 'utf8'));
    assert.deepEqual(counts, [1]);
    assert.deepEqual(refused, [0, 0, 0, 0, 0, 0, 0]);
    releaseAll(frames);
    surfaces.stopReceiver();
  });

  test('while JavaScript stalls, at most 16 frames wait and the others go back at once', async () => {
    const report = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'surfaces-')), 'counts.json');
    const { name, frames } = receive(() => {
      if (frames.length > 1) return;
      // The first callback holds the JavaScript thread until every frame
      // was received and the counts settled.
      const pause = new Int32Array(new SharedArrayBuffer(4));
      const deadline = Date.now() + 30000;
      while (!fs.existsSync(report) && Date.now() < deadline) Atomics.wait(pause, 0, 0, 10);
    });
    const before = surfaces.held();
    await send(name, 'good:16x16x20', '--report', report);
    const { counts } = JSON.parse(fs.readFileSync(report, 'utf8'));
    const givenBack = counts.filter((count) => count === 0).length;
    await until(() => frames.length === 20 - givenBack, 'the frames that waited');
    assert.ok(frames.length <= 17, `${frames.length} frames came`);
    assert.deepEqual(counts.filter((count) => count !== 0 && count !== 1), []);
    // Exactly the delivered frames kept their counts.
    const delivered = new Set(frames.map((frame) => frame.sequence));
    assert.deepEqual(counts.map((count, i) => count === 1), counts.map((_, i) => delivered.has(i + 1)));
    assert.equal(surfaces.held(), before + frames.length);
    releaseAll(frames);
    assert.equal(surfaces.held(), before);
    surfaces.stopReceiver();
  });
});

describe("the engine's ring", () => {
  test('after 100 messages refused, its four surfaces take frames at once and frames still flow', async () => {
    let keep = true;
    const { name, frames } = receive((frame) => {
      if (!keep) surfaces.release(frame.id);
    });
    const before = surfaces.held();
    const sender = spawn(ringSenderPath, [name, '100'], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    sender.stdout.on('data', (chunk) => (out += chunk));
    sender.stderr.on('data', (chunk) => (err += chunk));
    const exited = new Promise((resolve) => sender.on('exit', resolve));
    try {
      await until(() => out.includes('held 4\n') || sender.exitCode !== null, 'four frames held', 30000);
      assert.equal(out, 'refused 100\nheld 4\n', err);
      await until(() => frames.length === 4, 'the four frames');
      assert.deepEqual(frames.map((frame) => frame.sequence), [101, 102, 103, 104]);
      assert.equal(new Set(frames.map((frame) => frame.handle.readBigUInt64LE())).size, 4);
      assert.equal(surfaces.held(), before + 4);
      keep = false;
      releaseAll(frames.slice(0, 4));
      sender.stdin.end('go\n');
      assert.equal(await exited, 0, err);
      assert.equal(out, 'refused 100\nheld 4\nflowed 8\n');
      await until(() => frames.length === 12, 'the frames after them');
      assert.equal(surfaces.held(), before);
    } finally {
      sender.kill();
      surfaces.stopReceiver();
    }
  });
});
