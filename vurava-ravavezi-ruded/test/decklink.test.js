'use strict';
// The DeckLink addon as the app loads it: the built module, through require.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const exportedSymbols = require('../../media-engine/tests/support/addonSymbols');

const addonDir = process.env.TOLVAN_ADDON_DIR ?? path.resolve(__dirname, '../../build/addons');
const addonPath = path.join(addonDir, 'vurava-ravavezi-ruded.node');
const decklink = require(addonPath);

const idleStatus = { capturing: false, format: null, frameCount: 0, lastFrameAtMs: null };

describe('module', () => {
  test('exports exactly the four functions, in order, without function names', () => {
    assert.deepEqual(Object.keys(decklink), ['listDevices', 'startCapture', 'stopCapture', 'getCaptureStatus']);
    for (const fn of Object.values(decklink)) {
      assert.equal(typeof fn, 'function');
      assert.equal(fn.name, '');
    }
  });

  test('the file exports only the Node-API version and the module initialiser', () => {
    assert.deepEqual(exportedSymbols(addonPath), ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
  });
});

describe('every function ignores its arguments and answers with its neutral value', () => {
  const argumentSets = [
    [],
    [0],
    ['DeckLink Duo 2', { mode: '1080p50' }],
    [null, undefined, () => {}, Buffer.alloc(4), 1n, Symbol('x')],
  ];
  const answers = [
    ['listDevices', []],
    ['startCapture', false],
    ['stopCapture', undefined],
    ['getCaptureStatus', idleStatus],
  ];
  for (const [name, expected] of answers) {
    for (const args of argumentSets) {
      test(`${name} with ${args.length} argument(s)`, () => {
        assert.deepStrictEqual(decklink[name](...args), expected);
      });
    }
  }

  test('getCaptureStatus has its keys in order', () => {
    assert.deepEqual(Object.keys(decklink.getCaptureStatus()), ['capturing', 'format', 'frameCount', 'lastFrameAtMs']);
    assert.equal(typeof decklink.getCaptureStatus().frameCount, 'number');
  });

  test('startCapture leaves the status idle', () => {
    assert.equal(decklink.startCapture(0, '1080p50', () => {}), false);
    assert.equal(decklink.getCaptureStatus().capturing, false);
    decklink.stopCapture();
    assert.deepStrictEqual(decklink.getCaptureStatus(), idleStatus);
  });
});

describe('results are new on every call', () => {
  test('listDevices', () => {
    const first = decklink.listDevices();
    first.push({ name: 'changed' });
    const second = decklink.listDevices();
    assert.notEqual(first, second);
    assert.deepStrictEqual(second, []);
  });

  test('getCaptureStatus', () => {
    const first = decklink.getCaptureStatus();
    first.capturing = true;
    first.frameCount = 99;
    first.format = '1080p50';
    const second = decklink.getCaptureStatus();
    assert.notEqual(first, second);
    assert.deepStrictEqual(second, idleStatus);
  });
});
