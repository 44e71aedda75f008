"""Throughput and latency of vorel-serve under concurrent clients, run by hand.

usage: /usr/bin/python3 bench/serve_bench.py BUILD_DIR [--seconds 5] [--rounds 3] [--threads 2]

Clients send one short text per request to POST /v1/embeddings (wrk, keep-alive
connections, 1, 8 and 64 at once). Servers, all on a realistic-shape encoder
(6 layers, hidden 384, full BERT vocabulary) generated on first use:
  onnx batched    vorel-serve --model-dir (dynamic batching, the defaults)
  onnx single     the same with --max-batch-requests 1 (one request per library call)
  gguf batched    vorel-serve --gguf on the GGUF twin of the same weights
  gguf single     the same with --max-batch-requests 1
  gguf pool       gguf batched with --llama-pool (each call's texts spread over llama.cpp contexts)
  llama-server    llama.cpp's own server (--embedding) on the same GGUF file and threads,
                  built here from the source tree the bootstrap keeps (outside git)
Every server stays up; rounds interleave them and the figures are medians.
Prints texts per second, the batched/single ratios, vorel/llama-server, and p50/p99 latency
at 64 clients. Each round also times the library alone on the same texts (bench/embed_calls_bench:
calls of 64 texts against calls of one), the most batching can give over single requests when
HTTP costs nothing.
"""
import argparse
import json
import os
import re
import select
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
DEPS = os.environ.get("VOREL_DEPS_DIR", os.path.expanduser("~/.cache/libvorel-deps"))
LLAMA = os.path.join(DEPS, "llama-npm-3.21.1")
WORK = os.environ.get("SERVE_BENCH_DIR", os.path.expanduser("~/.cache/libvorel-bench/serve"))
WORDS = ("the a cat dog market river music stock guitar ocean forest city train window garden "
         "bright quiet fast slow old new small large happy tired reads plays sells builds").split()


def realistic_model():
    out = os.path.join(WORK, "realistic-encoder")
    if not os.path.exists(os.path.join(out, "model-f32.gguf")):
        print("generating the realistic-shape encoder into", out, file=sys.stderr)
        env = dict(os.environ, PYTHONPATH=os.path.join(LLAMA, "src", "gguf-py"))
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tools", "fixtures", "make_fixtures.py"),
                        "encoder", "--preset", "realistic", "--gguf", "f32", "--vocab-gguf",
                        os.path.join(LLAMA, "src", "models", "ggml-vocab-bert-bge.gguf"), "--out", out],
                       env=env, check=True)
    return out


def llama_server():
    build = os.path.join(LLAMA, "build-server")
    peer = os.path.join(build, "bin", "llama-server")
    if not os.access(peer, os.X_OK):
        print("building llama-server into", build, file=sys.stderr)
        subprocess.run(["cmake", "-S", os.path.join(LLAMA, "src"), "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUILD_SHARED_LIBS=OFF", "-DLLAMA_BUILD_TESTS=OFF", "-DLLAMA_BUILD_EXAMPLES=OFF",
                        "-DLLAMA_BUILD_TOOLS=ON", "-DLLAMA_BUILD_SERVER=ON", "-DLLAMA_CURL=OFF",
                        "-DGGML_NATIVE=ON"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "-j2", "--target", "llama-server"], check=True,
                       stdout=subprocess.DEVNULL)
    return peer


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, name, argv, ready_line=None, port=None):
        self.name = name
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.log, text=True)
        if ready_line:  # vorel-serve prints its address
            ready, _, _ = select.select([self.proc.stdout], [], [], 300)
            line = self.proc.stdout.readline() if ready else ""
            self.port = int(re.search(r":(\d+)$", line.strip()).group(1))
        else:
            self.port = port
            deadline = time.time() + 300
            while True:
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=2) as r:
                        if r.status == 200:
                            break
                except Exception:  # noqa: BLE001 - still loading
                    pass
                if time.time() > deadline or self.proc.poll() is not None:
                    raise SystemExit("%s did not start" % name)
                time.sleep(0.5)
        self.url = "http://127.0.0.1:%d/v1/embeddings" % self.port

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)


def lua_script(texts):
    body = "\n".join('  %s,' % json.dumps(json.dumps({"input": t, "model": "bench"})) for t in texts)
    return ("local bodies = {\n%s\n}\nlocal i = 0\n"
            "request = function()\n  i = i %% #bodies + 1\n"
            "  return wrk.format('POST', nil, {['Content-Type'] = 'application/json'}, bodies[i])\nend\n"
            "done = function(summary, latency, requests)\n"
            "  io.write(string.format('RESULT %%d %%d %%d %%f %%f\\n', summary.requests, "
            "summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write + "
            "summary.errors.timeout, summary.duration, latency:percentile(50), latency:percentile(99)))\nend\n"
            % body)


def measure(url, clients, seconds, script):
    threads = 1 if clients == 1 else 2
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % clients, "-d%ds" % seconds, "--timeout", "30s",
                          "-s", script, url], capture_output=True, text=True, check=True).stdout
    requests, errors, duration_us, p50_us, p99_us = re.search(r"RESULT (\d+) (\d+) (\d+) (\S+) (\S+)", out).groups()
    if int(errors):
        print("  %s errors at %d clients" % (errors, clients), file=sys.stderr)
    return int(requests) / (int(duration_us) / 1e6), float(p50_us) / 1000, float(p99_us) / 1000


def library_pass(calls_bench, model, texts_file, batch, threads):
    out = subprocess.run([calls_bench, model, texts_file, str(batch), str(threads), "1"], capture_output=True,
                         text=True, check=True).stdout
    seconds, calls = re.search(r"pass (\S+) (\d+)", out).groups()
    return float(seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--no-peer", action="store_true", help="leave llama-server out")
    args = parser.parse_args()
    serve = os.path.join(os.path.abspath(args.build), "tools", "vorel-serve")
    model = realistic_model()
    gguf = os.path.join(model, "model-f32.gguf")
    peer = None if args.no_peer else llama_server()
    texts = [" ".join(WORDS[(i * 7 + k * (i % 5 + 2)) % len(WORDS)] for k in range(6 + i % 7)) for i in range(2000)]
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(lua_script(texts))
        script = f.name
    calls_bench = os.path.join(os.path.abspath(args.build), "bench", "embed_calls_bench")
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("\n".join(texts[:640]) + "\n")
        texts_file = f.name
    ceiling = []
    common = ["--port", "0", "--quiet", "--threads", str(args.threads)]
    port = free_port()
    servers = [
        Server("onnx batched", [serve, "--model-dir", model] + common, True),
        Server("onnx single", [serve, "--model-dir", model, "--max-batch-requests", "1"] + common, True),
        Server("gguf batched", [serve, "--gguf", gguf] + common, True),
        Server("gguf single", [serve, "--gguf", gguf, "--max-batch-requests", "1"] + common, True),
        Server("gguf pool", [serve, "--gguf", gguf, "--llama-pool"] + common, True),
    ]
    if peer:
        servers.append(Server("llama-server", [peer, "-m", gguf, "--embedding", "--pooling", "mean", "-t", str(args.threads),
                                "-tb", str(args.threads), "-c", "8192", "-np", "16", "-b", "2048", "-ub", "2048",
                                "--host", "127.0.0.1", "--port", str(port), "--log-disable"], port=port))
    concurrency = (1, 8, 64)
    results = {(s.name, c): [] for s in servers for c in concurrency}
    try:
        for s in servers:
            measure(s.url, 8, 1, script)  # warm-up
        for r in range(args.rounds):
            for c in concurrency:
                for s in servers:
                    results[(s.name, c)].append(measure(s.url, c, args.seconds, script))
            ceiling.append(library_pass(calls_bench, model, texts_file, 1, args.threads) /
                           library_pass(calls_bench, model, texts_file, 64, args.threads))
            print("round %d done" % (r + 1), file=sys.stderr)
    finally:
        for s in servers:
            s.stop()
        os.unlink(script)
        os.unlink(texts_file)

    def med(name, c, k=0):
        return statistics.median(x[k] for x in results[(name, c)])

    def ratio(a, b, c):
        return med(a, c) / med(b, c) if med(b, c) > 0 else float("nan")

    print("load: %s" % subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    print("texts/s, one short text per request, %d threads per server, median of %d rounds of %d s"
          % (args.threads, args.rounds, args.seconds))
    print("%-14s" % "clients" + "".join("%12d" % c for c in concurrency))
    for s in servers:
        print("%-14s" % s.name + "".join("%12.1f" % med(s.name, c) for c in concurrency))
    for c in concurrency:
        line = "clients %2d: onnx batched/single %.2fx  gguf batched/single %.2fx" % (
            c, ratio("onnx batched", "onnx single", c), ratio("gguf batched", "gguf single", c))
        if peer:
            line += "  gguf batched/llama-server %.2fx  gguf pool/llama-server %.2fx" % (
                ratio("gguf batched", "llama-server", c), ratio("gguf pool", "llama-server", c))
        print(line)
    print("the library alone, ONNX, 640 of the texts: calls of 64 / calls of 1 = %.2fx (median of %d)"
          % (statistics.median(ceiling), len(ceiling)))
    print("latency at 64 clients (ms):")
    for s in servers:
        print("  %-14s p50 %8.2f  p99 %8.2f" % (s.name, med(s.name, 64, 1), med(s.name, 64, 2)))


if __name__ == "__main__":
    main()
