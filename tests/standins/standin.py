"""What the loopback stand-ins have in common: a handler that logs nothing and sends JSON or
text replies, and a server on a free port of 127.0.0.1 that tells the test its port.
"""
import http.server
import json
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    # The test reads its own records; the server's request log would only fill its output.
    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=None, kind="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        names = {k.lower() for k in (headers or {})}
        if "content-type" not in names and body:
            self.send_header("Content-Type", kind)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def error(self, status, text):
        self.send(status, {"error": text})


def listen(handler, server_class=http.server.ThreadingHTTPServer):
    """A server on a free loopback port; a client that keeps its connection holds only its thread."""
    server = server_class(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    return server


def serve(server, port_file=None):
    """Tells the port, as the first line of standard output or in PORT_FILE (whole once it is
    there), then serves until stopped."""
    port = str(server.server_address[1])
    if port_file is None:
        print(port, flush=True)
    else:
        with open(port_file + ".tmp", "w") as f:
            f.write(port)
        os.rename(port_file + ".tmp", port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)
