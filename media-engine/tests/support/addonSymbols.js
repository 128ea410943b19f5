'use strict';
// The dynamic symbols an addon's file defines, sorted: all that the app's
// process sees of it. For the addons' node tests.
const { execFileSync } = require('node:child_process');

module.exports = function exportedSymbols(modulePath) {
  return execFileSync('nm', ['-D', '--defined-only', '--format=posix', modulePath], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean)
    .map((line) => line.split(' ')[0])
    .sort();
};
