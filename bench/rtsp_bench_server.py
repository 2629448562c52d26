#!/usr/bin/python3
"""RTSP server for bench/rtsp_bench.py: a pre-encoded H.264 clip (.mov, video only)
served without encoding, at /clip (one pipeline per client) and /shared (one pipeline
for all clients). Listens on 127.0.0.1 at a port the system picks and prints
"rtsp-port <n>". Ends when its parent goes away, after --max-lifetime seconds or on SIGTERM.

Usage: rtsp_bench_server.py --file clip.mov [--max-lifetime 900] [--backlog 1024]
"""
import argparse
import sys

from parent_watch import watch_parent  # first: it takes the parent before the slow imports

import gi

gi.require_version('Gst', '1.0')
gi.require_version('GstRtspServer', '1.0')
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--file', required=True)
    parser.add_argument('--max-lifetime', type=float, default=900)
    parser.add_argument('--backlog', type=int, default=1024)
    args = parser.parse_args()
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address('127.0.0.1')
    server.set_service('0')
    server.set_backlog(args.backlog)
    launch = ('( filesrc location="%s" ! qtdemux ! h264parse ! '
              'rtph264pay name=pay0 pt=96 config-interval=1 )' % args.file)
    for path, shared in (('/clip', False), ('/shared', True)):
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(shared)
        server.get_mount_points().add_factory(path, factory)
    if server.attach(None) == 0:
        sys.exit('rtsp_bench_server: cannot listen')
    watch_parent(args.max_lifetime)
    print('rtsp-port %d' % server.get_bound_port(), flush=True)
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
