#!/usr/bin/env python3
# A stand-in for ComfyUI in the launcher tests: prints what it was given,
# serves /system_stats on --listen/--port, and misbehaves on request.
import argparse
import http.server
import json
import os
import signal
import subprocess
import sys
import time

p = argparse.ArgumentParser()
p.add_argument("--listen", default="127.0.0.1")
p.add_argument("--port", type=int, required=True)
p.add_argument("--mode", default="normal")
p.add_argument("--flood-lines", type=int, default=20000)
p.add_argument("--flood-line-bytes", type=int, default=1000000)
a, _ = p.parse_known_args()

print("ARGS " + " ".join(sys.argv[1:]))
print("CWD " + os.getcwd())
for k in ("HF_TOKEN", "HUGGINGFACE_HUB_TOKEN", "PYTHONUNBUFFERED", "FROM_DOTENV"):
    print("ENV %s=%s" % (k, os.environ.get(k, "<unset>")))
sys.stderr.write("stderr line   \n")

if a.mode == "ignore-term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if a.mode == "grandchild":
    helper = subprocess.Popen(["sleep", "300"])
    print("GRANDCHILD %d" % helper.pid)
if a.mode == "flood":
    # A chatty start: many short lines, then one huge line (a dumped image),
    # then it serves as usual.
    out = sys.stdout
    for i in range(a.flood_lines):
        out.write("flood line %d\n" % i)
    out.write("B" * a.flood_line_bytes + "\n")
    out.write("FLOOD DONE\n")
    out.flush()
if a.mode == "never-ready":
    print("Starting server")
    while True:
        time.sleep(60)


# /object_info: two built-in node types plus those that the packs in
# custom_nodes list in their node_types.txt, as found at start (a pack
# installed later shows only after a restart, as with ComfyUI itself).
node_types = {"KSampler": {}, "CheckpointLoaderSimple": {}}
packs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "custom_nodes")
if os.path.isdir(packs):
    for pack in sorted(os.listdir(packs)):
        listed = os.path.join(packs, pack, "node_types.txt")
        if os.path.isfile(listed):
            for line in open(listed):
                if line.strip():
                    node_types[line.strip()] = {}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/object_info":
            body = json.dumps(node_types).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/system_stats":
            body = b'{"system": {}, "devices": []}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            print("UA " + str(self.headers.get("User-Agent")))
        elif self.path == "/crash":
            print("crashing")
            sys.stdout.flush()
            os._exit(3)
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass


if a.mode == "late":
    # Announces the start, answers only a while later, and never prints the
    # GUI line, so only the health poll can find it ready.
    print("Starting server")
    time.sleep(0.3)
server = http.server.HTTPServer((a.listen, a.port), Handler)
if a.mode != "late":
    print("To see the GUI go to: http://%s:%d" % (a.listen, a.port))
if a.mode == "close-output":
    # Closes its output and error and serves on, with both on the null device.
    sys.stdout.flush()
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    os.close(null)
    print("OUTPUT CLOSED")
server.serve_forever()
