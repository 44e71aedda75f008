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
  {"chunked": true}             send the body in chunks (HTTP/1.1), no length;
                                with break_after, drop before the last chunk
  {"etag": "...", "linked_etag": "...", "linked_size": 123}
                                send ETag, X-Linked-Etag, X-Linked-Size (as the
                                hub does for LFS files)
  {"no_range": true}            ignore Range headers (answer 200, whole file)
Without "no_range", a request with "Range: bytes=N-" gets 206 and the bytes
from N on (Content-Range "bytes N-<last>/<size>").
With --log, every request appends "<path>\t<user agent>\t<range>" to that
file.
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
        line = "%s\t%s\t%s\n" % (path, self.headers.get("User-Agent", ""), self.headers.get("Range", ""))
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

    def range_start(self, behaviour, size):
        """N of a "Range: bytes=N-" request the file can honour, else 0."""
        wanted = self.headers.get("Range", "")
        if behaviour.get("no_range") or not wanted.startswith("bytes=") or not wanted.endswith("-"):
            return 0
        try:
            start = int(wanted[len("bytes="):-1])
        except ValueError:
            return 0
        return start if 0 < start < size else 0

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
        start = self.range_start(behaviour, size)
        chunked = behaviour.get("chunked", False)
        if chunked:
            self.protocol_version = "HTTP/1.1"
            self.close_connection = True
        self.send_response(206 if start else 200)
        self.send_header("Content-Type", "application/octet-stream")
        for header, key in (("ETag", "etag"), ("X-Linked-Etag", "linked_etag"), ("X-Linked-Size", "linked_size")):
            if key in behaviour:
                self.send_header(header, str(behaviour[key]))
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
        elif not behaviour.get("no_length") and not behaviour.get("endless"):
            self.send_header("Content-Length", str(behaviour.get("content_length", size - start)))
        self.end_headers()
        self.wfile.flush()
        with open(local, "rb") as body:
            body.seek(start)
            if chunked:
                content = body.read()
                if "break_after" in behaviour:
                    content = content[:int(behaviour["break_after"])]
                for at in range(0, len(content), PIECE):
                    piece = content[at:at + PIECE]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                if "break_after" in behaviour:
                    self.wfile.flush()
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
                return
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
                self.connection.sendfile(body, start)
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
