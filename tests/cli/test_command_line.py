"""The command line as a table: exit statuses and messages of usage, --help, ranges, unknown
options and commands, and the model options, before any model is loaded."""
import json
import os
import pty
import re
import select
import subprocess
import urllib.request

import pytest

COMMANDS = ["embed", "similarity", "search", "sparse", "image", "rerank", "tune", "bench", "select", "models",
            "version", "help"]

# (arguments, exit status, pattern the output must hold: stdout when the status is 0, else stderr).
# {bert}, {splade}, {gguf} stand for fixture paths.
TABLE = [
    ([], 0, r"^usage: vorel COMMAND"),
    (["help"], 0, r"^usage: vorel COMMAND"),
    (["--help"], 0, r"^usage: vorel COMMAND"),
    (["help", "rerank"], 0, r"^usage: vorel rerank"),
    (["help", "serch"], 2, r"unknown command 'serch' \(did you mean 'search'\?\)"),
    (["embd", "text"], 2, r"unknown command 'embd' \(did you mean 'embed'\?\)"),
    (["frobnicate"], 2, r"unknown command 'frobnicate' \(see 'vorel help'\)"),
    (["--version"], 0, r"^libvorel \d+\.\d+\.\d+"),
    (["version", "extra"], 2, r"version takes no arguments"),
    (["models", "audio"], 2, r"unknown model kind 'audio'"),
    # unknown options, with the nearest name
    (["embed", "--formt", "json", "x"], 2, r"embed: unknown option '--formt' \(did you mean --format\?\)"),
    (["embed", "--zzzzzz", "x"], 2, r"embed: unknown option '--zzzzzz' \(see 'vorel embed --help'\)"),
    (["similarity", "--format", "json", "a"], 2, r"similarity: unknown option '--format'"),
    (["image", "--gguf", "x.gguf", "a.png"], 2, r"image: unknown option '--gguf'"),
    (["tune", "rerank", "m", "--top-k", "3"], 2, r"tune: unknown option '--top-k'"),
    # ranges, the same for every command that takes the option
    (["embed", "--threads", "0", "x"], 2, r"--threads takes a number from 1 to 1024, not '0'"),
    (["bench", "{bert}", "--threads", "0"], 2, r"--threads takes a number from 1 to 1024, not '0'"),
    (["rerank", "--threads", "1025", "q", "d"], 2, r"--threads takes a number from 1 to 1024, not '1025'"),
    (["bench", "{bert}", "--batch-size", "65537"], 2, r"--batch-size takes a number from 1 to 65536"),
    (["sparse", "--batch-size", "0", "x"], 2, r"--batch-size takes a number from 1 to 65536, not '0'"),
    (["embed", "--threads", "99999999999999999999", "x"], 2, r"--threads takes a number from 1 to 1024"),
    (["embed", "--threads", "4x", "x"], 2, r"--threads takes a number from 1 to 1024, not '4x'"),
    (["embed", "--chunk-size", "0", "x"], 2, r"--chunk-size takes a number from 1 to 1048576, not '0'"),
    (["search", "--top", "0", "--query", "q", "d"], 2, r"--top takes a number from 1 to 1000000, not '0'"),
    (["sparse", "--top-k", "-1", "x"], 2, r"--top-k takes a number from 0 to 1000000, not '-1'"),
    (["sparse", "--min-weight", "nan", "x"], 2, r"--min-weight takes a number of at least 0, not 'nan'"),
    (["sparse", "--min-weight", "-0.5", "x"], 2, r"--min-weight takes a number of at least 0, not '-0.5'"),
    (["sparse", "--min-weight", "inf", "x"], 2, r"--min-weight takes a number of at least 0, not 'inf'"),
    (["image", "--dim", "70000", "a.png"], 2, r"--dim takes a number from 0 to 65536"),
    (["bench", "{bert}", "--sessions", "-1"], 2, r"--sessions takes a number from 0 to 256, not '-1'"),
    (["select", "d", "--preset", "4"], 2, r"--preset takes a number from 0 to 3, not '4'"),
    (["select", "d", "--min-quality", "2"], 2, r"--min-quality takes a number from 0 to 1, not '2'"),
    # choices
    (["embed", "--format", "csv", "x"], 2, r"--format takes jsonl, json, npy,? (or )?f32.*, not 'csv'"),
    (["sparse", "--format", "npy", "x"], 2, r"--format takes jsonl or json, not 'npy'"),
    (["search", "--format", "jsonl", "--query", "q", "d"], 2, r"--format takes text or json, not 'jsonl'"),
    (["embed", "--format"], 2, r"--format needs a value \(jsonl, json, npy,? (or )?f32"),
    (["rerank", "--order", "random", "q", "d"], 2, r"--order takes score or input, not 'random'"),
    (["rerank", "--order", "input", "--top", "3", "q", "d"], 2, r"--top goes with --order score"),
    (["tune", "text", "m", "--mode", "fastest"], 2, r"--mode takes fast, balanced or quality, not 'fastest'"),
    (["bench", "{bert}", "--corpus", "tiny"], 2, r"--corpus takes short, medium, long, very-long, all"),
    (["embed", "--progress=yes", "x"], 2, r"--progress takes no value"),
    # the model options: a catalogue row of the command's own catalogue, and one source
    (["embed", "--model", "-1", "x"], 2, r"--model takes a number from 0 to \d+, not '-1'"),
    (["embed", "--model", "99", "x"], 2, r"--model takes a number from 0 to \d+, not '99'"),
    (["sparse", "--model", "2", "x"], 2, r"--model takes a number from 0 to 1, not '2'"),
    (["embed", "--model-dir", "{bert}", "--gguf", "{gguf}", "x"], 2,
     r"give only one of --model-dir, --gguf and --model"),
    (["sparse", "--model-dir", "{splade}", "--model", "0", "x"], 2, r"give only one of --model-dir and --model"),
    # what each command needs
    (["search", "--model-dir", "{bert}", "doc"], 2, r"search needs at least one --query"),
    (["search", "--vectors", "v.npy", "--query", "q", "doc"], 2, r"search takes documents or --vectors, not both"),
    (["search", "--texts", "t.txt", "--query", "q", "doc"], 2, r"--texts goes with --vectors"),
    (["tune"], 2, r"tune needs a kind: text, rerank, sparse or image"),
    (["tune", "audio", "m"], 2, r"unknown tuning kind 'audio'"),
    (["tune", "rerank", "m", "--texts", "t.txt"], 2, r"--texts is for tune text only"),
    (["tune", "sparse", "a", "b"], 2, r"tune sparse takes one model, not also 'b'"),
    (["image", "--model-dir", "{bert}"], 2, r"image needs at least one image path"),
    # texts that look like options
    (["embed", "--model-dir", "{bert}", "--", "-h", "--help"], 0, r"^\[.*\]\n\[.*\]\n$"),
    (["embed", "--model-dir", "{bert}", "-5", "--threads=1"], 0, r"^\[.*\]\n$"),
]


@pytest.mark.parametrize("args, status, pattern", TABLE, ids=[" ".join(row[0]) or "(none)" for row in TABLE])
def test_command_line(run, models, args, status, pattern):
    paths = {"bert": os.path.join(models, "tiny-bert"), "splade": os.path.join(models, "tiny-splade"),
             "gguf": os.path.join(models, "tiny-bert-full-vocab", "model-f32.gguf")}
    result = run(*[a.format(**paths) for a in args], stdin=subprocess.DEVNULL, text=True)
    output = result.stdout if status == 0 else result.stderr
    assert result.returncode == status, result.stderr
    assert re.search(pattern, output), output
    if status == 2:
        assert result.stdout == ""


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_every_command_has_help(run, command, flag):
    result = run(command, flag, text=True)
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.startswith(f"usage: vorel {command} "), result.stdout
    assert "-h, --help" in result.stdout


def test_serve_is_the_http_servers_own_command_line(run):
    for args in (["serve", "--help"], ["help", "serve"]):
        result = run(*args, text=True)
        assert result.returncode == 0 and "usage: vorel-serve" in result.stdout, result
    result = run("serve", "--no-such-option", text=True)
    assert result.returncode == 2 and "unknown option: --no-such-option" in result.stderr


def test_serve_answers_with_the_vectors_of_embed(vorel, run, models):
    bert = os.path.join(models, "tiny-bert")
    server = subprocess.Popen([vorel, "serve", "--model-dir", bert, "--port", "0"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        assert select.select([server.stdout], [], [], 120)[0], "the server said nothing"
        line = server.stdout.readline()
        address = re.search(r"listening on (http://\S+)", line)
        assert address, line
        request = urllib.request.Request(address.group(1) + "/embed", data=json.dumps({"inputs": ["hello"]}).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            served = json.loads(answer.read())
    finally:
        server.terminate()
        server.wait(timeout=60)
    assert server.returncode == 0
    embedded = json.loads(run("embed", "--model-dir", bert, "hello", text=True).stdout)
    assert all(abs(a - b) < 1e-6 for a, b in zip(served[0], embedded))


def test_help_shows_each_option_with_its_range_and_default(run):
    text = run("embed", "--help", text=True).stdout
    for option in ("--model-dir DIR", "--gguf FILE", "--model N", "--input FILE", "--output FILE",
                   "--format jsonl|json|npy|f32", "--chunk-size N", "--progress", "--no-progress"):
        assert option in text, option
    flat = " ".join(text.split())
    assert "(from 1 to 1024)" in flat and "(from 1 to 1048576, default 1024)" in flat and "(default jsonl)" in flat
    assert re.search(r"--model N .*\(from 0 to \d+\)", flat)


def test_a_terminal_on_standard_input_gets_a_hint(vorel, models):
    controller, terminal = pty.openpty()
    try:
        process = subprocess.Popen([vorel, "embed", "--model-dir", os.path.join(models, "tiny-bert")],
                                   stdin=terminal, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.write(controller, b"hello\n\x04")  # a line, then end of input (Ctrl-D)
        out, err = process.communicate(timeout=120)
    finally:
        os.close(controller)
        os.close(terminal)
    assert process.returncode == 0, err
    assert b"reading texts from standard input, one per line; end with Ctrl-D" in err
    assert out.count(b"\n") == 1


def test_no_hint_when_standard_input_is_not_a_terminal(run, models):
    result = run("embed", "--model-dir", os.path.join(models, "tiny-bert"), input=b"hello\n")
    assert result.returncode == 0 and b"reading texts" not in result.stderr
