#!/usr/bin/env python3
"""Motion-JPEG camera over HTTP/1.0 for client tests (multipart/x-mixed-replace).

Usage: mjpeg_server.py [--size WxH] [--rate FPS] [--frames N] [--quality Q]
                       [--auth USER:PASS] [--http11] [--length MODE]
                       [--trailing] [--close-after N] [--stall-after N]
                       [--endless-header-after N [--line-ms MS]]
                       [--drip-after N [--drip-ms MS]]
                       [--cache FILE] [--log FILE] [--max-lifetime SECONDS]

Makes N pictures with the ffmpeg CLI (test pattern, -q:v Q; a low Q gives
large pictures), listens on 127.0.0.1 at a port picked by the system and
prints "PORT <n>" on standard output. Every connection gets the same answer,
on a thread of its own, paced at FPS pictures per second, the pictures
repeating until the client closes:

  HTTP/1.0 200 OK            (HTTP/1.1 with --http11)
  Content-Type: multipart/x-mixed-replace; boundary=kestrovaframe
  Cache-Control: no-cache
  <blank line>
  then per picture: "--kestrovaframe", "Content-Type: image/jpeg", the
  Content-Length line (see --length), a blank line, the picture, CRLF.

--length: "exact" (default), "none" (no Content-Length), "twice" (the line
  written twice), "zero" or "one" (a Content-Length of 0 or 1).
--trailing: each part holds CRLF and "JUNK" after the picture's FF D9,
  counted in its Content-Length.
--auth: a request without "Authorization: Basic" of USER:PASS gets
  "HTTP/1.0 401 Unauthorized" and the connection closes.
--close-after N: after N pictures send half of the next one and close.
--stall-after N: after N pictures send nothing more, keep the connection.
--endless-header-after N: after N pictures start a part whose header lines
  never end ("X-Pad: <n>"), one every MS milliseconds (--line-ms, default 0:
  as fast as the client takes them).
--drip-after N: after N pictures send the next part one byte every MS
  milliseconds (--drip-ms, default 15000).

--cache FILE: the pictures are kept in FILE (made once, reused while the
  file exists; use one file per size, count and quality).

Every request is appended to the log file as one JSON line {"conn": n,
"request": text}. The server ends by itself when its parent process dies or
its maximum lifetime has passed.
"""

import argparse
import base64
import json
import os
import socket
import subprocess
import sys
import threading
import time

BOUNDARY = "kestrovaframe"


def make_pictures(size, rate, frames, quality, cache):
    """JPEG pictures of a moving test pattern, made by the ffmpeg CLI."""
    if cache and os.path.exists(cache):
        with open(cache, "rb") as f:
            out = f.read()
    else:
        out = subprocess.run(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
             "testsrc2=size=%s:rate=%d" % (size, rate), "-frames:v", str(frames),
             "-pix_fmt", "yuvj420p", "-c:v", "mjpeg", "-q:v", str(quality),
             "-f", "image2pipe", "-"],
            check=True, stdout=subprocess.PIPE).stdout
        if cache:
            partial = "%s.%d" % (cache, os.getpid())
            with open(partial, "wb") as f:
                f.write(out)
            os.replace(partial, cache)
    pictures = []
    start = 0
    while True:
        end = out.find(b"\xff\xd9", start)
        if end < 0:
            break
        pictures.append(out[start:end + 2])
        start = end + 2
    if not pictures:
        raise RuntimeError("ffmpeg made no pictures")
    return pictures


class Server:
    def __init__(self, args, pictures):
        self.args = args
        self.pictures = pictures
        self.log_lock = threading.Lock()
        self.count = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]

    def log(self, conn, request):
        if not self.args.log:
            return
        with self.log_lock:
            with open(self.args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps({"conn": conn, "request": request}) + "\n")
                f.flush()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            self.count += 1
            threading.Thread(target=self.run, args=(conn, self.count), daemon=True).start()

    def read_request(self, conn):
        data = b""
        conn.settimeout(10)
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode("latin-1")

    def authorised(self, request):
        if not self.args.auth:
            return True
        wanted = "Authorization: Basic " + base64.b64encode(
            self.args.auth.encode("latin-1")).decode("ascii")
        return any(line == wanted for line in request.split("\r\n"))

    def part(self, picture):
        body = picture + (b"\r\nJUNK" if self.args.trailing else b"")
        header = "--%s\r\nContent-Type: image/jpeg\r\n" % BOUNDARY
        mode = self.args.length
        if mode == "exact":
            header += "Content-Length: %d\r\n" % len(body)
        elif mode == "twice":
            header += "Content-Length: %d\r\nContent-Length: %d\r\n" % (len(body), len(body))
        elif mode == "zero":
            header += "Content-Length: 0\r\n"
        elif mode == "one":
            header += "Content-Length: 1\r\n"
        return header.encode("ascii") + b"\r\n" + body + b"\r\n"

    def run(self, conn, index):
        try:
            request = self.read_request(conn)
            self.log(index, request)
            version = "HTTP/1.1" if self.args.http11 else "HTTP/1.0"
            if not self.authorised(request):
                conn.sendall(("HTTP/1.0 401 Unauthorized\r\n"
                              "WWW-Authenticate: Basic realm=\"camera\"\r\n\r\n").encode("ascii"))
                return
            conn.sendall(("%s 200 OK\r\n"
                          "Content-Type: multipart/x-mixed-replace; boundary=%s\r\n"
                          "Cache-Control: no-cache\r\n\r\n" % (version, BOUNDARY)).encode("ascii"))
            interval = 1.0 / self.args.rate
            next_time = time.monotonic()
            sent = 0
            while True:
                if self.args.stall_after is not None and sent >= self.args.stall_after:
                    while conn.recv(4096):
                        pass
                    return
                data = self.part(self.pictures[sent % len(self.pictures)])
                if self.args.endless_header_after is not None and \
                        sent >= self.args.endless_header_after:
                    conn.sendall(("--%s\r\n" % BOUNDARY).encode("ascii"))
                    line = 0
                    while True:
                        conn.sendall(("X-Pad: %d\r\n" % line).encode("ascii"))
                        line += 1
                        if self.args.line_ms > 0:
                            time.sleep(self.args.line_ms / 1000.0)
                if self.args.drip_after is not None and sent >= self.args.drip_after:
                    for i in range(len(data)):
                        conn.sendall(data[i:i + 1])
                        time.sleep(self.args.drip_ms / 1000.0)
                    sent += 1
                    continue
                if self.args.close_after is not None and sent >= self.args.close_after:
                    conn.sendall(data[:len(data) // 2])
                    return
                conn.sendall(data)
                sent += 1
                next_time += interval
                delay = next_time - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        except OSError:
            pass
        finally:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


def watch_parent(parent, deadline):
    while True:
        if os.getppid() != parent or time.monotonic() > deadline:
            os._exit(0)
        time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--rate", type=float, default=25.0)
    parser.add_argument("--frames", type=int, default=25)
    parser.add_argument("--quality", type=int, default=5)
    parser.add_argument("--auth")
    parser.add_argument("--http11", action="store_true")
    parser.add_argument("--length", default="exact",
                        choices=["exact", "none", "twice", "zero", "one"])
    parser.add_argument("--trailing", action="store_true")
    parser.add_argument("--close-after", type=int)
    parser.add_argument("--stall-after", type=int)
    parser.add_argument("--endless-header-after", type=int)
    parser.add_argument("--line-ms", type=float, default=0.0)
    parser.add_argument("--drip-after", type=int)
    parser.add_argument("--drip-ms", type=float, default=15000.0)
    parser.add_argument("--cache")
    parser.add_argument("--log")
    parser.add_argument("--max-lifetime", type=float, default=120.0)
    args = parser.parse_args()
    threading.Thread(target=watch_parent,
                     args=(os.getppid(), time.monotonic() + args.max_lifetime),
                     daemon=True).start()
    pictures = make_pictures(args.size, int(args.rate) or 1, args.frames, args.quality,
                              args.cache)
    if args.log:
        open(args.log, "w").close()
    server = Server(args, pictures)
    sys.stdout.write("PORT %d\n" % server.port)
    sys.stdout.flush()
    server.serve()


if __name__ == "__main__":
    main()
