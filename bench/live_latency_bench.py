#!/usr/bin/env python3
"""Live decoding of one camera stream by one kit player against the ffmpeg CLI; prints a table.

Clips made here by the ffmpeg CLI (libx264 veryfast, one slice a picture, no B-frames, a key
frame a second, sets before every key frame) are served by bench/rtsp_probe_server.py in this
process over RTP interleaved in the RTSP connection, paced at the clip's rate, with an RTCP
sender report a second; the session description carries sprop-parameter-sets or not. Each
picture's send time (its last packet written) is kept, so latency is the picture callback's
wall-clock time (the kit: bench live_latency_bench, decoder mode 2, pictures in the decoder's
format) minus the send time of the same picture (pictures are counted from the first; TCP loses
none). For ffmpeg (-rtsp_transport tcp ... -f null -, its own threading) the time is when its
progress report (every 20 ms) first counts the picture, so its figure may be up to 20 ms late.
Pictures per second are those shown over the run, CPU is user+system seconds per second of
run, RSS the peak resident set (ru_maxrss), threads counted in the middle of the run.

Usage: bench/live_latency_bench.py [--build DIR] [-T 12] [--sizes 720p25,1080p60,4k25,4k50]
                                   [--kit-only]
  --build     the build whose bench/live_latency_bench runs (another build compares kits)
"""
import argparse
import os
import re
import signal
import subprocess
import tempfile
import threading
import time

from rtsp_probe_server import ProbeServer, read_clip

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SIZES = {
    '720p25': (1280, 720, 25, '4M'),
    '1080p60': (1920, 1080, 60, '12M'),
    '4k25': (3840, 2160, 25, '24M'),
    '4k50': (3840, 2160, 50, '32M'),
}


def make_clip(work, name, seconds):
    width, height, fps, rate = SIZES[name]
    path = os.path.join(work, name + '.h264')
    subprocess.run(['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i',
                    'testsrc2=size=%dx%d:rate=%d' % (width, height, fps), '-t', str(seconds),
                    '-c:v', 'libx264', '-preset', 'veryfast', '-b:v', rate, '-maxrate', rate,
                    '-bufsize', rate, '-g', str(fps), '-bf', '0', '-pix_fmt', 'yuv420p',
                    '-x264-params', 'scenecut=0', '-f', 'h264', path], check=True)
    return path


def percentile(values, q):
    if not values:
        return float('nan')
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * (len(ordered) - 1) + 0.5))]


def measure(command, seconds, stop_after=None):
    """Runs the command (interrupted after stop_after seconds when given); returns (CPU
    seconds, peak RSS kB, threads in the middle, lines with their arrival times)."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    if stop_after is not None:
        # SIGTERM ends ffmpeg as SIGINT does (which a background job may have ignored); a
        # child that does not end is killed.
        for after, sig in ((stop_after, signal.SIGTERM), (stop_after + 10, signal.SIGKILL)):
            timer = threading.Timer(after, lambda s=sig: proc.poll() is None and proc.send_signal(s))
            timer.daemon = True
            timer.start()
    lines = []
    threads = [0]

    def count_threads():
        time.sleep(seconds / 2.0)
        try:
            with open('/proc/%d/status' % proc.pid) as f:
                threads[0] = int(re.search(r'Threads:\s*(\d+)', f.read()).group(1))
        except (OSError, AttributeError):
            pass

    counter = threading.Thread(target=count_threads, daemon=True)
    counter.start()
    for raw in proc.stdout:
        lines.append((time.time(), raw.decode('latin-1').strip()))
    _, _, usage = os.wait4(proc.pid, 0)
    counter.join()
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss, threads[0], lines


def kit_run(build, url, seconds):
    cpu, rss, threads, lines = measure([os.path.join(build, 'bench', 'live_latency_bench'), url,
                                        str(seconds)], seconds)
    shown = [float(text.split()[1]) for _, text in lines if text.startswith('picture ')]
    return cpu, rss, threads, shown


def ffmpeg_run(url, seconds):
    command = ['ffmpeg', '-nostdin', '-v', 'error', '-rtsp_transport', 'tcp', '-i', url, '-t', str(seconds),
               '-f', 'null', '-', '-progress', 'pipe:1', '-stats_period', '0.02']
    # The clip ends but the session stays: ffmpeg is stopped as a user would.
    cpu, rss, threads, lines = measure(command, seconds, stop_after=seconds)
    shown = []
    for at, text in lines:
        if text.startswith('frame='):
            count = int(text.split('=')[1])
            while len(shown) < count:
                shown.append(at)
    return cpu, rss, threads, shown


def row(name, sent, result, seconds):
    cpu, rss, threads, shown = result
    latencies = [(t - s) * 1000.0 for t, s in zip(shown, sent)]
    span = shown[-1] - shown[0] if len(shown) > 1 else 0.0
    rate = (len(shown) - 1) / span if span > 0 else 0.0
    return '%-24s %7d %7.1f %8.1f %8.1f %8.1f %7.2f %8.0f %7d' % (
        name, len(shown), rate, percentile(latencies, 0.5), percentile(latencies, 0.95),
        latencies[-1] if latencies else float('nan'), cpu / seconds, rss / 1024.0, threads)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(TOP, 'build'))
    parser.add_argument('-T', type=int, default=12)
    parser.add_argument('--sizes', default='720p25,1080p60,4k25,4k50')
    parser.add_argument('--kit-only', action='store_true', help='no ffmpeg runs (another build of the kit)')
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix='live-latency-')
    print('%-24s %7s %7s %8s %8s %8s %7s %8s %7s' % ('case', 'pics', 'pics/s', 'lat50ms', 'lat95ms',
                                                     'lastms', 'cpu', 'rssMB', 'threads'), flush=True)
    for size in args.sizes.split(','):
        clip = make_clip(work, size, args.T)
        pictures, sets = read_clip(clip)
        fps = SIZES[size][2]
        for sprop in (True, False):
            # A camera's live session does not end with the clip.
            server = ProbeServer(pictures, fps, sets if sprop else None, close_after_clip=False).start()
            url = 'rtsp://127.0.0.1:%d/live' % server.port
            label = '%s %s' % (size, 'sprop' if sprop else 'no-sprop')
            # The run lasts the clip and a second for the pictures still on their way.
            kit = kit_run(args.build, url, args.T + 2)
            print(row('kit ' + label, server.sent, kit, args.T + 2), flush=True)
            if not args.kit_only:
                theirs = ffmpeg_run(url, args.T + 2)
                print(row('ffmpeg ' + label, server.sent, theirs, args.T + 2), flush=True)
        os.remove(clip)
    print('clip pictures sent per run: T=%d s at the clip rate; load average %s' % (
        args.T, open('/proc/loadavg').read().split()[0]))


if __name__ == '__main__':
    main()
