"""The ctypes records against the C compiler's view of include/vorel.h."""
import ctypes
import os
import subprocess

from vorel import _native

HEADER_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "include")

RECORDS = {
    "vorel_embeddings_t": _native.Embeddings,
    "vorel_sparse_vector_t": _native.SparseVector,
    "vorel_sparse_embeddings_t": _native.SparseEmbeddings,
    "vorel_rerank_result_t": _native.RerankResult,
    "vorel_rerank_results_t": _native.RerankResults,
    "vorel_model_info_t": _native.ModelInfo,
    "vorel_gguf_model_info_t": _native.GgufModelInfo,
    "vorel_text_options_t": _native.TextOptions,
    "vorel_text_options_v2_t": _native.TextOptionsV2,
    "vorel_sparse_options_t": _native.SparseOptions,
    "vorel_image_options_t": _native.ImageOptions,
    "vorel_reranker_options_t": _native.RerankerOptions,
    "vorel_text_embedding_desc_t": _native.Desc,
    "vorel_sparse_text_embedding_desc_t": _native.Desc,
    "vorel_image_embedding_desc_t": _native.Desc,
    "vorel_reranker_desc_t": _native.Desc,
}
# Records the Python side only reads a prefix of.
PREFIX_ONLY = {"vorel_sparse_text_embedding_desc_t"}


def test_records_match_the_header(tmp_path):
    lines = ["#include <stddef.h>", "#include <stdio.h>", "#include <vorel.h>", "int main(void) {"]
    for c_name, record in RECORDS.items():
        lines.append(f'printf("{c_name} %zu\\n", sizeof({c_name}));')
        for field, _ in record._fields_:
            lines.append(f'printf("{c_name}.{field} %zu\\n", offsetof({c_name}, {field}));')
    lines += ["return 0;", "}"]
    source = tmp_path / "layout.c"
    source.write_text("\n".join(lines))
    program = tmp_path / "layout"
    subprocess.run(["cc", "-I", HEADER_DIR, str(source), "-o", str(program)], check=True)
    compiled = dict(line.rsplit(" ", 1) for line in subprocess.run(
        [str(program)], check=True, capture_output=True, text=True).stdout.splitlines())

    mismatches = []
    for c_name, record in RECORDS.items():
        if c_name not in PREFIX_ONLY and int(compiled[c_name]) != ctypes.sizeof(record):
            mismatches.append(f"sizeof {c_name}: C {compiled[c_name]}, ctypes {ctypes.sizeof(record)}")
        for field, _ in record._fields_:
            offset = getattr(record, field).offset
            if int(compiled[f"{c_name}.{field}"]) != offset:
                mismatches.append(f"{c_name}.{field}: C {compiled[f'{c_name}.{field}']}, ctypes {offset}")
    assert not mismatches, mismatches

