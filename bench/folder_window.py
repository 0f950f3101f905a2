#!/usr/bin/env python3
"""What a user sees of a large folder in the real window.

    bench/folder_window.py [--build DIR] [--cores A,B] [--entries N] [--busy N] [--frames DIR]

Starts the IDE from a build (default: build) on a virtual X display (Xvfb), pinned to the given
cores (default 0,1), in a new folder beside a folder of N empty files (default 100,000), and types
into it with xdotool as a user would, while the screen is photographed about every 50 ms:

- `cd big` and Return, then a letter every 100 ms: when the tree shows the folder's first rows,
  and how long each letter takes to show at the prompt (the longest is printed);
- `ls` and Return, then Ctrl+N and a letter every 100 ms: when the prompt after the listing shows,
  when the new tab shows, and how long each letter takes to show in it.

With --busy N, N processes of `yes` run on the same cores meanwhile. With --frames, the frames of
the moments named are kept there as PNG files. Needs Xvfb, xdotool and ImageMagick's import.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

WIDTH, HEIGHT = 1280, 800


def grab():
    """The screen as (width, height, rgb bytes)."""
    data = subprocess.run(['import', '-window', 'root', '-depth', '8', 'ppm:-'],
                          capture_output=True, check=True).stdout
    # P6\n<w> <h>\n<max>\n<rgb>
    parts = data.split(b'\n', 3)
    width, height = (int(v) for v in parts[1].split())
    return width, height, parts[3]


def red_of(frame, box):
    """The red channel of the pixels of `box` (x, y, w, h) in `frame`, row after row."""
    width, _, rgb = frame
    x, y, w, h = box
    return b''.join(rgb[(row * width + x) * 3:(row * width + x + w) * 3:3]
                    for row in range(y, y + h))


DARK = bytes(1 if value < 128 else 0 for value in range(256))
BRIGHT = bytes(1 if value >= 128 else 0 for value in range(256))


def ink(red, dark):
    """How many pixels are dark (text on a light background) or bright (on a dark one)."""
    return red.translate(DARK if dark else BRIGHT).count(1)


def differing(a, b):
    """How many pixels two crops of the same box differ in."""
    if a is None or len(a) != len(b):
        return len(b)
    x = int.from_bytes(a, 'little') ^ int.from_bytes(b, 'little')
    return len(b) - x.to_bytes(len(b), 'little').count(0)


def save_png(frame, path):
    width, height, rgb = frame
    header = b'P6\n%d %d\n255\n' % (width, height)
    subprocess.run(['convert', 'ppm:-', path], input=header + rgb, check=True)


class Filming:
    """Photographs the screen until stopped, keeping for each frame its time and, for each box,
    how much ink it holds and how many pixels changed since the frame before."""

    def __init__(self, boxes, keep):
        self.boxes = boxes  # name -> (box, whether ink is dark)
        self.keep = keep
        self.frames = []  # (time, {name: (ink, changed pixels)})
        self.kept = {}    # time -> frame, when keeping
        self.stopping = False
        self.thread = threading.Thread(target=self.run)

    def run(self):
        previous = {}
        while not self.stopping:
            frame = grab()
            at = time.monotonic()
            measures = {}
            for name, (box, dark) in self.boxes.items():
                red = red_of(frame, box)
                measures[name] = (ink(red, dark), differing(previous.get(name), red))
                previous[name] = red
            self.frames.append((at, measures))
            if self.keep:
                self.kept[at] = frame
            time.sleep(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stopping = True
        self.thread.join()

    def wait_until_still(self, name, pixels, since, still, least, longest):
        """Waits until box `name` has changed by `pixels` pixels after `since` and not since then
        for `still` seconds, and `least` seconds have passed, at most `longest` seconds. (A window
        that holds does not change either: `least` leaves it the time it takes.)"""
        while time.monotonic() - since < longest:
            time.sleep(0.2)
            changed = self.last_change(name, since, pixels)
            if (changed is not None and time.monotonic() - changed >= still and
                    time.monotonic() - since >= least):
                return

    def first_change(self, name, after, pixels):
        """The first frame after `after` in which at least `pixels` pixels of box `name` changed."""
        for at, measures in self.frames:
            if at > after and measures[name][1] >= pixels:
                return at
        return None

    def last_change(self, name, after, pixels):
        """The last frame after `after` in which at least `pixels` pixels of box `name` changed."""
        last = None
        for at, measures in self.frames:
            if at > after and measures[name][1] >= pixels:
                last = at
        return last

    def inked(self, name, after, more, since=0):
        """The first frame after `after` whose box `name` holds `more` more ink than it did at most
        in the half second before, counting from `since` (so that a blinking cursor does not
        count)."""
        before = [m[name][0] for at, m in self.frames if max(since, after - 0.5) <= at <= after]
        if not before:
            return None
        for at, measures in self.frames:
            if at > after and measures[name][0] >= max(before) + more:
                return at
        return None


def xdotool(*arguments):
    subprocess.run(['xdotool', *arguments], check=True)


def type_letters(letters, every):
    """Types each letter, `every` seconds apart; returns the times they were typed."""
    times = []
    for letter in letters:
        times.append(time.monotonic())
        xdotool('key', letter)
        time.sleep(every)
    return times


def letter_waits(filming, box, times, since=0):
    """How long each typed letter took to show in `box` (None: it never did), what the box showed
    before `since` not counting."""
    waits = []
    for at in times:
        shown = filming.inked(box, max(at, since), 15, since)
        if shown is not None:
            shown = max(shown, at)
        waits.append(None if shown is None else shown - at)
    return waits


def print_waits(what, waits):
    shown = [w for w in waits if w is not None]
    missing = len(waits) - len(shown)
    print('%-58s longest %7.0f ms   median %7.0f ms%s' % (
        what, 1000 * max(shown) if shown else float('nan'),
        1000 * sorted(shown)[len(shown) // 2] if shown else float('nan'),
        '   (%d never shown)' % missing if missing else ''))


def start(args, folder, display):
    xvfb = subprocess.Popen(['Xvfb', display, '-screen', '0', '%dx%dx24' % (WIDTH, HEIGHT),
                             '-nolisten', 'tcp'],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.environ['DISPLAY'] = display
    for _ in range(100):
        if subprocess.run(['xdotool', 'getmouselocation'], capture_output=True).returncode == 0:
            break
        time.sleep(0.1)
    program = os.path.join(args.build, 'bin', 'quillmere')
    ide = subprocess.Popen(['taskset', '-c', args.cores, program], cwd=folder,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window = subprocess.run(['xdotool', 'search', '--sync', '--onlyvisible', '--name',
                             '^Quillmere IDE$'], capture_output=True, text=True,
                            timeout=120).stdout.split()[0]
    xdotool('windowmove', window, '0', '0')
    time.sleep(3)  # the window settled, the analyzer warmed up for the folder
    return xvfb, ide, window


def boxes_of(window):
    """The tree, the tab area and the terminal, from the window's geometry (the tree takes 250 of
    1100 pixels, the terminal 200 below the tabs), each with whether its text is dark; and a point
    in the terminal."""
    geometry = subprocess.run(['xdotool', 'getwindowgeometry', '--shell', window],
                              capture_output=True, text=True, check=True).stdout
    values = dict(line.split('=') for line in geometry.split())
    x, y = int(values['X']), int(values['Y'])
    w, h = int(values['WIDTH']), int(values['HEIGHT'])
    tree_width = w * 250 // 1100
    return {
        'tree': ((x + 4, y + 90, tree_width - 30, h - 110), True),
        'tabs': ((x + tree_width + 20, y + 90, w - tree_width - 40, h - 330), False),
        'terminal': ((x + tree_width + 16, y + h - 205, w - tree_width - 50, 195), True),
    }, (x + tree_width + 200, y + h - 100)


def elapsed(at, since):
    return 1000 * (at - since) if at is not None else float('nan')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(os.path.dirname(__file__), '..', 'build'))
    parser.add_argument('--cores', default='0,1')
    parser.add_argument('--entries', type=int, default=100000)
    parser.add_argument('--busy', type=int, default=0)
    parser.add_argument('--frames')
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    for tool in ('Xvfb', 'xdotool', 'import', 'convert', 'taskset'):
        if not shutil.which(tool):
            sys.exit('%s is missing (Debian: xvfb xdotool imagemagick util-linux)' % tool)

    work = tempfile.mkdtemp(prefix='folder-window-')
    os.environ['QUILLMERE_ANALYZER_RUNTIME_DIR'] = os.path.join(work, 'service')
    folder = os.path.join(work, 'project')
    big = os.path.join(folder, 'big')
    os.makedirs(big)
    for i in range(args.entries):
        open(os.path.join(big, '%s_%d.py' % ('module' if i % 7 else 'a_longer_name', i)),
             'w').close()
    busy = [subprocess.Popen(['taskset', '-c', args.cores, 'yes'], stdout=subprocess.DEVNULL)
            for _ in range(args.busy)]
    xvfb, ide, window = start(args, folder, ':%d' % (100 + os.getpid() % 100))
    try:
        boxes, terminal_point = boxes_of(window)
        xdotool('mousemove', str(terminal_point[0]), str(terminal_point[1]), 'click', '1')
        time.sleep(0.5)
        xdotool('type', '--delay', '30', 'cd big')
        with Filming(boxes, bool(args.frames)) as cd:
            time.sleep(0.6)
            pressed = time.monotonic()
            xdotool('key', 'Return')
            letters = type_letters('MWMWMWMWMWMWMWMWMWMW', 0.1)
            cd.wait_until_still('tree', 500, pressed, 3, 8, 120)
        tree_shown = cd.first_change('tree', pressed, 500)
        print('%-58s %7.0f ms' % ('cd big: Return to the tree showing its rows',
                                  elapsed(tree_shown, pressed)))
        print('%-58s %7.0f ms' % ('cd big: Return to the tree\'s last change',
                                  elapsed(cd.last_change('tree', pressed, 500), pressed)))
        print_waits('cd big: a letter typed at the prompt, to shown',
                    letter_waits(cd, 'terminal', letters))

        xdotool('key', 'ctrl+a', 'BackSpace')  # the letters go
        time.sleep(0.5)
        xdotool('type', '--delay', '30', 'ls')
        with Filming(boxes, bool(args.frames)) as ls:
            time.sleep(0.6)
            pressed = time.monotonic()
            xdotool('key', 'Return')
            time.sleep(0.05)
            new_tab = time.monotonic()
            xdotool('key', 'ctrl+n')
            time.sleep(0.05)
            letters = type_letters('MWMWMWMWMWMWMWMWMWMW', 0.1)
            ls.wait_until_still('terminal', 300, pressed, 3, 5, 120)
        prompt = ls.last_change('terminal', pressed, 300)
        print('%-58s %7.0f ms' % ('ls: Return to the terminal\'s last change (the prompt)',
                                  elapsed(prompt, pressed)))
        tab = ls.first_change('tabs', new_tab, 5000)
        print('%-58s %7.0f ms' % ('ls: Ctrl+N meanwhile, to the new tab shown',
                                  elapsed(tab, new_tab)))
        print_waits('ls: a letter typed into the new tab meanwhile, to shown',
                    letter_waits(ls, 'tabs', letters, tab or new_tab))
        intervals = [b[0] - a[0] for a, b in zip(ls.frames, ls.frames[1:])]
        print('%-58s %7.0f ms' % ('(a frame every, on average)',
                                  1000 * sum(intervals) / max(1, len(intervals))))
        if args.frames:
            os.makedirs(args.frames, exist_ok=True)
            for name, film, at in (('cd_tree', cd, tree_shown), ('ls_prompt', ls, prompt),
                                   ('ls_tab', ls, tab)):
                if at in film.kept:
                    save_png(film.kept[at], os.path.join(args.frames, name + '.png'))
    finally:
        ide.terminate()
        ide.wait()
        subprocess.run([os.path.join(args.build, 'libexec', 'quillmere', 'quillmere-analyzer'),
                        '--stop'], capture_output=True)
        xvfb.terminate()
        for process in busy:
            process.terminate()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
