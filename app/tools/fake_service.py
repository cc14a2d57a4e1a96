#!/usr/bin/env python3
"""A stand-in for the background service's control socket, for running the
real app without the engine. One JSON line in, one JSON line out, then the
connection is closed, as the service does.

    fake_service.py SOCKET STATUS_FILE [LOG_FILE]

`status` is answered with the JSON object in STATUS_FILE, read anew for every
request so a demo can change it while the app runs. `decide` and `reload`
are answered with {"ok": true}. Every request line is appended to LOG_FILE
when one is given. The socket file is removed when the stand-in ends.
"""

import json
import os
import signal
import socket
import sys


def answer(request, status_file):
    cmd = request.get("cmd")
    if cmd == "status":
        with open(status_file, encoding="utf-8") as f:
            return json.load(f)
    if cmd in ("decide", "reload"):
        return {"ok": True, "error": None}
    return {"ok": False, "error": "unknown command"}


def serve(path, status_file, log_file):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o600)
    server.listen(4)
    print(f"fake service listening on {path}", flush=True)
    try:
        while True:
            conn, _ = server.accept()
            with conn:
                data = b""
                while not data.endswith(b"\n"):
                    chunk = conn.recv(16384)
                    if not chunk:
                        break
                    data += chunk
                try:
                    request = json.loads(data.decode("utf-8"))
                    reply = answer(request, status_file)
                except (ValueError, OSError) as e:
                    reply = {"ok": False, "error": str(e)}
                if log_file:
                    with open(log_file, "a", encoding="utf-8") as log:
                        log.write(data.decode("utf-8", "replace").rstrip("\n") + "\n")
                conn.sendall(json.dumps(reply, separators=(",", ":")).encode("utf-8") + b"\n")
    finally:
        server.close()
        os.unlink(path)


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    # Ended by a signal, the stand-in still removes its socket file.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        serve(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else None)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
