#!/usr/bin/env python3
"""Fake management server for the REST client's tests: HTTP or HTTPS on 127.0.0.1.

Usage: fake_management_server.py --script FILE --log FILE [--cert FILE --key FILE]
                                 [--max-lifetime SECONDS]

Listens at a port picked by the system and prints "PORT <n>" on standard output. Threaded,
HTTP/1.1 with keep-alive. The script is a JSON object:

  "routes": [ {"path": "/api/call/getObjectList",  exact path of the request
               "query": "type=role",               optional: a text the query must contain
               "method": "POST",                   optional
               "status": 200,                      default 200
               "content_type": "application/json", default; null sends no Content-Type
               "body": "{...}",                    answer text (default "{}")
               "set_cookie": ["token=abc; Path=/"],
               "delay_ms": 0,                      wait before answering
               "mode": "answer" | "never" | "close" | "stream",
               "stream_bytes": 0,                  stream: the body's size
               "stream_length": false} ]           stream: send Content-Length
      never: read the request and never answer (the connection stays open);
      close: read the request and close the connection without a byte;
      stream: answer with stream_bytes bytes of a JSON text, written in 1 MB pieces, with a
      Content-Length header when stream_length is true, else ended by closing the connection.
      The first matching route answers.
  "login": {"key": "K", "user": "u", "password": "p", "role": "7", "token": "T"}
      optional: "/api/call/getLoginInfo" answers {"loginInfo": {"encryptionKey": key}}, and
      "/api/call/login" (form body name=...&credentials=...) recomputes
      hex(sha512(key + hex(sha512(password)) + key)); a match answers
      {"code": 200, "info": {"role": {"obj": role}}} and sets the cookie token=T, anything else
      {"code": 401, "error": "Invalid credentials"}. Routes are tried first.
  Anything else gets 404 with {"code": 404, "error": "no route for <path>"}.

Every request is appended to the log as one JSON line {"method", "target", "cookie", "body",
"content_type"}. The server ends by itself when its parent process dies or its maximum lifetime
has passed.
"""

import hashlib
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

import scripted_peer


def hex512(text):
    return hashlib.sha512(text.encode("utf-8")).hexdigest()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128  # clients that open many connections at once

    def handle_error(self, request, client_address):
        pass  # a client that drops a connection or refuses the certificate


def make_handler(script, log_path, log_lock):
    routes = script.get("routes", [])
    login = script.get("login")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.serve()

        def do_POST(self):
            self.serve()

        def serve(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            with log_lock, open(log_path, "a") as log:
                log.write(json.dumps({"method": self.command, "target": self.path,
                                      "cookie": self.headers.get("Cookie") or "",
                                      "body": body,
                                      "content_type": self.headers.get("Content-Type") or ""}) + "\n")
            path, _, query = self.path.partition("?")
            for route in routes:
                if route.get("path") != path:
                    continue
                if "query" in route and route["query"] not in query:
                    continue
                if "method" in route and route["method"] != self.command:
                    continue
                self.answer_route(route)
                return
            if login is not None and path == "/api/call/getLoginInfo":
                self.answer(200, "application/json",
                            json.dumps({"loginInfo": {"encryptionKey": login["key"]}}))
                return
            if login is not None and path == "/api/call/login":
                form = urllib.parse.parse_qs(body, keep_blank_values=True)
                name = form.get("name", [""])[0]
                credentials = form.get("credentials", [""])[0]
                wanted = hex512(login["key"] + hex512(login["password"]) + login["key"])
                if name == login["user"] and credentials == wanted:
                    cookies = ["token=%s; Path=/" % login["token"]] if login.get("token") else []
                    self.answer(200, "application/json",
                                json.dumps({"code": 200, "info": {"role": {"obj": login.get("role", "")}}}),
                                cookies)
                else:
                    self.answer(200, "application/json",
                                json.dumps({"code": 401, "error": "Invalid credentials"}))
                return
            self.answer(404, "application/json",
                        json.dumps({"code": 404, "error": "no route for " + path}))

        def answer_route(self, route):
            mode = route.get("mode", "answer")
            if mode == "never":
                while True:
                    time.sleep(3600)
            if mode == "close":
                self.close_connection = True
                return
            if mode == "stream":
                self.stream(route)
                return
            delay = route.get("delay_ms", 0)
            if delay:
                time.sleep(delay / 1000.0)
            self.answer(route.get("status", 200), route.get("content_type", "application/json"),
                        route.get("body", "{}"), route.get("set_cookie", []))

        def stream(self, route):
            total = route.get("stream_bytes", 0)
            self.send_response(route.get("status", 200))
            self.send_header("Content-Type", route.get("content_type", "application/json"))
            if route.get("stream_length"):
                self.send_header("Content-Length", str(total))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            piece = b"[" + b" " * (1 << 20)
            sent = 0
            try:
                while sent < total:
                    chunk = piece[:min(len(piece), total - sent)]
                    self.wfile.write(chunk)
                    sent += len(chunk)
                    piece = b" " * (1 << 20)
            except OSError:
                pass  # the client gave up

        def answer(self, status, content_type, body, cookies=()):
            data = body.encode("utf-8")
            self.send_response(status)
            if content_type is not None:
                self.send_header("Content-Type", content_type)
            for cookie in cookies:
                self.send_header("Set-Cookie", cookie)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    return Handler


def main():
    def tls_options(parser):
        parser.add_argument("--cert")
        parser.add_argument("--key")

    script, log_path = scripted_peer.start(__doc__, tls_options)
    args = scripted_peer.arguments
    server = Server(("127.0.0.1", 0), make_handler(script, log_path, threading.Lock()))
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        # The handshake runs on the connection's own thread, so a client that gives up on the
        # certificate does not hold up the others.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
