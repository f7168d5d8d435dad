#!/usr/bin/env python3
"""The WebSocket benchmark: unpaced output of a file (50 MB by default) through
our WSConn (bench_websocket) to a local server that drains it, against the same
server fed the same bytes by independent clients (npm ws, python websockets).
Each server of tests/peers (node, python) is measured in turn; each figure is
the best of --runs runs, in seconds and MB/s.

Usage: bench/websocket.py BUILD_DIR [--mb 50] [--runs 3]
"""
import argparse
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NODE_PATH = os.path.join(ROOT, "build", "node", "node_modules")


def start_server(kind):
    env = dict(os.environ, NODE_PATH=NODE_PATH)
    cmd = (["node", os.path.join(ROOT, "tests", "peers", "ws_peer.js")] if kind == "node" else
           ["/usr/bin/python3", os.path.join(ROOT, "tests", "peers", "ws_peer.py")])
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, env=env, text=True)
    line = proc.stdout.readline().split()
    return proc, int(line[1])


def best(cmd, runs):
    env = dict(os.environ, NODE_PATH=NODE_PATH)
    times = []
    for _ in range(runs):
        out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            return None, out.stderr.strip()
        times.append(float(out.stdout.strip()))
    return min(times), ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--mb", type=int, default=50)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    size = args.mb * 1000 * 1000
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(os.urandom(size))
        f.flush()
        clients = [
            ("kromlet WSConn", lambda port: [os.path.join(args.build, "bench_websocket"),
                                             str(port), f.name]),
            ("npm ws client", lambda port: ["node", os.path.join(ROOT, "bench", "ws_client.js"),
                                            "ws://127.0.0.1:%d" % port, f.name]),
            ("python websockets client",
             lambda port: ["/usr/bin/python3", os.path.join(ROOT, "bench", "ws_client.py"),
                           "ws://127.0.0.1:%d" % port, f.name]),
        ]
        print("unpaced %d MB as one binary message, best of %d runs" % (args.mb, args.runs))
        for server in ("node", "python"):
            proc, port = start_server(server)
            try:
                print("server: %s peer (tests/peers)" % server)
                for name, cmd in clients:
                    secs, err = best(cmd(port), args.runs)
                    if secs is None:
                        print("  %-26s failed: %s" % (name, err))
                    else:
                        print("  %-26s %7.3f s  %7.1f MB/s" % (name, secs, args.mb / secs))
            finally:
                proc.terminate()
                proc.wait()


if __name__ == "__main__":
    sys.exit(main())
