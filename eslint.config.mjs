// Lint of the joined page script (the build's web/app.js): one classic script
// whose files share their top-level names, so undefined, unused and
// redeclared names across files are found here.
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
    files: ['**/app.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: {
        ...globals.browser,
        L: 'readonly',       // Leaflet with Leaflet.draw
        THREE: 'readonly',   // three.js, loaded on first use of the 3D view
        QV: 'readonly',      // set by local_prelude.js
      },
    },
    rules: {
      'no-undef': 'error',
      // Top-level functions are called from other files or from the page's
      // listeners, so only local names must be used.
      'no-unused-vars': ['error', { vars: 'local', args: 'none', caughtErrors: 'none' }],
      'no-redeclare': ['error', { builtinGlobals: true }],
    },
  },
];
