"""vorel-serve under real HTTP clients: curl, Python requests and httpx, the
OpenAI JavaScript client and wrk. Every server starts on port 0 and is stopped
by its pid; vectors are compared with the library's own (serve_reference)."""
import argparse
import base64
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import httpx
import requests

ARGS = None
WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa "
         "quebec romeo sierra tango uniform victor whiskey xray yankee zulu river mountain garden window "
         "music guitar market stock ocean forest").split()


def text_for(n, length=8):
    """A distinct, deterministic text for each n."""
    words = [WORDS[(n * 7 + i * (n % 5 + 1)) % len(WORDS)] for i in range(length)]
    return " ".join(words) + " " + str(n)


class Server:
    def __init__(self, *args, env_extra=None, quiet=True):
        env = dict(os.environ)
        env.pop("VOREL_API_KEY", None)
        env.update(env_extra or {})
        self.log = tempfile.NamedTemporaryFile(prefix="vorel-serve-", suffix=".log", delete=False)
        argv = [ARGS.server, "--port", "0", *args] + (["--quiet"] if quiet else [])
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.log, text=True, env=env)
        ready, _, _ = select.select([self.proc.stdout], [], [], 120)
        line = self.proc.stdout.readline() if ready else ""
        match = re.search(r"listening on http://([0-9.]+):(\d+)", line)
        if not match:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("server did not start: %r\n%s" % (line, self.read_log()))
        self.port = int(match.group(2))
        self.url = "http://127.0.0.1:%d" % self.port

    def read_log(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.proc.stdout.close()
            self.log.close()
            os.unlink(self.log.name)

    def metric(self, name, labels=""):
        text = requests.get(self.url + "/metrics", timeout=10).text
        match = re.search(r"^%s%s (\S+)$" % (re.escape(name), re.escape(labels)), text, re.M)
        return float(match.group(1)) if match else 0.0


def reference(mode, path, texts, extra=None):
    argv = [ARGS.reference, mode, path] + ([str(extra)] if extra is not None else [])
    out = subprocess.run(argv, input="\n".join(texts) + "\n", capture_output=True, text=True, check=True).stdout
    return out.splitlines()


def dense_reference(path, texts, dimensions=None):
    return [[float(x) for x in line.split()] for line in reference("dense", path, texts, dimensions)]


def assert_vectors_close(test, got, want, tolerance=1e-6):
    test.assertEqual(len(got), len(want))
    for row, (g, w) in enumerate(zip(got, want)):
        test.assertEqual(len(g), len(w), "row %d" % row)
        worst = max(abs(a - b) for a, b in zip(g, w))
        test.assertLessEqual(worst, tolerance, "row %d differs by %g" % (row, worst))


def model(name):
    return os.path.join(ARGS.fixtures, "models", name)


class OnnxServer(unittest.TestCase):
    """One server with a dense model, a reranker and a sparse model."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server("--model-dir", model("tiny-bert"), "--reranker-dir", model("tiny-cross-encoder"),
                            "--sparse-dir", model("tiny-splade"), "--read-timeout", "2")
        cls.url = cls.server.url

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0

    def test_curl_routes(self):
        def curl(*args):
            out = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", *args], capture_output=True, text=True,
                                 check=True).stdout
            body, _, code = out.rpartition("\n")
            return int(code), body
        code, body = curl(self.url + "/health")
        self.assertEqual(code, 200)
        code, body = curl(self.url + "/info")
        info = json.loads(body)
        self.assertEqual((code, info["dimension"], info["max_client_batch_size"]), (200, 32, 32))
        self.assertEqual(info["max_batch_tokens"], 16384)
        code, body = curl("-H", "Content-Type: application/json", "-d", '{"inputs": "a cat sits on the mat"}',
                          self.url + "/embed")
        self.assertEqual(code, 200)
        assert_vectors_close(self, json.loads(body), dense_reference(model("tiny-bert"), ["a cat sits on the mat"]))
        code, body = curl(self.url + "/v1/models")
        self.assertEqual((code, json.loads(body)["data"][0]["object"]), (200, "model"))

    def test_kept_alive_connection_answers_without_waiting(self):
        # Headers and body go out as two writes: with Nagle's algorithm on the
        # server's socket each answer after the first waited for the client's
        # delayed acknowledgement (up to 40 ms; 25 answers took 0.68 s).
        with requests.Session() as session:
            session.get(self.url + "/health").raise_for_status()
            started = time.monotonic()
            for _ in range(25):
                session.get(self.url + "/health").raise_for_status()
            self.assertLess(time.monotonic() - started, 0.3)

    def test_embed_routes_equal_the_library(self):
        texts = [text_for(i, 3 + i) for i in range(12)] + ["", "ünïcödé text, with punctuation!"]
        want = dense_reference(model("tiny-bert"), texts)
        got = requests.post(self.url + "/embed", json={"inputs": texts}).json()
        assert_vectors_close(self, got, want)
        single = requests.post(self.url + "/embed", json={"inputs": texts[3], "truncate": True}).json()
        assert_vectors_close(self, single, want[3:4])
        cut = requests.post(self.url + "/embed", json={"inputs": texts[:3], "dimensions": 12}).json()
        assert_vectors_close(self, cut, dense_reference(model("tiny-bert"), texts[:3], 12))
        with httpx.Client(base_url=self.url) as client:
            floats = client.post("/v1/embeddings", json={"input": texts, "model": "m"}).json()
            self.assertEqual(floats["object"], "list")
            self.assertEqual(floats["model"], "m")
            self.assertEqual([d["index"] for d in floats["data"]], list(range(len(texts))))
            assert_vectors_close(self, [d["embedding"] for d in floats["data"]], want)
            cut = client.post("/v1/embeddings", json={"input": texts[:2], "dimensions": 8}).json()
            assert_vectors_close(self, [d["embedding"] for d in cut["data"]],
                                 dense_reference(model("tiny-bert"), texts[:2], 8))
            packed = client.post("/v1/embeddings", json={"input": texts[:2], "encoding_format": "base64"}).json()
            rows = [list(struct.unpack("<%df" % len(want[0]), base64.b64decode(d["embedding"])))
                    for d in packed["data"]]
            assert_vectors_close(self, rows, want[:2])
            # prompt_tokens counts the special tokens too: the ids /tokenize gives.
            ids = client.post("/tokenize", json={"inputs": texts[:2]}).json()
            self.assertEqual(packed["usage"]["prompt_tokens"], sum(len(r) for r in ids))
            self.assertEqual(packed["usage"]["total_tokens"], packed["usage"]["prompt_tokens"])

    def test_openai_javascript_client(self):
        texts = [text_for(100 + i) for i in range(5)]
        script = ("const m = require(process.argv[1]); const OpenAI = m.OpenAI || m.default || m;"
                  "const client = new OpenAI({apiKey: 'unused', baseURL: process.argv[2]});"
                  "client.embeddings.create({model: 'tiny', input: JSON.parse(process.argv[3])})"
                  ".then(r => console.log(JSON.stringify(r)), e => { console.error(e); process.exit(1); });")
        out = subprocess.run([ARGS.node, "-e", script, ARGS.openai, self.url + "/v1", json.dumps(texts)],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        answer = json.loads(out.stdout)
        assert_vectors_close(self, [d["embedding"] for d in answer["data"]], dense_reference(model("tiny-bert"), texts))
        self.assertGreater(answer["usage"]["prompt_tokens"], 0)

    def test_64_concurrent_clients_get_their_own_rows(self):
        texts = {c: [text_for(1000 + c * 4 + k, 4 + (c + k) % 20) for k in range(1 + c % 4)] for c in range(64)}
        # Odd clients ask for the first 16 dimensions: such requests never share a call with full ones.
        want = {}
        for dims in (None, 16):
            clients = [c for c in range(64) if (c % 2 == 1) == (dims is not None)]
            rows = dense_reference(model("tiny-bert"), [t for c in clients for t in texts[c]], dims)
            for c in clients:
                want[c], rows = rows[:len(texts[c])], rows[len(texts[c]):]
        results, errors = {}, []
        barrier = threading.Barrier(64)

        def client(c):
            try:
                with requests.Session() as s:
                    barrier.wait()
                    for _ in range(3):
                        body = {"inputs": texts[c], **({"dimensions": 16} if c % 2 else {})}
                        r = s.post(self.url + "/embed", json=body, timeout=60)
                        r.raise_for_status()
                        results.setdefault(c, []).append(r.json())
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))
        threads = [threading.Thread(target=client, args=(c,)) for c in range(64)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        for c in range(64):
            for got in results[c]:
                assert_vectors_close(self, got, want[c])

    def test_wrk_load_run_has_no_errors(self):
        body = json.dumps({"inputs": [text_for(7), text_for(8)]})
        with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as script:
            script.write('wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n'
                         % json.dumps(body))
        try:
            out = subprocess.run(["wrk", "-t2", "-c16", "-d8s", "--timeout", "10s", "-s", script.name,
                                  self.url + "/embed"], capture_output=True, text=True, timeout=60)
        finally:
            os.unlink(script.name)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertNotIn("Non-2xx", out.stdout)
        self.assertNotIn("Socket errors", out.stdout)
        self.assertRegex(out.stdout, r"(\d+) requests in")
        print("\nwrk:", " ".join(out.stdout.split("\n")[-4:-1]), file=sys.stderr)

    def test_error_table(self):
        long_text = " ".join(["word"] * 600)
        cases = [
            # (method, path, body, status, error type or OpenAI type)
            ("POST", "/embed", b'{"inputs": ["a"', 400, "Validation"),
            ("POST", "/embed", b'["a"]', 422, "Validation"),
            ("POST", "/embed", {"inputs": 5}, 422, "Validation"),
            ("POST", "/embed", {"inputs": ["a", 7]}, 422, "Validation"),
            ("POST", "/embed", {"inputs": ["a"], "normalize": "yes"}, 422, "Validation"),
            ("POST", "/embed", {"inputs": []}, 422, "Validation"),
            ("POST", "/embed", {"inputs": ["a"] * 33}, 413, "Validation"),
            ("POST", "/embed", {"inputs": "x" * (3 << 20)}, 413, "Validation"),
            ("POST", "/embed", {"inputs": ["a"], "prompt_name": "query"}, 422, "Validation"),  # the model has none
            ("POST", "/embed", {"inputs": ["a"], "prompt_name": 3}, 422, "Validation"),
            ("POST", "/embed", {"inputs": ["a"], "dimensions": 0}, 422, "Validation"),
            ("POST", "/embed", {"inputs": ["a"], "dimensions": 33}, 422, "Validation"),
            ("POST", "/embed", {"inputs": ["a"], "dimensions": 8.5}, 422, "Validation"),
            ("POST", "/embed_sparse", {"inputs": ["a"], "dimensions": 8}, 422, "Validation"),
            ("POST", "/embed", {"inputs": ["a"], "normalize": False}, 422, "Validation"),
            ("POST", "/embed", {"inputs": [long_text], "truncate": False}, 422, "Validation"),
            ("POST", "/rerank", {"query": "q", "texts": []}, 422, "Validation"),
            ("POST", "/rerank", {"texts": ["a"]}, 422, "Validation"),
            ("POST", "/nowhere", {"inputs": "a"}, 404, "NotFound"),
            ("GET", "/embed", None, 405, "Validation"),
            ("POST", "/health", {}, 405, "Validation"),
            ("POST", "/v1/embeddings", b"{", 400, "invalid_request_error"),
            ("POST", "/v1/embeddings", {"input": [[1, 2, 3]]}, 422, "invalid_request_error"),
            ("POST", "/v1/embeddings", {"input": "a", "dimensions": "8"}, 422, "invalid_request_error"),
            ("POST", "/v1/embeddings", {"input": "a", "encoding_format": "int8"}, 422, "invalid_request_error"),
            ("GET", "/v1/embeddings", None, 405, "invalid_request_error"),
        ]
        for method, path, body, status, kind in cases:
            with self.subTest(path=path, body=str(body)[:60]):
                data = body if isinstance(body, bytes) or body is None else json.dumps(body).encode()
                r = requests.request(method, self.url + path, data=data,
                                     headers={"Content-Type": "application/json"}, timeout=30)
                self.assertEqual(r.status_code, status, r.text[:200])
                answer = r.json()
                if path.startswith("/v1/"):
                    self.assertEqual(answer["error"]["type"], kind)
                    self.assertTrue(answer["error"]["message"])
                    self.assertIn("param", answer["error"])
                else:
                    self.assertEqual(answer["error_type"], kind)
                    self.assertTrue(answer["error"])
        # Truncated by default: the same long text is embedded.
        self.assertEqual(requests.post(self.url + "/embed", json={"inputs": [long_text]}).status_code, 200)
        self.assertEqual(requests.get(self.url + "/embed").headers.get("Allow"), "POST")

    def test_stalled_half_body_does_not_block_others(self):
        stalled = socket.create_connection(("127.0.0.1", self.server.port))
        stalled.sendall(b"POST /embed HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        b"Content-Length: 1000\r\n\r\n{\"inputs\": [\"half")
        try:
            start = time.monotonic()
            for i in range(5):
                r = requests.post(self.url + "/embed", json={"inputs": [text_for(i)]}, timeout=5)
                self.assertEqual(r.status_code, 200)
            self.assertLess(time.monotonic() - start, 1.5)
            # The server gives up on it after the read timeout (2 s here) and closes it.
            stalled.settimeout(10)
            start = time.monotonic()
            try:
                stalled.recv(4096)
            except ConnectionResetError:
                pass
            self.assertLess(time.monotonic() - start, 6)
        finally:
            stalled.close()

    def test_rerank_and_sparse_equal_the_library(self):
        docs = [text_for(300 + i) for i in range(6)]
        query = text_for(301, 4)
        want = [(int(i), float(s)) for i, s in (line.split() for line in
                                               reference("rerank", model("tiny-cross-encoder"), docs, query))]
        raw = requests.post(self.url + "/rerank", json={"query": query, "texts": docs, "raw_scores": True,
                                                        "return_text": True}).json()
        self.assertEqual([r["index"] for r in raw], [i for i, _ in want])
        for r, (_, score) in zip(raw, want):
            self.assertAlmostEqual(r["score"], score, delta=1e-6)
            self.assertEqual(r["text"], docs[r["index"]])
        plain = requests.post(self.url + "/rerank", json={"query": query, "texts": docs}).json()
        self.assertNotIn("text", plain[0])
        scores = [r["score"] for r in plain]
        self.assertEqual(scores, sorted(scores, reverse=True))
        self.assertTrue(all(0 < s < 1 for s in scores))

        texts = [text_for(400 + i) for i in range(4)]
        want_sparse = [dict((int(k), float(v)) for k, v in (p.split(":") for p in line.split()))
                       for line in reference("sparse", model("tiny-splade"), texts)]
        got = requests.post(self.url + "/embed_sparse", json={"inputs": texts}).json()
        self.assertEqual(len(got), len(texts))
        for g, w in zip(got, want_sparse):
            self.assertEqual(sorted(e["index"] for e in g), sorted(w))
            for e in g:
                self.assertAlmostEqual(e["value"], w[e["index"]], delta=1e-6)

    def test_tokenize_and_metrics(self):
        ids = requests.post(self.url + "/tokenize", json={"inputs": ["a cat", "a cat sits"]}).json()
        bare = requests.post(self.url + "/tokenize", json={"inputs": "a cat", "add_special_tokens": False}).json()
        self.assertEqual(len(ids), 2)
        self.assertGreater(len(ids[1]), len(ids[0]))
        self.assertEqual(ids[0][1:-1], bare[0])  # [CLS] ... [SEP]
        requests.post(self.url + "/embed", json={"inputs": ["a", "b", "c"]})
        text = requests.get(self.url + "/metrics").text
        for family in ("vorel_requests_total", "vorel_request_duration_seconds_bucket", "vorel_batch_size_bucket",
                       "vorel_queue_depth", "vorel_texts_embedded_total", "vorel_tokens_embedded_total"):
            self.assertIn(family, text)
        self.assertRegex(text, r'vorel_requests_total\{route="/embed",status="200"\} [1-9]')
        self.assertGreaterEqual(self.server.metric("vorel_texts_embedded_total"), 3)


class OtherServers(unittest.TestCase):
    def test_api_key(self):
        server = Server("--model-dir", model("tiny-bert"), env_extra={"VOREL_API_KEY": "s3cret"})
        try:
            body = {"inputs": "a"}
            cases = [({}, 401), ({"Authorization": "Bearer wrong"}, 401), ({"Authorization": "s3cret"}, 401),
                     ({"Authorization": "Bearer s3cret"}, 200)]
            for headers, status in cases:
                with self.subTest(headers=headers):
                    self.assertEqual(requests.post(server.url + "/embed", json=body, headers=headers).status_code,
                                     status)
            self.assertEqual(requests.get(server.url + "/health").status_code, 200)
            self.assertEqual(requests.get(server.url + "/metrics").status_code, 401)
            answer = requests.post(server.url + "/v1/embeddings", json={"input": "a"}).json()
            self.assertEqual(answer["error"]["code"], "invalid_api_key")
        finally:
            self.assertEqual(server.stop(), 0)

    def test_prompt_names(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("model.onnx", "tokenizer.json", "config.json"):
                shutil.copyfile(os.path.join(model("tiny-bert"), name), os.path.join(tmp, name))
            with open(os.path.join(tmp, "config_sentence_transformers.json"), "w") as f:
                json.dump({"prompts": {"query": "query: ", "passage": "passage: "}}, f)
            server = Server("--model-dir", tmp)
            try:
                texts = [text_for(600 + i) for i in range(4)]
                for name, prefix in (("query", "query: "), ("passage", "passage: "), ("document", "passage: ")):
                    with self.subTest(prompt_name=name):
                        got = requests.post(server.url + "/embed", json={"inputs": texts, "prompt_name": name}).json()
                        assert_vectors_close(self, got, dense_reference(model("tiny-bert"), [prefix + t for t in texts]))
                plain = requests.post(server.url + "/embed", json={"inputs": texts}).json()
                assert_vectors_close(self, plain, dense_reference(model("tiny-bert"), texts))
            finally:
                self.assertEqual(server.stop(), 0)

    def test_gguf_model(self):
        for extra in ((), ("--llama-pool",)):
            with self.subTest(extra=extra):
                self.check_gguf_model(*extra)

    def check_gguf_model(self, *extra):
        gguf = os.path.join(model("tiny-bert-full-vocab"), "model-f32.gguf")
        server = Server("--gguf", gguf, "--max-batch-tokens", "64", *extra)
        try:
            texts = [text_for(500 + i, 5 + i) for i in range(10)]
            got = requests.post(server.url + "/embed", json={"inputs": texts}).json()
            assert_vectors_close(self, got, dense_reference(gguf, texts))
            info = requests.get(server.url + "/info").json()
            self.assertEqual(info["backend"], "llama.cpp")
            too_long = " ".join(["word"] * (info["max_input_length"] + 10))
            r = requests.post(server.url + "/embed", json={"inputs": [too_long], "truncate": False})
            self.assertEqual(r.status_code, 422)
            self.assertIn("truncate: true", r.json()["error"])
            cut = requests.post(server.url + "/embed", json={"inputs": [too_long, texts[0]]}).json()
            assert_vectors_close(self, cut, dense_reference(gguf, [too_long, texts[0]]))
            self.assertGreater(server.metric("vorel_batches_total"), 1)  # split at 64 tokens
        finally:
            self.assertEqual(server.stop(), 0)

    def test_over_the_concurrency_limit_is_429(self):
        server = Server("--model-dir", model("tiny-bert"), "--max-concurrent-requests", "1")
        try:
            body = {"inputs": [text_for(i, 120) for i in range(32)]}
            statuses, retry = [], []
            barrier = threading.Barrier(16)

            def client():
                barrier.wait()
                r = requests.post(server.url + "/embed", json=body, timeout=60)
                statuses.append(r.status_code)
                if r.status_code == 429:
                    retry.append(r.headers.get("Retry-After"))
                    self.assertEqual(r.json()["error_type"], "Overloaded")
            threads = [threading.Thread(target=client) for _ in range(16)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(set(statuses) - {200, 429}, set())
            self.assertIn(429, statuses)
            self.assertIn(200, statuses)
            self.assertEqual(set(retry), {"1"})
        finally:
            self.assertEqual(server.stop(), 0)

    def test_sigterm_answers_every_accepted_request(self):
        # One text per library call keeps the requests in flight long enough.
        server = Server("--model-dir", model("tiny-bert"), "--max-batch-tokens", "1", "--max-batch-requests", "1",
                        quiet=False)
        n = 24
        texts = {c: [text_for(2000 + c * 32 + k, 60) for k in range(32)] for c in range(n)}
        answers, errors = {}, []

        def client(c):
            try:
                r = requests.post(server.url + "/embed", json={"inputs": texts[c]}, timeout=120)
                answers[c] = (r.status_code, r.json())
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))
        threads = [threading.Thread(target=client, args=(c,)) for c in range(n)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 60
        while server.metric("vorel_requests_received_total", '{route="/embed"}') < n:
            self.assertLess(time.monotonic(), deadline, "requests did not arrive")
            time.sleep(0.005)
        in_queue = server.metric("vorel_queue_depth")
        os.kill(server.proc.pid, signal.SIGTERM)
        for t in threads:
            t.join()
        log = server.read_log()
        self.assertEqual(server.stop(), 0)
        self.assertEqual(errors, [])
        print("\nSIGTERM with %d of %d requests queued" % (in_queue, n), file=sys.stderr)
        self.assertGreater(in_queue, 0)
        self.assertIn("stopping", log)
        flat = dense_reference(model("tiny-bert"), [t for c in range(n) for t in texts[c]])
        for c in range(n):
            status, rows = answers[c]
            self.assertEqual(status, 200)
            assert_vectors_close(self, rows, flat[c * 32:(c + 1) * 32])
        with self.assertRaises(requests.ConnectionError):
            requests.get(server.url + "/health", timeout=5)

    def test_bad_options_exit_2(self):
        for argv in (["--model-dir"], ["--port", "70000", "--model-dir", "x"], ["--bogus"], []):
            with self.subTest(argv=argv):
                out = subprocess.run([ARGS.server, *argv], capture_output=True, text=True, timeout=30)
                self.assertEqual(out.returncode, 2, out.stderr)
        out = subprocess.run([ARGS.server, "--port", "0", "--model-dir", "/nonexistent"], capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(out.returncode, 1)
        self.assertIn("cannot load", out.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for flag in ("--server", "--reference", "--fixtures", "--openai", "--node"):
        parser.add_argument(flag, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
