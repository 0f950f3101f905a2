// A stand-in for the language server, for tests of the analyzer service that are about its
// protocol and its servers rather than about analysis. It speaks the protocol's framing on
// standard input and output, answers "initialize" and every "textDocument/diagnostic" at once with
// no items, and reads as a language server does: before each answer it lists the root and the
// folder above it (so that the service's read record and watches cover both). With
// "--answer-after-ms N" it takes N milliseconds over each diagnostic, as a real check takes its time.
// With "--module NAME" it reads the root's module NAME as a language server reads an import: once,
// keeping what it read until it is told of a change of that module (workspace/didChangeWatchedFiles),
// and answers each diagnostic with one error whose message is the module's text as it read it. On
// SIGUSR2 it looks at the module again (a stat, reading nothing), as a language server that is busy
// after its answer does, and then leaves a file "looked-again" in its temporary folder. With
// "--read-root" it reads every file of the root before each answer, as a check of a text that
// imports them all does.
//
// With "--errors N" it writes N lines of 100 characters on its standard error as it starts, the last
// one "the last line".
//
// With "--probe NAME" it looks whether the root's NAME is there before each answer, as an import
// is looked for.
//
// With "--misbehave WAY" it misbehaves as language servers have been seen to: "silent" answers
// nothing at all; "no-diagnostic" answers "initialize" and then no diagnostic; "headers-only"
// answers a diagnostic with a header and no body; "wrong-id" answers a diagnostic under another
// request's id; "malformed" answers {"kind": "full", "items": "not an array"}, or, with
// "--misbehave-when MARK", only for a document whose text holds MARK; "linger" takes neither
// "exit" nor the end of its input as a reason to end, and runs until it is killed.
'use strict';
const fs = require('fs');
const path = require('path');
const url = require('url');

const delayAt = process.argv.indexOf('--answer-after-ms');
const delayMs = delayAt > 0 ? Number(process.argv[delayAt + 1]) : 0;
const moduleAt = process.argv.indexOf('--module');
const moduleName = moduleAt > 0 ? process.argv[moduleAt + 1] : null;
const readsRoot = process.argv.includes('--read-root');
const option = (name) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : null;
};
const misbehave = option('--misbehave');
const probed = option('--probe');
if (option('--errors')) {
  const count = Number(option('--errors'));
  const line = 'x'.repeat(99) + '\n';
  for (let i = 1; i < count; ++i) process.stderr.write(line);
  process.stderr.write('the last line\n');
}
const misbehaveWhen = option('--misbehave-when');
const texts = new Map(); // document URI -> its text
let root = null;
let moduleText = null; // the module as it was read, until a change is told
let buffer = Buffer.alloc(0);

const modulePath = () => path.join(root, moduleName);
const moduleItems = () => {
  if (!moduleName || !root) return [];
  if (moduleText === null) moduleText = fs.readFileSync(modulePath(), 'utf8');
  const range = {start: {line: 0, character: 0}, end: {line: 0, character: 1}};
  return [{range, severity: 1, message: moduleText}];
};
process.on('SIGUSR2', () => {
  if (moduleName && root) fs.statSync(modulePath());
  fs.writeFileSync(path.join(process.env.TMPDIR || '.', 'looked-again'), '');
});

const send = (message) => {
  const body = Buffer.from(JSON.stringify(Object.assign({jsonrpc: '2.0'}, message)), 'utf8');
  process.stdout.write('Content-Length: ' + body.length + '\r\n\r\n');
  process.stdout.write(body);
};

// Answers a diagnostic as the way of misbehaving says; false when it answers it as it should.
const misanswer = (message) => {
  const text = texts.get(message.params.textDocument.uri) || '';
  if (misbehaveWhen !== null && !text.includes(misbehaveWhen)) return false;
  if (misbehave === 'no-diagnostic') return true;
  if (misbehave === 'headers-only') {
    process.stdout.write('Content-Length: 50\r\n\r\n');
    return true;
  }
  if (misbehave === 'wrong-id') {
    setTimeout(() => send({id: message.id + 1000, result: {kind: 'full', items: []}}), delayMs);
    return true;
  }
  if (misbehave === 'malformed') {
    setTimeout(() => send({id: message.id, result: {kind: 'full', items: 'not an array'}}), delayMs);
    return true;
  }
  return false;
};

const handle = (message) => {
  if (misbehave === 'silent') return;
  if (message.method === 'textDocument/didOpen') {
    texts.set(message.params.textDocument.uri, message.params.textDocument.text);
  } else if (message.method === 'textDocument/didChange') {
    texts.set(message.params.textDocument.uri, message.params.contentChanges[0].text);
  }
  if (message.method === 'textDocument/diagnostic' && misanswer(message)) return;
  if (message.method === 'initialize') {
    root = url.fileURLToPath(message.params.rootUri);
    send({id: message.id, result: {capabilities: {}}});
  } else if (message.method === 'textDocument/diagnostic') {
    if (root) {
      for (const name of fs.readdirSync(root)) {
        const file = path.join(root, name);
        if (readsRoot && fs.statSync(file).isFile()) fs.readFileSync(file);
      }
      fs.readdirSync(path.dirname(root));
      if (probed) fs.existsSync(path.join(root, probed));
    }
    const items = moduleItems();
    setTimeout(() => send({id: message.id, result: {kind: 'full', items}}), delayMs);
  } else if (message.method === 'workspace/didChangeWatchedFiles') {
    for (const change of message.params.changes) {
      if (moduleName && root && url.fileURLToPath(change.uri) === modulePath()) moduleText = null;
    }
  } else if (message.method === 'shutdown') {
    send({id: message.id, result: null});
  } else if (message.method === 'exit') {
    if (misbehave !== 'linger') process.exit(0);
  } else if (message.id !== undefined && message.method !== undefined) {
    send({id: message.id, result: null});
  }
};

process.stdin.on('data', (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  for (;;) {
    const end = buffer.indexOf('\r\n\r\n');
    if (end < 0) return;
    const length = Number(/Content-Length: *(\d+)/i.exec(buffer.subarray(0, end).toString())[1]);
    if (buffer.length < end + 4 + length) return;
    const body = buffer.subarray(end + 4, end + 4 + length).toString('utf8');
    buffer = buffer.subarray(end + 4 + length);
    handle(JSON.parse(body));
  }
});
// Lingering: the end of its input keeps it no less alive.
if (misbehave === 'linger') setInterval(() => {}, 1000);
