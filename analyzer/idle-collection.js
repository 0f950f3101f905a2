// Preloaded into the language server (NODE_OPTIONS=--require), beside the read hook: once the
// server has been quiet for QUILLMERE_IDLE_COLLECT_MS (10 s by default) after work, one full
// collection that compacts the heap gives back what its last check left (its garbage, the old
// space's half-empty pages) while the user reads, rather than keeping it until the next check
// needs room. Quiet means the event loop has had next to nothing to do; one collection after each
// stretch of work, never during one.
'use strict';
const v8 = require('v8');
const {performance} = require('perf_hooks');
v8.setFlagsFromString('--expose-gc');
const collect = require('vm').runInNewContext('gc');
const quietMs = Number(process.env.QUILLMERE_IDLE_COLLECT_MS || 10000);
const tickMs = 250;
let last = performance.eventLoopUtilization();
let worked = 0; // ms of work since the last collection
let quiet = 0; // ms quiet since the last work
const timer = setInterval(() => {
  const now = performance.eventLoopUtilization();
  const active = performance.eventLoopUtilization(now, last).active;
  last = now;
  if (active > 2) {
    worked += active;
    quiet = 0;
    return;
  }
  quiet += tickMs;
  if (worked < 50 || quiet < quietMs) return;
  v8.setFlagsFromString('--compact-on-every-full-gc');
  collect();
  v8.setFlagsFromString('--no-compact-on-every-full-gc');
  worked = 0;
  last = performance.eventLoopUtilization(); // the collection is no work to collect after
}, tickMs);
timer.unref();
