#!/usr/bin/env python3
"""Publisher benchmark: capture, encode and push against the ffmpeg CLI; prints a table.

One run each side over N frames of 720p25 test-pattern video:
  publisher: bench publisher_bench (FFmpeg's lavfi test source, the publisher's
             x264 settings: baseline, preset faster, tune animation+zerolatency,
             GOP 30, time base 1/30, the given bitrate) pushing to
             tests/peers/fake_xrecord_receiver.py
  ffmpeg   : ffmpeg -f lavfi -i testsrc=size=1280x720:rate=25,format=yuv420p
             -frames:v N -c:v libx264 with the same preset, tune, profile, GOP
             and bitrate, raw H.264 into a TCP sink (a socket that discards)
Both sides capture the same source; the publisher also pushes a 16 kHz stereo
tone. CPU is user+system seconds of the child per second of video.

Usage: bench/publisher_bench.py [--build DIR] [-N 500] [--bitrate 2000000]
"""
import argparse
import os
import socket
import subprocess
import sys
import threading

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, 'bench'))
from measure import children_cpu  # noqa: E402


def tcp_sink():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    received = [0]

    def drain():
        conn, _ = listener.accept()
        while True:
            data = conn.recv(1 << 16)
            if not data:
                break
            received[0] += len(data)
        conn.close()

    thread = threading.Thread(target=drain, daemon=True)
    thread.start()
    return listener.getsockname()[1], thread, received


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("-N", type=int, default=500)
    parser.add_argument("--bitrate", type=int, default=2000000)
    args = parser.parse_args()
    seconds = args.N / 25.0

    receiver = subprocess.Popen(["/usr/bin/python3", os.path.join(TOP, "tests/peers/fake_xrecord_receiver.py")],
                                stdout=subprocess.PIPE, text=True)
    port = int(receiver.stdout.readline().split()[1])
    bench = os.path.join(args.build, "bench", "publisher_bench")
    url = "rtsp://127.0.0.1:%d/push" % port
    ours, ours_wall = children_cpu(lambda: subprocess.run(
        [bench, url, "1280x720", "25", "%g" % seconds, str(args.bitrate)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True))
    lines = receiver.communicate(timeout=60)[0].splitlines()
    video_blocks = sum(1 for line in lines if line.startswith("block video/h264 "))

    sink_port, sink_thread, sink_bytes = tcp_sink()
    x264 = "keyint=30:min-keyint=30:bframes=0:intra-refresh=0"
    theirs, theirs_wall = children_cpu(lambda: subprocess.run(
        ["ffmpeg", "-nostdin", "-nostats", "-loglevel", "error", "-f", "lavfi",
         "-i", "testsrc=size=1280x720:rate=25,format=yuv420p", "-frames:v", str(args.N),
         "-c:v", "libx264", "-profile:v", "baseline", "-preset", "faster", "-tune", "animation+zerolatency",
         "-g", "30", "-bf", "0", "-b:v", str(args.bitrate), "-x264-params", x264,
         "-f", "h264", "tcp://127.0.0.1:%d" % sink_port], check=True))
    sink_thread.join(timeout=30)

    print("| measure | publisher | ffmpeg | ratio |")
    print("| --- | --- | --- | --- |")
    print("| CPU s per video s (%d frames 720p25) | %.3f | %.3f | %.2fx (goal <= 1.1x) |"
          % (args.N, ours / seconds, theirs / seconds, ours / theirs))
    print("| wall s | %.1f | %.1f | |" % (ours_wall, theirs_wall))
    print("| video blocks received / bytes to the sink | %d | %d bytes | |" % (video_blocks, sink_bytes[0]))


if __name__ == "__main__":
    sys.exit(main())
