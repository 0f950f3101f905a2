#!/usr/bin/env python3
"""The IDE's whole memory, as a user's machine holds it: the window, the analyzer service and its
language servers.

    bench/memory_window.py [--build DIR] [--cores A,B] [--busy N] [--runs N] [--settle S,S,...]
                           [--only idle|file]

Starts the IDE from a build (default: build) on a virtual X display (Xvfb), pinned to the given
cores (default 0,1), with a service of its own (a runtime folder of its own), twice per run:

- idle: in an empty folder, no file open; once the service (if the window started one) has its
  language server ready and has nothing to do;
- file: in a folder holding a 10,000-line file of the standard library (bench/make_corpus.sh),
  the file given on the command line; once its text has been checked, `x = 1` is typed at its end
  with xdotool and that pass answered.

Then the resident memory of every process of the IDE (the window and what it started, the service
and what it started) is read from /proc at each moment of --settle, in seconds after that
(default 2,15,45), and printed: the sum of their resident memory (RSS, what the issue's figures and
a system monitor show) and of their proportional share (PSS, where shared pages count once),
the language servers' part, and the goal. With --busy N, N processes of `yes` run on the same
cores meanwhile. Linux only; needs Xvfb, xdotool and taskset.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GOALS = {'idle': 140, 'file': 240}  # MiB, the whole IDE
HERE = os.path.dirname(os.path.abspath(__file__))


def rollup(pid):
    """Rss and Pss of a process, in KiB; None when it has gone."""
    values = {}
    try:
        with open('/proc/%d/smaps_rollup' % pid) as f:
            for line in f:
                m = re.match(r'^(Rss|Pss):\s+(\d+) kB', line)
                if m:
                    values[m.group(1)] = int(m.group(2))
    except OSError:
        return None
    return values


def children_by_parent():
    parents = {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % name) as f:
                stat = f.read()
        except OSError:
            continue
        parent = int(stat[stat.rindex(')') + 2:].split()[1])
        parents.setdefault(parent, []).append(int(name))
    return parents


def tree_of(pid, parents):
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(parents.get(current, []))
    return found


def command_of(pid):
    try:
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            return f.read().replace(b'\0', b' ').decode(errors='replace')
    except OSError:
        return ''


class Service:
    """The service the IDE started, asked through the helper's --status."""

    def __init__(self, build, runtime):
        self.launcher = os.path.join(build, 'libexec', 'quillmere', 'quillmere-analyzer')
        self.environment = dict(os.environ, QUILLMERE_ANALYZER_RUNTIME_DIR=runtime)

    def status(self):
        done = subprocess.run([self.launcher, '--status'], capture_output=True, text=True,
                              env=self.environment, timeout=60)
        try:
            return json.loads(done.stdout.strip() or '{}')
        except ValueError:
            return {}

    def wait_until_idle(self, answers, appear_s, longest_s=600):
        """Until a language server of the service runs with nothing to do and the service has
        answered `answers` questions; gives up at once when no service has come in `appear_s`."""
        since = time.monotonic()
        while time.monotonic() - since < longest_s:
            now = self.status()
            if not now and time.monotonic() - since > appear_s:
                return now
            if (now.get('language_servers_running', 0) >= 1 and not now.get('busy', True) and
                    now.get('answers', 0) >= answers):
                return now
            time.sleep(0.5)
        sys.exit('the service never had its language server ready')

    def stop(self):
        subprocess.run([self.launcher, '--stop'], capture_output=True, env=self.environment,
                       timeout=60)


def measure(ide_pid, service):
    """MiB of RSS and PSS of the whole IDE and of its language servers."""
    parents = children_by_parent()
    pids = set(tree_of(ide_pid, parents))
    service_pid = service.status().get('service_pid', 0)
    if service_pid:
        pids.update(tree_of(service_pid, parents))
    total = {'Rss': 0, 'Pss': 0}
    servers = {'Rss': 0, 'Pss': 0}
    for pid in pids:
        values = rollup(pid)
        if not values:
            continue
        is_server = 'langserver' in command_of(pid)
        for key in total:
            total[key] += values.get(key, 0)
            if is_server:
                servers[key] += values.get(key, 0)
    return {key: total[key] / 1024 for key in total}, {key: servers[key] / 1024 for key in servers}


def xdotool(*arguments):
    return subprocess.run(['xdotool', *arguments], capture_output=True, text=True,
                          timeout=120).stdout


def one_run(args, state, display):
    work = tempfile.mkdtemp(prefix='memory-window-')
    runtime = os.path.join(work, 'service')
    os.makedirs(runtime, mode=0o700)
    folder = os.path.join(work, 'project')
    os.makedirs(folder)
    arguments = []
    if state == 'file':
        subprocess.run(['sh', os.path.join(HERE, 'make_corpus.sh'),
                        os.path.join(folder, 'corpus.py')], check=True,
                       stdout=subprocess.DEVNULL)
        arguments = ['corpus.py']
    service = Service(args.build, runtime)
    environment = dict(os.environ, DISPLAY=display, QUILLMERE_ANALYZER_RUNTIME_DIR=runtime)
    environment.pop('QT_QPA_PLATFORM', None)
    ide = subprocess.Popen(['taskset', '-c', args.cores,
                            os.path.join(args.build, 'bin', 'quillmere'), *arguments],
                           cwd=folder, env=environment, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    results = []
    try:
        window = xdotool('search', '--sync', '--onlyvisible', '--pid', str(ide.pid)).split()
        if not window:
            sys.exit('the window never showed')
        window = window[-1]
        if state == 'idle':
            service.wait_until_idle(0, appear_s=20)
        else:
            # The text handed over as the file opened has been checked; then one pass after an
            # edit, as a user makes it.
            answered = service.wait_until_idle(0, appear_s=600).get('answers', 0)
            xdotool('windowactivate', '--sync', window)
            time.sleep(0.5)
            xdotool('key', '--window', window, 'ctrl+End')
            xdotool('type', '--window', window, '--delay', '50', 'x = 1')
            service.wait_until_idle(answered + 1, appear_s=600)
        since = time.monotonic()
        for at in args.settle:
            time.sleep(max(0.0, since + at - time.monotonic()))
            results.append((at, *measure(ide.pid, service)))
    finally:
        ide.terminate()
        try:
            ide.wait(timeout=30)
        except subprocess.TimeoutExpired:
            ide.kill()
        service.stop()
        shutil.rmtree(work, ignore_errors=True)
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(HERE, '..', 'build'))
    parser.add_argument('--cores', default='0,1')
    parser.add_argument('--busy', type=int, default=0)
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--settle', default='2,15,45')
    parser.add_argument('--only', choices=('idle', 'file'))
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.settle = [float(value) for value in args.settle.split(',')]
    if not sys.platform.startswith('linux'):
        sys.exit('reads /proc: Linux only')
    for tool in ('Xvfb', 'xdotool', 'taskset'):
        if not shutil.which(tool):
            sys.exit('%s is missing (Debian: xvfb xdotool util-linux)' % tool)

    display = ':%d' % (200 + os.getpid() % 100)
    xvfb = subprocess.Popen(['Xvfb', display, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    busy = [subprocess.Popen(['taskset', '-c', args.cores, 'yes'], stdout=subprocess.DEVNULL)
            for _ in range(args.busy)]
    try:
        os.environ['DISPLAY'] = display
        for _ in range(100):
            if subprocess.run(['xdotool', 'getmouselocation'],
                              capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        print('memory of the whole IDE (window, service, language servers), MiB, medians of %d '
              'runs (%s), %d busy processes' % (args.runs, args.build, args.busy))
        print('%-34s %8s %8s %14s %6s' % ('state', 'RSS', 'PSS', 'of it: server', 'goal'))
        for state in ('idle', 'file'):
            if args.only and state != args.only:
                continue
            runs = [one_run(args, state, display) for _ in range(args.runs)]
            for index, at in enumerate(args.settle):
                rss = statistics.median(run[index][1]['Rss'] for run in runs)
                pss = statistics.median(run[index][1]['Pss'] for run in runs)
                server = statistics.median(run[index][2]['Rss'] for run in runs)
                label = ('idle, no file' if state == 'idle' else '10,000-line file') + \
                    ', %g s after' % at
                print('%-34s %8.1f %8.1f %14.1f %6d' % (label, rss, pss, server, GOALS[state]))
    finally:
        for process in busy:
            process.kill()
        xvfb.kill()


if __name__ == '__main__':
    main()
