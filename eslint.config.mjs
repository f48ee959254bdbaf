// Lint of the page's modules under web/: names each module uses must be
// imported or be the browser's or the vendor scripts' globals, and nothing
// may be left unused. Long or tangled functions are reported, not failed.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The tools live in the build folder's npm install, not in the checkout.
const here = path.dirname(fileURLToPath(import.meta.url));
const modules = process.env.QV_NODE_MODULES || path.join(here, 'build', 'npm', 'node_modules');
const require = createRequire(path.join(modules, 'noop.js'));
const js = require('@eslint/js');
const globals = require('globals');

export default [
  js.configs.recommended,
  {
    files: ['web/**/*.js'],
    languageOptions: {
      ecmaVersion: 2025, // import attributes (the range file's JSON import)
      sourceType: 'module',
      globals: {
        ...globals.browser,
        L: 'readonly',       // Leaflet with Leaflet.draw, classic scripts before app.js
        THREE: 'readonly',   // three.js, loaded on first use of the 3D view
        QV: 'readonly',      // set by local_prelude.js
      },
    },
    rules: {
      // typeof: a guard on a name that is not in scope is an error, not a silent false.
      'no-undef': ['error', { typeof: true }],
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
      complexity: ['warn', 25],
      'max-lines-per-function': ['warn', { max: 80, skipBlankLines: true, skipComments: true }],
      'max-lines': ['warn', { max: 1200, skipBlankLines: true, skipComments: true }],
    },
  },
];
