#!/usr/bin/env python3
"""A loopback model hub for tests and benchmarks.

Serves the tree below --root at "/" + repository + "/resolve/main/" + file
(root/<repository>/<file> on disk) and any file of the tree at
"/__files/" + relative path. Binds 127.0.0.1 (port 0 unless --port) and prints
"PORT <n>" on its first output line.

A file may carry a sidecar "<file>.__behaviour" holding a JSON object that
changes how it is answered:
  {"status": 404}               answer with that HTTP status and no body
  {"redirect": "/__files/x"}    302 to that location
  {"no_length": true}           send the body without Content-Length
  {"break_after": 1000}         announce the full length, send 1000 bytes, drop
  {"pace_ms": 5}                sleep between 64 KiB pieces of the body
  {"stall_s": 20}               send nothing for that long, then drop; with
                                break_after: stall after those bytes instead
  {"content_length": 10**13}    announce this length instead of the file's
  {"endless": true}             no Content-Length; repeat the file until the
                                client hangs up
With --log, every request appends "<path>\t<user agent>" to that file.
"""
import argparse
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RESOLVE = "/resolve/main/"
PIECE = 64 * 1024


class Hub(BaseHTTPRequestHandler):
    root = "."
    log_path = None
    log_lock = threading.Lock()

    def log_message(self, *args):  # keep test output clean
        pass

    def record(self, path):
        if not self.log_path:
            return
        line = "%s\t%s\n" % (path, self.headers.get("User-Agent", ""))
        with self.log_lock, open(self.log_path, "a") as log:
            log.write(line)

    def local_file(self, path):
        if path.startswith("/__files/"):
            rel = path[len("/__files/"):]
        else:
            at = path.find(RESOLVE)
            if not path.startswith("/") or at <= 1:
                return None
            repo, name = path[1:at], path[at + len(RESOLVE):]
            rel = repo + "/" + name
        parts = rel.split("/")
        if any(p in ("", ".", "..") for p in parts):
            return None
        return os.path.join(self.root, *parts)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        self.record(self.path)
        local = self.local_file(path)
        behaviour = {}
        if local and os.path.isfile(local + ".__behaviour"):
            with open(local + ".__behaviour") as f:
                behaviour = json.load(f)
        stall = float(behaviour.get("stall_s", 0))
        if stall and "break_after" not in behaviour:
            time.sleep(stall)
            self.close_connection = True
            return
        if "status" in behaviour:
            self.send_response(int(behaviour["status"]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "redirect" in behaviour:
            self.send_response(302)
            self.send_header("Location", behaviour["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not local or not os.path.isfile(local):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(local)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if not behaviour.get("no_length") and not behaviour.get("endless"):
            self.send_header("Content-Length", str(behaviour.get("content_length", size)))
        self.end_headers()
        self.wfile.flush()
        with open(local, "rb") as body:
            if "break_after" in behaviour:
                self.wfile.write(body.read(int(behaviour["break_after"])))
                self.wfile.flush()
                if stall:
                    time.sleep(stall)
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if behaviour.get("endless"):
                content = body.read() or b"\0"
                self.close_connection = True
                try:
                    while True:
                        self.wfile.write(content)
                except OSError:
                    return
            pace = behaviour.get("pace_ms", 0) / 1000.0
            if not pace:
                self.connection.sendfile(body)
                return
            while True:
                piece = body.read(PIECE)
                if not piece:
                    break
                self.wfile.write(piece)
                self.wfile.flush()
                time.sleep(pace)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    Hub.root = os.path.abspath(args.root)
    Hub.log_path = args.log
    server = Server(("127.0.0.1", args.port), Hub)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
