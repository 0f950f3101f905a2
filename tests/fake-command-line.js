// A stand-in for the Pyright command line, for tests of the service's background checks. Run in a
// working directory, it appends one line to "calls.log" there: its arguments, its processor
// priority (nice value) and, on Linux, its scheduling policy (5: SCHED_IDLE), then the times it
// started and ended. It waits as many milliseconds as "sleep.txt" there says, prints "report.json"
// from there (nothing when there is none) and exits with the status "status.txt" says (0). While it
// waits, "pid.txt" there holds its process id.
'use strict';
const fs = require('fs');
const os = require('os');

const read = (name, otherwise) => {
  try { return fs.readFileSync(name, 'utf8'); } catch (e) { return otherwise; }
};
let policy = '-';
try { policy = fs.readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ')[38]; } catch (e) {}
const started = Date.now();
const finish = () => {
  fs.appendFileSync('calls.log', [process.argv.slice(2).join(' '), os.getPriority(), policy,
                                  started, Date.now()].join('\t') + '\n');
  process.stdout.write(read('report.json', ''));
  process.exitCode = Number(read('status.txt', '0'));
};
fs.writeFileSync('pid.txt', String(process.pid));
setTimeout(() => { fs.unlinkSync('pid.txt'); finish(); }, Number(read('sleep.txt', '0')));
