"""Streaming through embed, sparse and rerank: chunks written as they are done, the output
formats, write and input errors, saved-vector search and the progress line."""
import json
import os
import pty
import select
import subprocess

import numpy as np
import pytest

SANITIZED = os.environ.get("VOREL_SANITIZE", "0") not in ("", "0", "OFF")
TEXTS = [f"line {i}: the {['cat', 'dog', 'bird'][i % 3]} sat on mat {i % 7}" for i in range(50)]


@pytest.fixture(scope="module")
def bert(models):
    return os.path.join(models, "tiny-bert")


@pytest.fixture
def corpus(tmp_path):
    path = tmp_path / "corpus.txt"
    path.write_text("".join(t + "\n" for t in TEXTS))
    return path


def jsonl(data):
    return np.array([json.loads(line) for line in data.splitlines()], dtype=np.float32)


@pytest.fixture(scope="module")
def reference(run, bert):
    """The vectors of TEXTS from one call of the library (all texts as arguments: one chunk)."""
    result = run("embed", "--model-dir", bert, "--", *TEXTS)
    assert result.returncode == 0, result.stderr
    return jsonl(result.stdout)


def test_chunks_are_written_before_the_input_ends(vorel, bert):
    process = subprocess.Popen([vorel, "embed", "--model-dir", bert, "--chunk-size", "2"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        process.stdin.write(b"first\nsecond\n")
        process.stdin.flush()
        ready, _, _ = select.select([process.stdout], [], [], 60)
        assert ready, "no output while standard input stays open"
        first = process.stdout.readline() + process.stdout.readline()
        assert first.count(b"\n") == 2
        process.stdin.write(b"third\n")
        process.stdin.close()
        rest = process.stdout.read()
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
    assert rest.count(b"\n") == 1


@pytest.mark.parametrize("chunk_size", ["1", "7", "1024"])
def test_formats_hold_the_library_vectors(run, bert, corpus, tmp_path, reference, chunk_size):
    common = ["embed", "--model-dir", bert, "--input", str(corpus), "--chunk-size", chunk_size]
    lines = run(*common)
    np.testing.assert_allclose(jsonl(lines.stdout), reference, atol=1e-6)

    array = run(*common, "--format", "json")
    np.testing.assert_allclose(np.array(json.loads(array.stdout), dtype=np.float32), reference, atol=1e-6)

    raw = run(*common, "--format", "f32")
    assert raw.stderr == b"vorel: f32 output: 32 little-endian float32 values per row\n"
    np.testing.assert_allclose(np.frombuffer(raw.stdout, dtype="<f4").reshape(-1, 32), reference, atol=1e-6)

    out = tmp_path / f"vectors-{chunk_size}.npy"
    assert run(*common, "--format", "npy", "--output", str(out)).returncode == 0
    saved = np.load(out)
    assert saved.dtype == np.float32 and saved.shape == (len(TEXTS), 32)
    np.testing.assert_allclose(saved, reference, atol=1e-6)
    # NPY on standard output (a pipe) is spooled and equals the file.
    assert run(*common, "--format", "npy").stdout == out.read_bytes()
    assert not [name for name in os.listdir(tmp_path) if ".tmp." in name]


def test_sparse_and_rerank_stream_in_input_order(run, models, corpus):
    splade = os.path.join(models, "tiny-splade")
    whole = run("sparse", "--model-dir", splade, "--", *TEXTS[:9]).stdout.decode().splitlines()
    chunked = run("sparse", "--model-dir", splade, "--chunk-size", "4", "--input", str(corpus)).stdout
    assert chunked.decode().splitlines()[:9] == whole
    as_array = json.loads(run("sparse", "--model-dir", splade, "--format", "json", "--input", str(corpus)).stdout)
    assert [json.dumps(r, separators=(",", ":")) for r in as_array[:9]] == whole

    reranker = os.path.join(models, "tiny-cross-encoder")
    base = ["rerank", "--model-dir", reranker, "--query", "a cat on a mat", "--input", str(corpus)]
    best_first = [json.loads(line) for line in run(*base).stdout.splitlines()]
    by_input = [json.loads(line) for line in run(*base, "--order", "input", "--chunk-size", "3").stdout.splitlines()]
    assert [r["index"] for r in by_input] == list(range(len(TEXTS)))
    assert sorted(best_first, key=lambda r: r["index"]) == by_input
    assert all(a["score"] >= b["score"] for a, b in zip(best_first, best_first[1:]))
    top = [json.loads(line) for line in run(*base, "--top", "5", "--chunk-size", "4").stdout.splitlines()]
    assert top == best_first[:5]


def test_write_errors_name_their_cause(vorel, bert, corpus, tmp_path):
    with open("/dev/full", "wb") as full:
        for fmt in ("jsonl", "npy"):
            result = subprocess.run([vorel, "embed", "--model-dir", bert, "--input", str(corpus), "--format", fmt],
                                    stdout=full, stderr=subprocess.PIPE, timeout=120)
            assert result.returncode == 1
            assert b"vorel: cannot write standard output: No space left on device" in result.stderr, result.stderr
        # Commands that print their results directly check standard output at the end.
        for args in (["similarity", "--model-dir", bert, "a", "b"], ["models"], ["help"]):
            result = subprocess.run([vorel, *args], stdout=full, stderr=subprocess.PIPE, timeout=120)
            assert result.returncode == 1, args
            assert result.stderr == b"vorel: cannot write standard output: No space left on device\n", result.stderr
    result = subprocess.run([vorel, "embed", "--model-dir", bert, "--output", str(tmp_path / "no" / "x.npy"), "a"],
                            capture_output=True, timeout=120)
    assert result.returncode == 1 and b"No such file or directory" in result.stderr


@pytest.mark.parametrize("data, line", [(b"fine\nbad\0text\n", 2), (b"\0\n", 1)])
def test_a_nul_in_a_line_is_refused_and_leaves_no_output_file(run, bert, tmp_path, data, line):
    out = tmp_path / "v.npy"
    result = run("embed", "--model-dir", bert, "--format", "npy", "--output", str(out), input=data)
    assert result.returncode == 1
    assert f"line {line} of standard input holds a NUL character".encode() in result.stderr
    assert os.listdir(tmp_path) == []


def test_empty_input_is_refused(run, bert):
    result = run("embed", "--model-dir", bert, input=b"")
    assert result.returncode == 1 and b"no texts to embed" in result.stderr


@pytest.mark.parametrize("fmt", ["text", "json"])
def test_search_over_saved_vectors_equals_the_embedding_search(run, bert, corpus, tmp_path, fmt):
    vectors = tmp_path / "corpus.npy"
    assert run("embed", "--model-dir", bert, "--input", str(corpus), "--format", "npy", "--output",
               str(vectors), "--chunk-size", "16").returncode == 0
    queries = ["--query", TEXTS[4], "--query", "a bird", "--query", "mat 3"]
    embedded = run("search", "--model-dir", bert, "--input", str(corpus), "--top", "4", "--chunk-size", "16",
                   "--format", fmt, *queries)
    saved = run("search", "--model-dir", bert, "--vectors", str(vectors), "--texts", str(corpus), "--top", "4",
                "--format", fmt, *queries)
    assert embedded.returncode == 0 and saved.returncode == 0, saved.stderr
    assert saved.stdout == embedded.stdout
    if fmt == "json":
        first = json.loads(saved.stdout.splitlines()[0])
        assert first["results"][0]["index"] == 4 and first["results"][0]["text"] == TEXTS[4]


def test_saved_vectors_that_do_not_fit_are_refused(run, bert, corpus, tmp_path):
    vectors = tmp_path / "corpus.npy"
    run("embed", "--model-dir", bert, "--input", str(corpus), "--format", "npy", "--output", str(vectors))
    short = tmp_path / "short.txt"
    short.write_text("".join(t + "\n" for t in TEXTS[:-1]))
    narrow = tmp_path / "narrow.npy"
    np.save(narrow, np.zeros((len(TEXTS), 16), dtype=np.float32))
    doubles = tmp_path / "doubles.npy"
    np.save(doubles, np.zeros((len(TEXTS), 32), dtype=np.float64))
    cut = tmp_path / "cut.npy"
    cut.write_bytes(vectors.read_bytes()[:-4])
    cases = [
        (vectors, short, f"holds {len(TEXTS)} vectors but {short} has {len(TEXTS) - 1} lines"),
        (narrow, corpus, "holds vectors of width 16, but tiny-bert gives 32"),
        (doubles, corpus, "must be little-endian float32, not '<f8'"),
        (cut, corpus, "shorter than its shape"),
        (corpus, corpus, "not an NPY file"),
    ]
    for path, texts, message in cases:
        result = run("search", "--model-dir", bert, "--vectors", str(path), "--texts", str(texts), "--query", "q")
        assert result.returncode == 1 and message.encode() in result.stderr, (path, result.stderr)


def _stderr_under_a_terminal(vorel, args):
    controller, terminal = pty.openpty()
    try:
        process = subprocess.Popen([vorel, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=terminal)
        os.close(terminal)
        seen = b""
        while True:
            try:
                data = os.read(controller, 4096)
            except OSError:  # the terminal closes with the program
                break
            if not data:
                break
            seen += data
        process.wait(timeout=120)
    finally:
        os.close(controller)
    return process.returncode, seen


def test_progress_line_on_a_terminal_and_not_in_a_pipe(vorel, run, bert, corpus):
    args = ["embed", "--model-dir", bert, "--input", str(corpus), "--chunk-size", "5"]
    status, seen = _stderr_under_a_terminal(vorel, args)
    assert status == 0 and b"vorel: 50 texts in 0:" in seen and b"texts/s" in seen, seen
    status, seen = _stderr_under_a_terminal(vorel, args + ["--no-progress"])
    assert status == 0 and seen == b""
    assert run(*args).stderr == b""
    forced = run(*args, "--progress").stderr
    assert forced.startswith(b"vorel: ") and forced.endswith(b"texts/s)\n") and b"\r" not in forced


@pytest.mark.skipif(SANITIZED, reason="200,000 lines take minutes under the sanitizers; the release build runs it")
def test_memory_stays_flat_as_the_input_grows(vorel, bert, tmp_path):
    def peak_rss_kb(lines):
        path = tmp_path / f"in-{lines}.txt"
        path.write_text("".join(f"fox {i % 977} of {i % 13}\n" for i in range(lines)))
        out = tmp_path / f"out-{lines}.npy"
        # GNU time's own child is the program alone; a child forked from this
        # test would count the Python process it was copied from in its peak.
        result = subprocess.run(["/usr/bin/time", "-f", "%M", vorel, "embed", "--model-dir", bert, "--input",
                                 str(path), "--format", "npy", "--output", str(out)], capture_output=True, text=True,
                                timeout=600)
        assert result.returncode == 0, result.stderr
        return int(result.stderr.split()[-1]), out

    small, _ = peak_rss_kb(20_000)
    large, out = peak_rss_kb(200_000)
    # Ten times the input; the peak may move by a few pages, not by the input's size (20 MB of vectors).
    assert large < small + 8 * 1024, (small, large)
    vectors = np.load(out, mmap_mode="r")
    assert vectors.shape == (200_000, 32)
    if os.environ.get("VOREL_LIBRARY"):
        import vorel as package
        rows = list(range(0, 200_000, 9973))
        with package.TextEmbedding(bert) as model:
            want = model.embed([f"fox {i % 977} of {i % 13}" for i in rows])
        np.testing.assert_allclose(vectors[rows], want, atol=1e-6)
