#!/usr/bin/env python3
"""Fake XRECORD receiver for the publisher's tests.

Usage: fake_xrecord_receiver.py [--status LINE | --close-before-answer]
                                [--header LINE]... [--out FILE.h264]
                                [--slow] [--close-after-blocks N]
                                [--line-end lf] [--trickle-headers]
                                [--stop-reading]
                                [--connections N] [--max-lifetime SECONDS]

Listens on 127.0.0.1 at a port picked by the system and prints
"PORT <n>" first. For each accepted connection (at most --connections, 1 by
default) it reads the "XRECORD <url> RTSP/1.0" request up to its empty line
and prints "request ok <url>" when it has exactly the expected form
("XRECORD <url> RTSP/1.0\\r\\nCSeq: 1\\r\\n\\r\\n"), else "request bad <repr>".
Then it answers with the status line (default "RTSP/1.0 200 OK"), the
header lines and an empty line, or closes at once (--close-before-answer).

After a 200 answer it parses blocks: header lines up to an empty line, one
of them "Content-Length: N", then exactly N bytes. Each block is printed as
"block <content-type> <length> <timestamp>" (header keys in the order they
came, as "order k1,k2,..."); video/h264 data is appended to --out. A block
that breaks the framing prints "bad-block <reason>" and ends the connection.
--slow reads in small pieces with pauses (the sender sees partial writes);
--close-after-blocks closes the connection after that many blocks. At the
end of each connection it prints "end blocks=<n> bytes=<total data bytes>".
--line-end lf ends the answer's lines with a bare line feed; --trickle-headers
sends the status line and then a header line every 0.2 s without ever ending
the answer; --stop-reading prints "stopped reading" after the answer and then
reads nothing more while it holds the connection open (its receive buffer is
made small so that the sender soon blocks).
The receiver ends by itself when its parent dies or its lifetime is over.
"""

import argparse
import os
import socket
import sys
import threading
import time


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Reader:
    def __init__(self, conn, slow):
        self.conn = conn
        self.slow = slow
        self.buffer = b""

    def fill(self):
        if self.slow:
            time.sleep(0.001)
        data = self.conn.recv(4096 if self.slow else 65536)
        if not data:
            return False
        self.buffer += data
        return True

    def until(self, marker):
        while marker not in self.buffer:
            if not self.fill():
                return None
        end = self.buffer.index(marker) + len(marker)
        out, self.buffer = self.buffer[:end], self.buffer[end:]
        return out

    def exactly(self, count):
        while len(self.buffer) < count:
            if not self.fill():
                return None
        out, self.buffer = self.buffer[:count], self.buffer[count:]
        return out


def serve(conn, args, out):
    reader = Reader(conn, args.slow)
    request = reader.until(b"\r\n\r\n")
    if request is None:
        say("request none")
        return
    text = request.decode("latin-1")
    lines = text.split("\r\n")
    first = lines[0].split(" ")
    if (len(first) == 3 and first[0] == "XRECORD" and first[2] == "RTSP/1.0"
            and text == "XRECORD %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % first[1]):
        say("request ok " + first[1])
    else:
        say("request bad " + repr(text))
    if args.close_before_answer:
        return
    end = "\n" if args.line_end == "lf" else "\r\n"
    if args.trickle_headers:
        conn.sendall((args.status + end).encode("latin-1"))
        count = 0
        while True:
            time.sleep(0.2)
            count += 1
            conn.sendall(("X-Trickle: %d%s" % (count, end)).encode("latin-1"))
    answer = args.status + end + "".join(h + end for h in args.header) + end
    conn.sendall(answer.encode("latin-1"))
    if " 200" not in args.status:
        return
    if args.stop_reading:
        say("stopped reading")
        while True:
            time.sleep(3600)
    blocks = 0
    total = 0
    while True:
        header = reader.until(b"\r\n\r\n")
        if header is None:
            if reader.buffer:
                say("bad-block trailing %d bytes" % len(reader.buffer))
            break
        fields = {}
        order = []
        for line in header.decode("latin-1").split("\r\n")[:-2]:
            if ": " not in line:
                say("bad-block header line %r" % line)
                return
            key, value = line.split(": ", 1)
            fields[key] = value
            order.append(key)
        if "Content-Length" not in fields or not fields["Content-Length"].isdigit():
            say("bad-block no length in %r" % header)
            return
        length = int(fields["Content-Length"])
        data = reader.exactly(length)
        if data is None:
            say("bad-block short data (%d of %d)" % (len(reader.buffer), length))
            break
        blocks += 1
        total += length
        kind = fields.get("Content-Type", "-")
        say("block %s %d %s order %s" % (kind, length, fields.get("Timestamp", "-"), ",".join(order)))
        if kind == "video/h264" and out is not None:
            out.write(data)
            out.flush()
        if args.close_after_blocks and blocks >= args.close_after_blocks:
            break
    say("end blocks=%d bytes=%d" % (blocks, total))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--status", default="RTSP/1.0 200 OK")
    parser.add_argument("--header", action="append", default=[])
    parser.add_argument("--close-before-answer", action="store_true")
    parser.add_argument("--out")
    parser.add_argument("--slow", action="store_true")
    parser.add_argument("--close-after-blocks", type=int, default=0)
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--line-end", choices=["crlf", "lf"], default="crlf")
    parser.add_argument("--trickle-headers", action="store_true")
    parser.add_argument("--stop-reading", action="store_true")
    parser.add_argument("--max-lifetime", type=float, default=120)
    args = parser.parse_args()

    parent = os.getppid()

    def watchdog():
        deadline = time.time() + args.max_lifetime
        while time.time() < deadline and os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watchdog, daemon=True).start()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.stop_reading:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    say("PORT %d" % listener.getsockname()[1])
    out = open(args.out, "wb") if args.out else None
    for _ in range(args.connections):
        conn, _ = listener.accept()
        try:
            serve(conn, args, out)
        except (ConnectionError, OSError) as error:
            say("end error %s" % error)
        finally:
            conn.close()
    if out is not None:
        out.close()
    say("done")


if __name__ == "__main__":
    main()
