// Preloaded into the language server (NODE_OPTIONS=--require) to note every path its file system
// calls name, before each call, with what the call finds there, one line each in the file named by
// QUILLMERE_READ_LOG:
//
//   H <tab> loaded <tab> pid                   once, when the module is loaded
//   F <tab> identity <tab> absolute path       a file, folder or nothing (see identity())
//   D <tab> listing <tab> absolute path        the names of a folder's listing (see listing())
//   E <tab> identity <tab> absolute path       what the interpreter's answers depend on (a file,
//                                              folder or nothing, or for a folder of versions
//                                              to choose from, its names: see names())
//   S <tab> JSON array of paths <tab> program  the search paths an interpreter gave the server
//
// The analyzer service (ReadRecord) reads the log and looks at the same paths again before each
// answer, in the same form. A record cut short would hide what it leaves out: when the log cannot
// be opened, or a line cannot be written whole (a full disk), the module says why on standard
// error and ends the process with status 75, so that nothing is answered from what it read. The module keeps references to the file system functions before
// wrapping them, so that its own looks are not noted, and notes a path only when what it finds
// there differs from what it noted last for it. Paths in the log's folder and in the language
// server's own package (its bundled stubs) are left out.
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const url = require('url');
const log = process.env.QUILLMERE_READ_LOG;
if (log) {
  const stat = fs.statSync, readdir = fs.readdirSync, realpath = fs.realpathSync;
  const read = fs.readFileSync;
  const unwritable = (error) => {
    process.stderr.write('quillmere read hook: cannot write ' + log + ': ' +
                         (error ? error.message : 'the disk took only part of a line') + '\n');
    process.exit(75);
  };
  let out;
  try { out = fs.openSync(log, 'a'); } catch (e) { unwritable(e); }
  const append = (line) => {
    let written = 0;
    try { written = fs.writeSync(out, line); } catch (e) { unwritable(e); }
    if (written !== Buffer.byteLength(line)) unwritable();
  };
  append('H\tloaded\t' + process.pid + '\n');
  const skipped = [path.dirname(log) + path.sep];
  if (process.argv[1]) {
    skipped.push(path.dirname(path.resolve(process.argv[1])) + path.sep);
    try { skipped.push(path.dirname(realpath(process.argv[1])) + path.sep); } catch (e) {}
  }
  // The names in a folder that an import can find, or that change how one is found: a name
  // without a dot or a module's file, whose stem (up to the first dot, less a stub package's
  // "-stubs") an import can spell (no leading digit, none of the ASCII characters no identifier
  // has; any other character may be one), any .pth file and py.typed. Others (a folder
  // "my-project" or "New folder" beside the project) come and go unseen.
  const moduleName = (n) => {
    if (n === 'py.typed' || n.endsWith('.pth')) return true;
    if (!/^[^.]+$|\.(py|pyi|so|pyd|dylib)$/.test(n)) return false;
    const stem = n.split('.')[0].replace(/-stubs$/, '');
    return stem !== '' && !/^[0-9]|[\x00-\x2f\x3a-\x40\x5b-\x5e\x60\x7b-\x7f]/.test(stem);
  };
  const editorFile = 'temp_analysis.py';
  // Some file systems keep whole seconds (FAT two): a file whose times are this close to the look
  // may change again, to the same size, without its times showing it. Its content is noted too.
  const racyNs = 2000000000n;
  // Of a regular file only, opened so that nothing waits (a FIFO put in its place would hold the
  // open, and the language server with it) and checked on the descriptor.
  const {openSync, closeSync, fstatSync} = fs;
  const noWait = (fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK || 0));
  const digest = (p) => {
    let fd = -1;
    try {
      fd = openSync(p, noWait);
      if (!fstatSync(fd).isFile()) return '';
      return ' sha1:' + crypto.createHash('sha1').update(read(fd)).digest('hex');
    } catch (e) { return ''; } finally { if (fd >= 0) closeSync(fd); }
  };
  // A file's inode, size, modification and status change times to the nanosecond, so that even a
  // rewrite that keeps size and modification time shows; "dir"; "other" for a FIFO, a device or a
  // socket (nothing is read of it); or "absent".
  const identity = (p) => {
    try {
      const now = BigInt(Date.now()) * 1000000n;
      const s = stat(p, {bigint: true});
      if (s.isDirectory()) return 'dir';
      if (!s.isFile()) return 'other';
      const found = ['file', s.ino, s.size, s.mtimeNs, s.ctimeNs].join(' ');
      const racy = now - s.mtimeNs < racyNs || now - s.ctimeNs < racyNs;
      return racy ? found + digest(p) : found;
    } catch (e) { return 'absent'; }
  };
  // The SHA-1 of the sorted names that can name a module, but for the editor's own file (its text
  // comes with every question), one a line; "absent" for no folder.
  const listing = (p) => {
    try {
      const names = readdir(p).filter((n) => !n.startsWith('.') && n !== editorFile &&
                                       moduleName(n)).sort();
      return crypto.createHash('sha1').update(names.join('\n'), 'utf8').digest('hex');
    } catch (e) { return 'absent'; }
  };
  // "names" and the SHA-1 of every name in a folder, sorted, one a line; "absent" for no folder.
  // A version manager chooses among the names of its versions folder: a prefix ("3.11") picks
  // the newest version installed that it names.
  const names = (p) => {
    try {
      const all = readdir(p).sort();
      return 'names ' + crypto.createHash('sha1').update(all.join('\n'), 'utf8').digest('hex');
    } catch (e) { return 'absent'; }
  };
  const last = new Map();
  // Reading a file for its digest calls wrapped functions again: those looks are the module's own.
  let looking = false;
  const note = (kind, p, look = kind === 'D' ? listing : identity) => {
    if (looking) return;
    looking = true;
    try {
      if (p instanceof URL) p = url.fileURLToPath(p);
      else if (Buffer.isBuffer(p)) p = p.toString();
      if (typeof p !== 'string' || p.length === 0) return;
      const full = path.resolve(p);
      if (skipped.some((folder) => full.startsWith(folder))) return;
      const found = look(full);
      const key = kind + full;
      if (last.get(key) === found) return;
      last.set(key, found);
      append(kind + '\t' + found + '\t' + full + '\n');
    } catch (e) {
    } finally {
      looking = false;
    }
  };
  const wrap = (owner, name, kind) => {
    const original = owner[name];
    if (typeof original !== 'function') return;
    const wrapped = function (p, ...rest) { note(kind, p); return original.call(this, p, ...rest); };
    for (const key of Object.keys(original)) wrapped[key] = original[key];
    owner[name] = wrapped;
  };
  for (const name of ['statSync', 'lstatSync', 'existsSync', 'accessSync', 'readFileSync',
                      'openSync', 'readlinkSync', 'stat', 'lstat', 'exists', 'access',
                      'readFile', 'open', 'readlink'])
    wrap(fs, name, 'F');
  for (const name of ['readdirSync', 'opendirSync', 'readdir', 'opendir']) wrap(fs, name, 'D');
  const nativeRealpath = fs.realpathSync.native;
  wrap(fs, 'realpathSync', 'F');
  if (nativeRealpath) {
    fs.realpathSync.native = function (p, ...rest) { note('F', p); return nativeRealpath.call(this, p, ...rest); };
  }
  wrap(fs, 'realpath', 'F');
  for (const name of ['stat', 'lstat', 'access', 'readFile', 'open', 'realpath', 'readlink'])
    wrap(fs.promises, name, 'F');
  for (const name of ['readdir', 'opendir']) wrap(fs.promises, name, 'D');

  // The interpreter the language server asks for its search paths and version, and everything its
  // answers depend on, noted as "E" so that a change in any of it needs a new language server
  // (which asks again). The language server moves into its own folder once it runs, and asks the
  // interpreter for its version without naming a folder, where the command line asks in the
  // working directory, the folder by which a version manager's shim chooses the interpreter: a
  // question that names no folder is asked in the folder the language server started in, the
  // working directory, as the command line asks it.
  // - the files by which a version manager's shim chooses the interpreter (see versionFiles()),
  //   and the folders of the versions they name (see versionFolders()), noted before the
  //   interpreter is asked, whether it answers or not;
  // - with the search paths (the answer is a JSON object with them as `path`, and its `prefix`),
  //   the interpreter's own account, asked in the same way with the working directory out of its
  //   search path: its real executable and the pyvenv.cfg beside it or above, every module it
  //   ran at start-up (site, sitecustomize, usercustomize, what .pth files import), and the
  //   folders it would search once they are there (the site-packages folders, the user's among
  //   them, which it adds only when they exist);
  // - every search path, existing or not, and the folders named in .pth files (each .pth file
  //   noted too), with their listings, so that a .pth file or a package that appears there
  //   counts whether the language server looked there yet or not.
  // The search paths are noted as "S". When the account cannot be had, no "S" is noted.
  const childProcess = require('child_process');
  const os = require('os');
  const execFileSync = childProcess.execFileSync;
  const account = [
    'import os, sys',
    'cwd = os.path.normcase(os.path.normpath(os.getcwd()))',
    "sys.path[:] = [p for p in sys.path if p != '' and os.path.normcase(os.path.normpath(p)) != cwd]",
    "ran = [m.__file__ for m in list(sys.modules.values()) if isinstance(getattr(m, '__file__', None), str)]",
    'import json, site',
    "sites = list(site.getsitepackages()) if hasattr(site, 'getsitepackages') else []",
    'sites.append(site.getusersitepackages())',
    "json.dump({'executable': sys.executable, 'sites': sites, 'ran': ran}, sys.stdout)",
  ].join('\n');
  const strings = (list) => (Array.isArray(list) ? list : [])
                                .filter((p) => typeof p === 'string' && p.trim() !== '')
                                .map((p) => path.resolve(p.trim()));
  // Pyright's probes run a script that prints JSON.
  const probeOf = (args) => {
    const at = Array.isArray(args) ? args.indexOf('-c') : -1;
    return at >= 0 && String(args[at + 1]).includes('json.dump') ? at : -1;
  };
  // The home folder, and pyenv's folders (pyenv-win's too, where PYENV names it), as the version
  // managers find them in `env`.
  const homeOf = (env) => env.HOME || env.USERPROFILE || os.homedir();
  const pyenvRootsOf = (env) => [env.PYENV_ROOT || path.join(homeOf(env), '.pyenv'),
                                 ...(env.PYENV ? [env.PYENV] : [])];
  // The version managers' files that choose an interpreter: pyenv's .python-version, asdf's and
  // mise's .tool-versions and mise's own, in the folder the interpreter runs in and every folder
  // above, and each one's global choice.
  const versionFiles = (cwd, env) => {
    const found = [];
    for (let folder = path.resolve(cwd); ; folder = path.dirname(folder)) {
      for (const name of ['.python-version', '.tool-versions', 'mise.toml', '.mise.toml'])
        found.push(path.join(folder, name));
      if (path.dirname(folder) === folder) break;
    }
    const home = homeOf(env);
    found.push(...pyenvRootsOf(env).map((root) => path.join(root, 'version')),
               path.join(home, '.tool-versions'),
               path.join(env.XDG_CONFIG_HOME || path.join(home, '.config'), 'mise', 'config.toml'));
    return found;
  };
  // The folders in which the version managers keep the versions that those files and their
  // variables name, whether they are there or not: a version named before it is installed
  // (`pyenv install` after `echo 3.12.1 > .python-version`) appears there, and nothing else
  // changes. pyenv's files and PYENV_VERSION name its versions; a .tool-versions line "python
  // 3.12.1 ..." names asdf's and mise's. (mise.toml's tools table is not read.) A name that is
  // no installed version is taken by pyenv (and mise) as a prefix, for the newest version
  // installed that starts with it ("3.11" for 3.11.9): where a version is named, the folder of
  // versions it is chosen from is noted by its names (see versionChoices()).
  const versionFolders = (files, env) => {
    const home = homeOf(env);
    const pyenvs = pyenvRootsOf(env).map((root) => path.join(root, 'versions'));
    const others = [
      path.join(env.ASDF_DATA_DIR || path.join(home, '.asdf'), 'installs', 'python'),
      path.join(env.MISE_DATA_DIR ||
                    path.join(env.XDG_DATA_HOME || path.join(home, '.local', 'share'), 'mise'),
                'installs', 'python'),
    ];
    const names = (text) => text.split(/[\s:]+/)
                                .filter((w) => /^[\w.+-]+$/.test(w) && !/^\.+$/.test(w));
    const pyenvNames = names(env.PYENV_VERSION || '');
    const otherNames = [...names(env.ASDF_PYTHON_VERSION || ''),
                        ...names(env.MISE_PYTHON_VERSION || '')];
    for (const file of files) {
      const base = path.basename(file);
      if (base !== '.python-version' && base !== 'version' && base !== '.tool-versions') continue;
      let lines = [];
      try { lines = read(file, 'utf8').slice(0, 65536).split(/\r?\n/); } catch (e) { continue; }
      for (const line of lines.map((l) => l.replace(/#.*/, '').trim())) {
        const words = names(line);
        if (base !== '.tool-versions') pyenvNames.push(...words);
        else if (words[0] === 'python') otherNames.push(...words.slice(1));
      }
    }
    const found = [];
    const choices = [];
    for (const name of new Set(pyenvNames))
      for (const folder of pyenvs) found.push(path.join(folder, name));
    for (const name of new Set(otherNames))
      for (const folder of others) found.push(path.join(folder, name));
    if (pyenvNames.length > 0) choices.push(...pyenvs);
    if (otherNames.length > 0) choices.push(...others);
    return {found, choices};
  };
  const noteEnvironment = (self, file, args, options, at, answer) => {
    const asked = execFileSync.call(self, file, [...args.slice(0, at), '-c', account],
                                    {...options, encoding: 'utf8'});
    const own = JSON.parse(asked);
    if (!own || typeof own.executable !== 'string' || !Array.isArray(own.sites) ||
        !Array.isArray(own.ran))
      return;
    const executable = path.resolve(own.executable);
    for (const dependency of [executable, ...strings(own.ran),
                              path.join(path.dirname(executable), 'pyvenv.cfg'),
                              path.join(path.dirname(path.dirname(executable)), 'pyvenv.cfg')])
      note('E', dependency);
    const paths = [...new Set([...strings(answer.path), ...strings(own.sites)])];
    for (const folder of [...paths]) {
      let names = [];
      try { names = readdir(folder); } catch (e) { continue; }
      for (const name of names.filter((n) => n.endsWith('.pth')).sort()) {
        const pth = path.join(folder, name);
        note('E', pth);
        let lines = [];
        try { lines = read(pth, 'utf8').split(/\r?\n/); } catch (e) { continue; }
        for (const line of lines.map((l) => l.trim())) {
          if (line === '' || line.startsWith('#') || /^import[ \t]/.test(line)) continue;
          const named = path.resolve(folder, line);
          if (!paths.includes(named)) paths.push(named);
        }
      }
    }
    for (const folder of paths) {
      note('E', folder);
      note('D', folder);
    }
    append('S\t' + JSON.stringify(paths) + '\t' + String(file) + '\n');
  };
  // The folder the command line would run in (QUILLMERE_WORKING_DIRECTORY, else where the program
  // started): probes that name no folder are made there, as the command line makes them in its
  // working directory, not where the language server has moved to since.
  const startedIn = process.env.QUILLMERE_WORKING_DIRECTORY || process.cwd();
  delete process.env.QUILLMERE_WORKING_DIRECTORY;
  childProcess.execFileSync = function (file, args, options, ...rest) {
    const at = probeOf(args);
    if (at >= 0 && !(options && options.cwd)) options = {...options, cwd: startedIn};
    if (at >= 0 && !(options && options.shell)) {
      const env = (options && options.env) || process.env;
      const choosers = versionFiles(options.cwd, env);
      const versions = versionFolders(choosers, env);
      for (const chooser of [...choosers, ...versions.found]) note('E', chooser);
      for (const folder of versions.choices) note('E', folder, names);
    }
    const result = execFileSync.call(this, file, args, options, ...rest);
    if (at >= 0 && !(options && options.shell)) {
      try {
        const answer = JSON.parse(Buffer.isBuffer(result) ? result.toString() : result);
        if (answer && Array.isArray(answer.path) && 'prefix' in answer)
          noteEnvironment(this, file, args, options, at, answer);
      } catch (e) {}
    }
    return result;
  };
}
