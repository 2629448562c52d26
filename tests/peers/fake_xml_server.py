#!/usr/bin/env python3
"""Scripted server of the older XML interface for client-session tests.

Usage: fake_xml_server.py --script FILE --log FILE [--max-lifetime SECONDS]

Listens on 127.0.0.1 at a port picked by the system and prints "PORT <n>" on
standard output. Each GET takes the next entry of the script's "answers"
list (the last one is reused):

  {"status": 200, "body": "<RESULT STATUS=\\"OK\\"/>", "set_cookie": "abc"}

"status" defaults to 200, "body" to empty; with "set_cookie" the answer
carries "Set-Cookie: PHPSESSID=<value>; path=/". Answers are HTTP/1.0 and
the connection closes after each. Every request is appended to the log file
as one JSON line {"target": path, "cookie": Cookie header or null}. The
server ends by itself when its parent process dies or its maximum lifetime
has passed.
"""

import http.server
import json
import sys
import threading

import scripted_peer


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        server = self.server
        with server.lock:
            answers = server.script.get("answers", [{}])
            answer = answers[min(server.served, len(answers) - 1)]
            server.served += 1
            with open(server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps({"target": self.path,
                                    "cookie": self.headers.get("Cookie")}) + "\n")
        body = answer.get("body", "").encode("utf-8")
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "text/xml")
        if "set_cookie" in answer:
            self.send_header("Set-Cookie", "PHPSESSID=%s; path=/" % answer["set_cookie"])
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    script, log_path = scripted_peer.start()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.script = script
    server.log_path = log_path
    server.lock = threading.Lock()
    server.served = 0
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
