#!/usr/bin/python3
"""Loopback stand-in for the update server, over https.

GET /api/v1/updates/{target}/{arch} answers DIR/manifest.json (204 when it is missing);
GET /files/NAME answers DIR/NAME. Every requested path is appended to DIR/requests.log.
Usage: update_server.py DIR CERT KEY PORT_FILE
"""
import os
import ssl
import sys

import standin

root, cert, key, port_file = sys.argv[1:5]


class Handler(standin.Handler):
    # Every reply names its type, an empty one too.
    def send(self, status, body=b"", kind="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(self.path + "\n")
        parts = self.path.split("/")
        if self.path.startswith("/api/v1/updates/") and len(parts) == 6:
            path = os.path.join(root, "manifest.json")
            if not os.path.exists(path):
                return self.send(204)
            with open(path, "rb") as f:
                return self.send(200, f.read(), "application/json")
        if self.path.startswith("/files/") and "/" not in self.path[7:] and self.path[7:] not in ("", ".", ".."):
            path = os.path.join(root, self.path[7:])
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    return self.send(200, f.read())
        self.send(404)


server = standin.listen(Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
standin.serve(server, port_file)
