#!/usr/bin/python3
"""Stand-in for an Ollama embedding server on 127.0.0.1, recording every request.

GET /api/tags answers 200 {"models": []}. POST /api/embed answers vectors chosen by the word in
MODE_FILE (read at each request): "reverse" gives the query [1, 0] and input i the vector
[i, 1], so later inputs are more similar and a re-rank reverses the full-text order; "short"
gives one vector fewer than inputs; "fail" answers 500. Each request is appended to LOG as a
JSON line [method, path, body or null]. The chosen port is written to PORT_FILE.
Usage: ollama.py PORT_FILE LOG MODE_FILE
"""
import json
import sys

import standin

port_file, log_file, mode_file = sys.argv[1:4]


class Handler(standin.Handler):
    def record(self, body):
        with open(log_file, "a") as f:
            f.write(json.dumps([self.command, self.path, body]) + "\n")

    def do_GET(self):
        self.record(None)
        if self.path == "/api/tags":
            self.send(200, {"models": []})
        else:
            self.send(404, {"error": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length).decode())
        self.record(body)
        if self.path != "/api/embed":
            return self.send(404, {"error": "not found"})
        mode = open(mode_file).read().strip()
        inputs = body.get("input", [])
        vectors = [[1.0, 0.0]] + [[float(i), 1.0] for i in range(1, len(inputs))]
        if mode == "short":
            vectors = vectors[:-1]
        if mode == "fail":
            return self.send(500, {"error": "model not loaded"})
        self.send(200, {"model": body.get("model"), "embeddings": vectors})


standin.serve(standin.listen(Handler), port_file)
