'use strict';
// The NDI addon as the app loads it: the built module, through require.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const exportedSymbols = require('../../media-engine/tests/support/addonSymbols');
const { Worker } = require('node:worker_threads');

const addonDir = process.env.TOLVAN_ADDON_DIR ?? path.resolve(__dirname, '../../build/addons');
const addonPath = path.join(addonDir, 'tolvan-ndi-addon.node');
const ndi = require(addonPath);

const exportNames = [
  'startNdiSend',
  'stopNdiSend',
  'takeNdiAudio',
  'sendNdiAudio',
  'sendNdiFrame',
  'listNdiSources',
  'connectNdiSource',
  'getLatestNdiFrame',
  'ndiSourceThumbnail',
  'disconnectNdiSource',
];

const unavailableMessage = "NDI isn't available on this platform yet.";

function describeArgs(args) {
  return args
    .map((a) => (Buffer.isBuffer(a) ? `Buffer(${a.length})` : typeof a === 'string' ? JSON.stringify(a) : String(a)))
    .join(', ');
}

function thrown(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  assert.fail('expected a throw');
}

describe('module', () => {
  test('exports exactly the ten functions, each named after its export', () => {
    assert.deepEqual(Object.keys(ndi).sort(), [...exportNames].sort());
    for (const name of exportNames) {
      assert.equal(typeof ndi[name], 'function', name);
      assert.equal(ndi[name].name, name);
    }
  });

  test('stopNdiSend and disconnectNdiSource share one native callback but are two functions', () => {
    assert.notEqual(ndi.stopNdiSend, ndi.disconnectNdiSource);
  });

  test('the file exports only the module initialiser', () => {
    assert.deepEqual(exportedSymbols(addonPath), ['napi_register_module_v1']);
  });

  test('loads in a worker thread with the same exports', async () => {
    const worker = new Worker(
      `const { parentPort } = require('node:worker_threads');
       const ndi = require(${JSON.stringify(addonPath)});
       let code;
       try { ndi.startNdiSend('worker'); } catch (error) { code = error.code; }
       parentPort.postMessage({ keys: Object.keys(ndi), code, audio: ndi.takeNdiAudio() });`,
      { eval: true },
    );
    const reply = await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    await worker.terminate();
    assert.deepEqual(reply.keys.sort(), [...exportNames].sort());
    assert.equal(reply.code, 'GenericFailure');
    assert.deepEqual(reply.audio, []);
  });
});

describe('sending and connecting throw the NDI-unavailable error once the arguments convert', () => {
  const frame = Buffer.alloc(16 * 9 * 4);
  const samples = Buffer.alloc(1024 * 2 * 4);
  const cases = [
    ['startNdiSend', ['Program']],
    ['startNdiSend', ['']],
    ['startNdiSend', ['Program', 42, {}]],
    ['sendNdiAudio', [samples, 48000, 2, 0]],
    ['sendNdiAudio', [samples, 48000, 2, 1234.5, 'extra']],
    ['sendNdiAudio', [Buffer.alloc(0), 0, 0, -1]],
    ['sendNdiFrame', [frame, 16, 0]],
    ['sendNdiFrame', [frame, 16, 33.3, 'extra']],
    ['listNdiSources', [1000]],
    ['listNdiSources', [0, 'extra']],
    ['connectNdiSource', ['CAMERA (Studio)']],
    ['connectNdiSource', ['CAMERA (Studio)', null]],
    ['connectNdiSource', ['CAMERA (Studio)', undefined]],
    ['connectNdiSource', ['CAMERA (Studio)', '10.0.0.5:5961']],
    ['connectNdiSource', ['CAMERA (Studio)', '10.0.0.5:5961', 7]],
  ];
  for (const [name, args] of cases) {
    test(`${name}(${describeArgs(args)})`, () => {
      const error = thrown(() => ndi[name](...args));
      assert.ok(error instanceof Error);
      assert.equal(error.message, unavailableMessage);
      assert.equal(error.code, 'GenericFailure');
    });
  }
});

describe('refused arguments throw the conversion error of the first one that does not convert', () => {
  const buf = Buffer.alloc(8);
  const cases = [
    ['startNdiSend', [], 'StringExpected'],
    ['startNdiSend', [undefined], 'StringExpected'],
    ['startNdiSend', [null], 'StringExpected'],
    ['startNdiSend', [1], 'StringExpected'],
    ['startNdiSend', [{ toString: () => 'Program' }], 'StringExpected'],
    ['sendNdiAudio', [], 'InvalidArg'],
    ['sendNdiAudio', ['samples', 48000, 2, 0], 'InvalidArg'],
    ['sendNdiAudio', [{}, 48000, 2, 0], 'InvalidArg'],
    ['sendNdiAudio', [[1, 2, 3], 48000, 2, 0], 'InvalidArg'],
    ['sendNdiAudio', [new ArrayBuffer(8), 48000, 2, 0], 'InvalidArg'],
    ['sendNdiAudio', ['samples', 'rate'], 'InvalidArg'],
    ['sendNdiAudio', [buf], 'NumberExpected'],
    ['sendNdiAudio', [buf, '48000', 2, 0], 'NumberExpected'],
    ['sendNdiAudio', [buf, 48000, null, 0], 'NumberExpected'],
    ['sendNdiAudio', [buf, 48000, 2], 'NumberExpected'],
    ['sendNdiAudio', [buf, 48000, 2, 10n], 'NumberExpected'],
    ['sendNdiFrame', [], 'InvalidArg'],
    ['sendNdiFrame', [7, 'width'], 'InvalidArg'],
    ['sendNdiFrame', [buf, 'width'], 'NumberExpected'],
    ['sendNdiFrame', [buf, 16], 'NumberExpected'],
    ['sendNdiFrame', [buf, 16, '0'], 'NumberExpected'],
    ['listNdiSources', [], 'NumberExpected'],
    ['listNdiSources', ['1000'], 'NumberExpected'],
    ['listNdiSources', [true], 'NumberExpected'],
    ['connectNdiSource', [], 'StringExpected'],
    ['connectNdiSource', [5, 'url'], 'StringExpected'],
    ['connectNdiSource', ['CAMERA', 1], 'StringExpected'],
    ['connectNdiSource', ['CAMERA', {}], 'StringExpected'],
    ['ndiSourceThumbnail', [], 'StringExpected'],
    ['ndiSourceThumbnail', ['CAMERA'], 'NumberExpected'],
    ['ndiSourceThumbnail', ['CAMERA', null], 'NumberExpected'],
    ['ndiSourceThumbnail', ['CAMERA', 1, 320], 'StringExpected'],
    ['ndiSourceThumbnail', ['CAMERA', undefined, '320'], 'NumberExpected'],
    ['ndiSourceThumbnail', [null, 1, 'x'], 'StringExpected'],
  ];
  for (const [name, args, code] of cases) {
    test(`${name}(${describeArgs(args)}) → ${code}`, () => {
      const error = thrown(() => ndi[name](...args));
      assert.ok(error instanceof Error);
      assert.equal(error.code, code);
      assert.notEqual(error.message, unavailableMessage);
      assert.notEqual(error.message, '');
    });
  }
});

describe('neutral answers, whatever the extra arguments', () => {
  const cases = [
    ['stopNdiSend', [], undefined],
    ['stopNdiSend', ['Program', 1, {}], undefined],
    ['disconnectNdiSource', [], undefined],
    ['disconnectNdiSource', [null, 'x'], undefined],
    ['getLatestNdiFrame', [], null],
    ['getLatestNdiFrame', [1, 'x', {}], null],
    ['takeNdiAudio', [], []],
    ['takeNdiAudio', [Buffer.alloc(4), 'x'], []],
    ['ndiSourceThumbnail', ['CAMERA', undefined, 320], null],
    ['ndiSourceThumbnail', ['CAMERA', null, 0], null],
    ['ndiSourceThumbnail', ['CAMERA', '10.0.0.5:5961', 320], null],
    ['ndiSourceThumbnail', ['CAMERA', '10.0.0.5:5961', 320, 'extra'], null],
  ];
  for (const [name, args, expected] of cases) {
    test(`${name}(${describeArgs(args)}) → ${JSON.stringify(expected) ?? 'undefined'}`, () => {
      assert.deepStrictEqual(ndi[name](...args), expected);
    });
  }

  test('takeNdiAudio gives a new empty array on every call', () => {
    const first = ndi.takeNdiAudio();
    assert.ok(Array.isArray(first));
    first.push('changed');
    const second = ndi.takeNdiAudio();
    assert.notEqual(first, second);
    assert.deepStrictEqual(second, []);
    assert.equal(second.length, 0);
  });

  test('a refused call leaves the neutral answers unchanged', () => {
    thrown(() => ndi.connectNdiSource('CAMERA'));
    thrown(() => ndi.startNdiSend('Program'));
    assert.equal(ndi.getLatestNdiFrame(), null);
    assert.deepStrictEqual(ndi.takeNdiAudio(), []);
  });
});
