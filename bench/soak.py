#!/usr/bin/python3
"""Memory soak of strobin: many decoding players on one RTSP stream for a long while.

strobin -n 256 (decoding on) plays the /shared mount of bench/rtsp_bench_server.py (a
pre-encoded 320x240 H.264 clip, no encoding on the server) for --minutes, and beside it
strobin -n 1 on the same mount, so growth per player shows. The resident set (VmRSS) of both
is sampled every --every seconds. Prints the samples, the start, peak and end figures, the
figures at 1, 5 and 10 minutes, and the least-squares slope per minute after the warm-up;
writes a PNG plot of RSS over time (python3-matplotlib, installed by scripts/setup).

Flat memory means no growth after the warm-up beyond noise; a steady climb is a leak.
Offline only (loads the machine); run it niced:
  nice -n 10 bench/soak.py [--build DIR] [--players 256] [--minutes 10] [--png soak.png]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rtsp_bench import TOP  # noqa: E402
from measure import raise_nofile, rss_kb  # noqa: E402


def slope_per_minute(samples):
    """Least-squares slope of (seconds, kB) samples, in MiB per minute."""
    n = len(samples)
    if n < 2:
        return 0.0
    mx = sum(t for t, _ in samples) / n
    my = sum(v for _, v in samples) / n
    sxx = sum((t - mx) ** 2 for t, _ in samples)
    if sxx == 0:
        return 0.0
    sxy = sum((t - mx) * (v - my) for t, v in samples)
    return sxy / sxx * 60.0 / 1024.0


def at_minute(samples, minute):
    """The sample closest to the given minute."""
    want = minute * 60.0
    t, v = min(samples, key=lambda s: abs(s[0] - want))
    return v / 1024.0 if abs(t - want) <= 30 else float('nan')


def make_clip(path, seconds):
    subprocess.run(['ffmpeg', '-v', 'error', '-f', 'lavfi', '-i',
                    'testsrc2=size=320x240:rate=15', '-t', str(seconds), '-c:v', 'libx264',
                    '-preset', 'veryfast', '-g', '15', '-bf', '0', '-pix_fmt', 'yuv420p',
                    '-an', path], check=True)


def plot(png, series, warmup, title):
    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(2, 1, figsize=(9, 7), sharex=True)
    for axis, (label, samples) in zip(axes, series):
        axis.plot([t / 60.0 for t, _ in samples], [v / 1024.0 for _, v in samples], lw=1.2)
        axis.axvline(warmup / 60.0, color='grey', ls=':', lw=1)
        axis.set_ylabel('RSS MiB')
        axis.set_title(label, fontsize=10)
        axis.grid(True, alpha=0.3)
    axes[-1].set_xlabel('minutes')
    fig.suptitle(title, fontsize=11)
    fig.tight_layout()
    fig.savefig(png, dpi=100)


def main():
    parser = argparse.ArgumentParser(description='Memory soak of strobin (see the header).')
    parser.add_argument('--build', default=os.path.join(TOP, 'build'))
    parser.add_argument('--players', type=int, default=256)
    parser.add_argument('--minutes', type=float, default=10.0)
    parser.add_argument('--every', type=float, default=5.0, help='seconds between samples')
    parser.add_argument('--warmup', type=float, default=2.0, help='minutes left out of the slope')
    parser.add_argument('--png', default='soak.png')
    args = parser.parse_args()
    strobin = os.path.join(args.build, 'strobin', 'strobin')
    window = int(args.minutes * 60)
    work = tempfile.mkdtemp(prefix='ks_soak_')
    server = None
    players = []
    try:
        clip = os.path.join(work, 'clip240p15.mov')
        make_clip(clip, window + 60)
        server = subprocess.Popen(['/usr/bin/python3',
                                   os.path.join(TOP, 'bench', 'rtsp_bench_server.py'),
                                   '--file', clip, '--max-lifetime', str(window + 120)],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  preexec_fn=raise_nofile(8192))
        port = int(re.search(r'rtsp-port (\d+)', server.stdout.readline().decode()).group(1))
        url = 'rtsp://127.0.0.1:%d/shared' % port
        logs = []
        for n in (args.players, 1):
            log = open(os.path.join(work, 'strobin-%d.log' % n), 'w+b')
            logs.append(log)
            players.append(subprocess.Popen(
                [strobin, '-u', url, '-n', str(n), '-i', '1', '-t', str(window)],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                preexec_fn=raise_nofile(8192)))
        many, one = [], []
        start = time.monotonic()
        print('seconds  rss_MiB_%d_players  rss_MiB_1_player' % args.players, flush=True)
        # Until the last iteration's end, when strobin starts tearing its players down.
        while all(p.poll() is None for p in players) and time.monotonic() - start < window - 1:
            t = time.monotonic() - start
            a, b = rss_kb(players[0].pid), rss_kb(players[1].pid)
            if a and b:
                many.append((t, a))
                one.append((t, b))
                print('%7.0f  %18.1f  %16.1f' % (t, a / 1024.0, b / 1024.0), flush=True)
            time.sleep(args.every)
        for p in players:
            p.wait()
        logs[0].seek(0)
        text = logs[0].read().decode('latin-1')
        framing = len(set(re.findall(r'^\[(\d+)\] Got \d+ frames', text, re.M)))
        if not many:
            sys.exit('soak: no samples (strobin ended at once?)')
        warm = args.warmup * 60.0
        print()
        for label, samples in (('%d players' % args.players, many), ('1 player', one)):
            after = [s for s in samples if s[0] >= warm]
            # Start: the first sample once the players are connected and decoding.
            first = next((s for s in samples if s[0] >= 15), samples[0])
            print('%-12s start (%.0f s) %.1f MiB, peak %.1f MiB, end %.1f MiB; at 1/5/10 min '
                  '%.1f / %.1f / %.1f MiB; slope after %.1f min %+.3f MiB/min' % (
                      label, first[0], first[1] / 1024.0, max(v for _, v in samples) / 1024.0,
                      samples[-1][1] / 1024.0, at_minute(samples, 1), at_minute(samples, 5),
                      at_minute(samples, 10), args.warmup, slope_per_minute(after)))
        print('players printing decoded frames: %d of %d' % (framing, args.players))
        plot(args.png, [('strobin -n %d, decoding on' % args.players, many),
                        ('strobin -n 1 beside it', one)], warm,
             'RSS over %g minutes, sampled every %g s' % (args.minutes, args.every))
        print('plot: %s' % os.path.abspath(args.png))
    finally:
        for p in players:
            if p.poll() is None:
                p.terminate()
                p.wait()
        if server is not None:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
