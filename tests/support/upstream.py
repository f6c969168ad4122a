#!/usr/bin/env python3
"""An upstream service for the gateway's tests, on 127.0.0.1.

    upstream.py [--port N] [--cert PEM --key PEM]

Prints "listening PORT" once it accepts connections (port 0: one the system
chooses). HTTP/1.1 with keep-alive; with --cert and --key it speaks TLS.

What it serves:

  POST <token path>      the token endpoint ("/auth" unless /_control/token
                         names others): by default 200 {"token": "tok-N"}, N
                         counting the tokens issued; /_control/token can queue
                         other answers, used one per request before the default
                         comes back.
  GET /events/NAME       an event stream (chunked, text/event-stream) that needs
                         "authorization: Bearer T" with a token T issued here,
                         else 401. /_control/push writes into every open stream
                         of NAME, /_control/close ends them (the last chunk,
                         then the connection closes).
  GET /wrongtype/NAME    200 with content-type text/html and a short body.
  ANY /closing/MS       200 "closing" (with a content-length, no "connection:
                         close"), then the connection ends MS milliseconds
                         later (0: at once), counted in "closed".
  ANY /silent/           no answer ever; once the client ends the connection,
                         counted in "abandoned".
  ANY /deaf/             reads the head only, never the body, and never
                         answers: a client's request body stops once the
                         connection's buffers are full. The client's port
                         is kept in "deaf_ports".
  ANY /status/NNN[...]   status NNN with its own CORS, vary and hop-by-hop
                         fields (connection naming x-hop, x-hop, keep-alive,
                         proxy-connection, trailer, upgrade) and the body
                         "status NNN".
  ANY anything else      200 application/json echo: {"method", "target" (the
                         raw request target), "headers" ([name, value] in
                         arrival order), "body_length", "body_sha256"}.

Control (POST, JSON body, answered with JSON):

  /_control/token   {"paths": [..]} token paths; {"answers": [{"status": S,
                    "body": TEXT, "delay": SECONDS}, ..]} answers to queue;
                    {"reset": true} forgets issued tokens and queued answers
  /_control/push    {"stream": NAME, "text": RAW} -> {"written": number of streams}
  /_control/close   {"stream": NAME} -> {"closed": number of streams}
  /_control/state   -> {"open": {NAME: n}, "opened": {NAME: total},
                        "token_requests": [{"path", "headers", "body"}..],
                        "stream_requests": [{"path", "authorization"}..],
                        "requests": ["METHOD target"..] (the others),
                        "closed": connections ended by /closing/,
                        "abandoned": connections ended by the client at /silent/,
                        "deaf_ports": the client ports of the requests to /deaf/}
"""
import argparse
import ctypes
import hashlib
import json
import os
import queue
import signal
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {
    "token_paths": {"/auth"},
    "answers": [],          # queued token answers
    "issued": [],           # tokens issued so far
    "streams": {},          # name -> list of queues of open streams
    "opened": {},           # name -> streams opened in total
    "token_requests": [],
    "stream_requests": [],
    "requests": [],         # "METHOD target" of every other request
    "closed": 0,            # connections ended by /closing/
    "abandoned": 0,         # connections ended by the client at /silent/
    "deaf_ports": [],       # client ports of the requests to /deaf/
}

HOP_FIELDS = [
    ("Access-Control-Allow-Origin", "https://upstream.example"),
    ("Vary", "accept-encoding"),
    ("Connection", "x-hop"),
    ("X-Hop", "dropped"),
    ("Keep-Alive", "timeout=30"),
    ("Proxy-Connection", "keep-alive"),
    ("Trailer", "x-trailer"),
    ("Upgrade", "websocket"),
    ("X-Kept", "kept"),
]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "upstream-test"
    sys_version = ""

    def log_message(self, *args):
        pass

    # -- helpers

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(n) if n else b""

    def answer(self, status, body, content_type="application/json", extra=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def answer_json(self, value, status=200):
        self.answer(status, json.dumps(value))

    def raw_target(self):
        # The request line as sent: http.server reduces a leading "//" in
        # self.path, the echo must not.
        parts = self.requestline.split(" ")
        return parts[1] if len(parts) == 3 else self.path

    def path_only(self):
        return self.raw_target().split("?", 1)[0]

    # -- dispatch

    def handle_any(self):
        path = self.path_only()
        if path.startswith("/deaf/"):
            return self.deaf()
        body = self.read_body()
        if path.startswith("/_control/"):
            return self.control(path[len("/_control/"):], json.loads(body or b"{}"))
        with LOCK:
            token_path = path in STATE["token_paths"]
        if self.command == "POST" and token_path:
            return self.token(path, body)
        if self.command == "GET" and path.startswith("/events/"):
            return self.events(path[len("/events/"):])
        with LOCK:
            STATE["requests"].append(self.command + " " + self.raw_target())
        if path.startswith("/wrongtype/"):
            return self.answer(200, "<p>not a stream</p>", "text/html")
        if path.startswith("/silent/"):
            return self.silent()
        if path.startswith("/closing/"):
            return self.closing(int(path[len("/closing/"):] or 0))
        if path.startswith("/status/"):
            status = int(path[len("/status/"):len("/status/") + 3])
            return self.answer(status, "status %d" % status, "text/plain", HOP_FIELDS)
        self.answer_json({
            "method": self.command,
            "target": self.raw_target(),
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_length": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(),
        })

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_TRACE = handle_any

    def __getattr__(self, name):
        # Extension methods (do_PURGE, ...) are served like the others.
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)

    def closing(self, ms):
        self.answer(200, "closing", "text/plain")
        self.wfile.flush()
        if ms:
            threading.Event().wait(ms / 1000)
        try:
            self.connection.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        with LOCK:
            STATE["closed"] += 1
        self.close_connection = True

    def deaf(self):
        # Reads nothing more from the connection and never answers; the
        # thread stays until the process ends.
        with LOCK:
            STATE["requests"].append(self.command + " " + self.raw_target())
            STATE["deaf_ports"].append(self.client_address[1])
        self.close_connection = True
        threading.Event().wait()

    def silent(self):
        # Waits for the client to end the connection, never answering.
        try:
            while self.connection.recv(65536):
                pass
        except OSError:
            pass
        with LOCK:
            STATE["abandoned"] += 1
        self.close_connection = True

    # -- token endpoint

    def token(self, path, body):
        with LOCK:
            STATE["token_requests"].append({
                "path": self.raw_target(),
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            queued = STATE["answers"].pop(0) if STATE["answers"] else None
            if queued is None:
                token = "tok-%d" % (len(STATE["issued"]) + 1)
                STATE["issued"].append(token)
        if queued is None:
            return self.answer_json({"token": token})
        if queued.get("delay"):
            threading.Event().wait(queued["delay"])
        text = queued.get("body", "")
        try:
            value = json.loads(text)
            if isinstance(value, dict) and isinstance(value.get("token"), str):
                with LOCK:
                    STATE["issued"].append(value["token"])
        except ValueError:
            pass
        self.answer(queued.get("status", 200), text)

    # -- event streams

    def events(self, name):
        auth = self.headers.get("Authorization")
        with LOCK:
            STATE["stream_requests"].append({"path": self.raw_target(), "authorization": auth})
            valid = auth is not None and auth.startswith("Bearer ") and auth[7:] in STATE["issued"]
        if not valid:
            return self.answer(401, "token required", "text/plain")
        q = queue.Queue()
        with LOCK:
            STATE["streams"].setdefault(name, []).append(q)
            STATE["opened"][name] = STATE["opened"].get(name, 0) + 1
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            while True:
                item = q.get()
                if item is None:
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
                    self.close_connection = True
                    return
                data = item.encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
        except OSError:
            self.close_connection = True
        finally:
            with LOCK:
                STATE["streams"][name].remove(q)

    # -- control

    def control(self, what, args):
        with LOCK:
            if what == "token":
                if args.get("reset"):
                    STATE["answers"].clear()
                    STATE["issued"].clear()
                    STATE["token_requests"].clear()
                if "paths" in args:
                    STATE["token_paths"] = set(args["paths"])
                STATE["answers"].extend(args.get("answers", []))
                return self.answer_json({"queued": len(STATE["answers"])})
            if what == "push":
                targets = list(STATE["streams"].get(args["stream"], []))
                for q in targets:
                    q.put(args["text"])
                return self.answer_json({"written": len(targets)})
            if what == "close":
                targets = list(STATE["streams"].get(args["stream"], []))
                for q in targets:
                    q.put(None)
                return self.answer_json({"closed": len(targets)})
            if what == "state":
                return self.answer_json({
                    "open": {k: len(v) for k, v in STATE["streams"].items()},
                    "opened": dict(STATE["opened"]),
                    "token_requests": STATE["token_requests"],
                    "stream_requests": STATE["stream_requests"],
                    "requests": STATE["requests"],
                    "closed": STATE["closed"],
                    "abandoned": STATE["abandoned"],
                    "deaf_ports": STATE["deaf_ports"],
                })
        self.answer_json({"error": "unknown control " + what}, 404)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def die_with_parent():
    # A test that crashes runs no destructor: the upstream goes with it.
    parent = os.getppid()
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        return
    if os.getppid() != parent:
        sys.exit(0)


def main():
    die_with_parent()
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    server = Server(("127.0.0.1", a.port), Handler)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
