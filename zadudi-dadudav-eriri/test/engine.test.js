'use strict';
// The surface addon and the real engine end to end: the engine composes a
// test signal of SMPTE bars on GL (headless, as it sets GL up itself) or on
// the CPU and sends Program as shared surfaces to the addon's receiver in
// this process.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const { addonPath, senderPath, until, registryEnv, Engine } = require('./support');

const surfaces = require(addonPath);

// "surface.frames" until something is composed; the first other answer.
async function framesOnceComposed(engine, params) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const answer = await engine.call('surface.frames', params);
    if (answer.success || answer.error.message !== 'Nothing is composed yet' || Date.now() > deadline) return answer;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const refusal = (answer) => answer.error && { code: answer.error.code, message: answer.error.message, recoverable: answer.error.recoverable };

// Reads the bars' colours at their places on the first frame of the bars
// among `frames` (taken out of the array); every other frame goes back at
// once. Program may open black. GStreamer's "smpte" is the 100% bars: white
// first, then yellow; magenta on top at the right, above the black block of
// the bottom strip.
async function checkBars(frames) {
  const near = (pixel, b, g, r) => Math.abs(pixel.b - b) <= 24 && Math.abs(pixel.g - g) <= 24 && Math.abs(pixel.r - r) <= 24 && pixel.a === 255;
  let bars;
  await until(() => {
    for (const frame of frames.splice(0)) {
      if (!bars && near(surfaces.readPixel(frame.id, 4, 4), 255, 255, 255)) bars = frame;
      else surfaces.release(frame.id);
    }
    return bars;
  }, 'a frame of the bars');
  const { id } = bars;
  const cases = [
    ['white top left', 4, 4, [255, 255, 255]],
    ['yellow second bar (blue near 0)', Math.round((640 * 1.5) / 7), 20, [0, 255, 255]],
    ['magenta bar on top', 420, 4, [255, 0, 255]],
    ['black block at the bottom', 420, 357, [0, 0, 0]],
    ['dark blue bottom left', 4, 357, [142, 59, 0]],
  ];
  for (const [what, x, y, [b, g, r]] of cases) {
    const pixel = surfaces.readPixel(id, x, y);
    assert.ok(near(pixel, b, g, r), `${what}: ${JSON.stringify(pixel)}`);
  }
  surfaces.release(id);
}

describe('Program composed on GL as shared surfaces', () => {
  const engine = new Engine({ ...registryEnv(), TOLVAN_ENGINE_COMPOSITION: 'gl' });
  const frames = [];
  let name;

  before(async () => {
    await engine.start();
    name = surfaces.startReceiver((frame) => frames.push(frame));
  });
  after(async () => {
    surfaces.stopReceiver();
    await engine.stop();
  });

  test('before Program is up there is nothing to share', async () => {
    const answer = await engine.call('surface.frames', { surfaceId: 's', transport: 'iosurface', machService: name });
    assert.deepEqual(refusal(answer), { code: 'UNSUPPORTED', message: 'Nothing is composed yet', recoverable: true });
  });

  test('frames of the bars arrive in order, upright and in their colours', async () => {
    await engine.testSignalOnProgram('bars', { pattern: 'smpte', width: 640, height: 360 });
    const answer = await framesOnceComposed(engine, { surfaceId: 's', transport: 'iosurface', machService: name });
    assert.equal(answer.success, true, JSON.stringify(answer));
    await until(() => frames.length >= 3, 'three frames');
    assert.deepEqual(frames.slice(0, 3).map((frame) => frame.id), [1, 2, 3]);
    for (const [i, frame] of frames.slice(0, 3).entries()) {
      assert.deepEqual(Object.keys(frame), ['id', 'surfaceId', 'sequence', 'width', 'height', 'handle']);
      assert.equal(frame.surfaceId, 's');
      assert.equal(frame.width, 640);
      assert.equal(frame.height, 360);
      assert.equal(frame.handle.length, 8);
      if (i > 0) assert.ok(frame.sequence > frames[i - 1].sequence);
    }
    await checkBars(frames);
  });

  test('four frames held stop the flow; releasing one brings the next', async () => {
    for (const frame of frames.splice(0)) surfaces.release(frame.id);
    await until(() => frames.length === 4 && surfaces.held() === 4, 'four held frames');
    // A span at 30 fps, not a wait for an event: nothing more comes.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.equal(frames.length, 4);
    assert.equal(surfaces.held(), 4);
    surfaces.release(frames[0].id);
    await until(() => frames.length === 5, 'the next frame');
  });

  test('after the receiver stops, held frames still read and the engine drops the surface', async () => {
    for (const frame of frames.slice(0, 3)) surfaces.release(frame.id);
    const kept = frames.slice(3, 5);
    surfaces.stopReceiver();
    for (const frame of kept) assert.equal(surfaces.readPixel(frame.id, 4, 4).a, 255);
    await until(() => engine.log('Frame surface s stopped: '), 'the surface to stop');
    assert.match(engine.log('Frame surface s stopped: ').message, /^Frame surface s stopped: The app's surface receiver is gone \(/);
    // The engine posted the removal before it wrote the warning; this request
    // is posted after it.
    const answer = await engine.call('surface.stopFrames', { surfaceId: 's' });
    assert.deepEqual(refusal(answer), { code: 'NOT_FOUND', message: 'No frame surface s', recoverable: false });
    assert.equal(engine.logs.filter((entry) => String(entry.message).startsWith('Frame surface s stopped: ')).length, 1);
    for (const frame of kept) surfaces.release(frame.id);
    assert.equal(surfaces.held(), 0);
  });

  test('a name nobody registered is not found', async () => {
    const answer = await engine.call('surface.frames', { surfaceId: 'x', transport: 'iosurface', machService: 'x' });
    assert.equal(answer.error.code, 'NOT_FOUND');
    assert.match(answer.error.message, /^The app's surface receiver x isn't there \(connect \d+\)$/);
  });
});

// Without GL at all: Program composed on the CPU, its frames converted
// straight into the surfaces.
describe('Program composed on the CPU as shared surfaces', () => {
  const engine = new Engine(registryEnv('opengl'));
  const frames = [];
  let keep = true;
  const seen = [];
  let name;

  before(async () => {
    await engine.start();
    name = surfaces.startReceiver((frame) => {
      seen.push(frame.surfaceId);
      if (keep) frames.push(frame);
      else surfaces.release(frame.id);
    });
  });
  after(async () => {
    surfaces.stopReceiver();
    await engine.stop();
  });

  test('frames of the bars arrive in their colours at their places, as on GL', async () => {
    await engine.testSignalOnProgram('bars', { pattern: 'smpte', width: 640, height: 360 });
    const answer = await framesOnceComposed(engine, { surfaceId: 'c', transport: 'iosurface', machService: name });
    assert.equal(answer.success, true, JSON.stringify(answer));
    await until(() => frames.length >= 1, 'a frame');
    assert.equal(frames[0].surfaceId, 'c');
    assert.equal(frames[0].width, 640);
    assert.equal(frames[0].height, 360);
    await checkBars(frames);
  });

  const asRoot = process.getuid() === 0;
  test("another user's process is hung up on unread, and the engine's frames still come", { skip: !asRoot && 'needs root to run the sender as another user' }, async () => {
    keep = false;
    for (const frame of frames.splice(0)) surfaces.release(frame.id);
    const out = await new Promise((resolve, reject) => {
      execFile(senderPath, [name, 'good:64x64x3', '--wait-hangup', '--as-user', 'nobody'], { timeout: 30000 }, (error, stdout, stderr) => {
        if (error) reject(new Error(`sender: ${stderr || error.message}`));
        else resolve(stdout);
      });
    });
    assert.equal(out, 'hung up\n');
    const count = seen.length;
    await until(() => seen.length >= count + 5, "the engine's next frames");
    assert.deepEqual(seen.filter((surfaceId) => surfaceId !== 'c'), []);
  });
});
