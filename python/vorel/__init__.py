"""Python interface of libvorel: text and image embeddings, sparse embeddings and reranking.

The library is found through $VOREL_LIBRARY, beside this package, or the
system loader (libvorel.so.1).
"""
from ._native import lib as _lib
from .catalogue import GgufModelInfo, ModelInfo, find_model, list_gguf_models, list_models
from .errors import (CacheMissError, DownloadError, InvalidArgumentError, InvalidBatchSizeError, LlamaError,
                     ModelNotFoundError, OnnxRuntimeError, OutOfMemoryError, TokenizerError, UnsupportedError,
                     VorelError, VorelIOError)
from .handles import ImageEmbedding, Reranker, SparseTextEmbedding, TextEmbedding
from .quantized import hamming_distance, int8_dot_product, int8_ranges, quantize_binary, quantize_int8
from .similarity import cosine_similarity, dot_product, euclidean_distance


def library_version():
    """Version of the loaded libvorel ("1.9.0")."""
    return _lib.vorel_version().decode()


# The package is the library's interface, so it carries the library's version.
__version__ = library_version()


def library_path():
    """Path or name the library was loaded from."""
    return _lib._name


__all__ = [
    "TextEmbedding", "SparseTextEmbedding", "ImageEmbedding", "Reranker",
    "list_models", "find_model", "list_gguf_models", "ModelInfo", "GgufModelInfo",
    "cosine_similarity", "dot_product", "euclidean_distance", "library_version", "library_path",
    "quantize_int8", "quantize_binary", "int8_ranges", "int8_dot_product", "hamming_distance",
    "VorelError", "InvalidArgumentError", "OutOfMemoryError", "OnnxRuntimeError", "TokenizerError",
    "DownloadError", "VorelIOError", "ModelNotFoundError", "UnsupportedError", "InvalidBatchSizeError",
    "LlamaError", "CacheMissError",
]
