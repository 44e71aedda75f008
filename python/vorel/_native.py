"""Loading libvorel and declaring the records and functions used through ctypes.

The records mirror include/vorel.h field for field; tests/test_layout.py
compiles the header and compares every size and offset.
"""
import ctypes
import ctypes.util
import os

SONAME = "libvorel.so.1"

c_int32 = ctypes.c_int32
c_char_p = ctypes.c_char_p
c_float = ctypes.c_float
c_uint64 = ctypes.c_uint64
c_size_t = ctypes.c_size_t
c_void_p = ctypes.c_void_p


def _fields(*names, kind=c_int32):
    return [(name, kind) for name in names]


class Embeddings(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(c_float)), ("count", c_int32), ("dim", c_int32)]


class SparseVector(ctypes.Structure):
    _fields_ = [("indices", ctypes.POINTER(c_int32)), ("values", ctypes.POINTER(c_float)), ("nnz", c_int32)]


class SparseEmbeddings(ctypes.Structure):
    _fields_ = [("vectors", ctypes.POINTER(SparseVector)), ("count", c_int32)]


class RerankResult(ctypes.Structure):
    _fields_ = [("index", c_int32), ("score", c_float)]


class RerankResults(ctypes.Structure):
    _fields_ = [("results", ctypes.POINTER(RerankResult)), ("count", c_int32)]


class ModelInfo(ctypes.Structure):
    _fields_ = [("model_name", c_char_p), ("model_code", c_char_p), ("model_file", c_char_p),
                ("description", c_char_p)] + _fields("dim", "max_length", "pooling", "quantization")


class GgufModelInfo(ctypes.Structure):
    _fields_ = [("name", c_char_p), ("url", c_char_p), ("base_model", c_char_p), ("description", c_char_p),
                ("dim", c_int32), ("params_m", c_int32), ("size_mb", c_int32), ("mteb_score", c_float),
                ("reserved", c_int32)]


_HEAD = _fields("model", "reserved0", "reserved1") + [("cache_dir", c_char_p)]


class TextOptions(ctypes.Structure):
    _fields_ = _HEAD + _fields("max_length", "num_threads", "show_progress", "batch_size", "offline",
                               "mean_pooling", "dim", "llama_n_ctx", "llama_n_gpu_layers", "llama_flag",
                               "llama_n_batch", "llama_pool", "cache_capacity", "backend", "batch_mode")


class TextOptionsV2(ctypes.Structure):
    _fields_ = [("base", TextOptions), ("quantization", c_int32)]


class TextOptionsV3(ctypes.Structure):
    _fields_ = [("base", TextOptionsV2)] + _fields("pooling", "dimensions", "normalize") + [
        ("query_prompt", c_char_p), ("passage_prompt", c_char_p)]


class TextEmbedParams(ctypes.Structure):
    _fields_ = _fields("batch_size", "input", "dimensions", "reserved")


class SparseOptions(ctypes.Structure):
    _fields_ = _HEAD + _fields("max_length", "num_threads", "show_progress", "batch_size", "offline",
                               "top_k") + [("min_weight", c_float), ("storage", c_int32)]


class ImageOptions(ctypes.Structure):
    _fields_ = _HEAD + _fields("num_threads", "show_progress", "batch_size", "offline", "dim")


class RerankerOptions(ctypes.Structure):
    _fields_ = _HEAD + _fields("max_length", "num_threads", "show_progress", "batch_size", "offline", "backend",
                               "reserved2", "reserved3", "reserved4", "reserved5", "reserved6",
                               "cache_capacity")


class Desc(ctypes.Structure):
    """The description record shared by the four handle kinds (first fields)."""
    _fields_ = [("model_name", c_char_p)] + _fields("dim", "max_length", "pooling", "num_threads", "batch_size",
                                                      "reserved0", "reserved1")


# vorel_model_source_t: what a model reference means to a kind's create functions.
MODEL_SOURCE_NONE, MODEL_SOURCE_CATALOGUE, MODEL_SOURCE_DIRECTORY, MODEL_SOURCE_GGUF = range(4)

# name: (restype, argtypes)
_P = ctypes.POINTER
_PP = _P(c_void_p)
_TEXTS = _P(c_char_p)
_FUNCTIONS = {
    "vorel_version": (c_char_p, []),
    "vorel_status_message": (c_char_p, [c_int32]),
    "vorel_last_error": (c_char_p, []),
    "vorel_embeddings_free": (None, [_P(Embeddings)]),
    "vorel_sparse_embeddings_free": (None, [_P(SparseEmbeddings)]),
    "vorel_rerank_results_free": (None, [_P(RerankResults)]),
    "vorel_text_options_default": (TextOptions, []),
    "vorel_sparse_options_default": (SparseOptions, []),
    "vorel_image_options_default": (ImageOptions, []),
    "vorel_reranker_options_default": (RerankerOptions, []),
    "vorel_cosine_similarity": (c_float, [_P(c_float), _P(c_float), ctypes.c_int]),
    "vorel_dot_product": (c_float, [_P(c_float), _P(c_float), ctypes.c_int]),
    "vorel_euclidean_distance": (c_float, [_P(c_float), _P(c_float), ctypes.c_int]),
    "vorel_list_gguf_models": (c_int32, [_P(_P(GgufModelInfo)), _P(ctypes.c_int)]),
    "vorel_model_source": (c_int32, [c_int32, c_char_p, _P(ctypes.c_int)]),
    "vorel_text_embedding_create": (c_int32, [_P(TextOptions), _PP]),
    "vorel_text_embedding_create_from_path": (c_int32, [c_char_p, _P(TextOptions), _PP]),
    "vorel_text_embedding_create_from_gguf_path": (c_int32, [c_char_p, _P(TextOptions), _PP]),
    "vorel_text_embedding_free": (None, [c_void_p]),
    "vorel_text_embedding_desc": (_P(Desc), [c_void_p]),
    "vorel_text_embedding_embed": (c_int32, [c_void_p, _TEXTS, ctypes.c_int, ctypes.c_int, _P(Embeddings)]),
    "vorel_text_options_default_v3": (TextOptionsV3, []),
    "vorel_text_embedding_create_v3": (c_int32, [_P(TextOptionsV3), _PP]),
    "vorel_text_embedding_create_from_path_v3": (c_int32, [c_char_p, _P(TextOptionsV3), _PP]),
    "vorel_text_embed_params_default": (TextEmbedParams, []),
    "vorel_text_embedding_embed_v2": (c_int32, [c_void_p, _TEXTS, ctypes.c_int, _P(TextEmbedParams),
                                                _P(Embeddings), _P(c_int32)]),
    "vorel_text_embedding_prompt": (c_char_p, [c_void_p, c_int32]),
    "vorel_text_embedding_tokenize": (c_int32, [c_void_p, c_char_p, ctypes.c_int, _P(c_int32), ctypes.c_size_t,
                                                _P(ctypes.c_size_t)]),
    "vorel_int8_ranges": (c_int32, [_P(c_float), ctypes.c_int, ctypes.c_int, _P(c_float), _P(c_float)]),
    "vorel_quantize_int8": (c_int32, [_P(c_float), ctypes.c_int, ctypes.c_int, _P(c_float), _P(c_float),
                                      _P(ctypes.c_int8)]),
    "vorel_binary_row_bytes": (ctypes.c_int, [ctypes.c_int]),
    "vorel_quantize_binary": (c_int32, [_P(c_float), ctypes.c_int, ctypes.c_int, _P(ctypes.c_uint8)]),
    "vorel_int8_dot_product": (ctypes.c_int64, [_P(ctypes.c_int8), _P(ctypes.c_int8), ctypes.c_int]),
    "vorel_hamming_distance": (ctypes.c_int64, [_P(ctypes.c_uint8), _P(ctypes.c_uint8), ctypes.c_int]),
    "vorel_sparse_text_embedding_create": (c_int32, [_P(SparseOptions), _PP]),
    "vorel_sparse_text_embedding_create_from_path": (c_int32, [c_char_p, _P(SparseOptions), _PP]),
    "vorel_sparse_text_embedding_free": (None, [c_void_p]),
    "vorel_sparse_text_embedding_desc": (_P(Desc), [c_void_p]),
    "vorel_sparse_text_embedding_embed": (c_int32, [c_void_p, _TEXTS, ctypes.c_int, ctypes.c_int,
                                                    _P(SparseOptions), _P(SparseEmbeddings)]),
    "vorel_image_embedding_create": (c_int32, [_P(ImageOptions), _PP]),
    "vorel_image_embedding_create_from_path": (c_int32, [c_char_p, _P(ImageOptions), _PP]),
    "vorel_image_embedding_free": (None, [c_void_p]),
    "vorel_image_embedding_desc": (_P(Desc), [c_void_p]),
    "vorel_image_embedding_embed_files": (c_int32, [c_void_p, _TEXTS, ctypes.c_int, ctypes.c_int,
                                                    _P(Embeddings)]),
    "vorel_image_embedding_embed_bytes": (c_int32, [c_void_p, _P(c_char_p), _P(ctypes.c_int), ctypes.c_int,
                                                    ctypes.c_int, _P(Embeddings)]),
    "vorel_reranker_create": (c_int32, [_P(RerankerOptions), _PP]),
    "vorel_reranker_create_from_path": (c_int32, [c_char_p, _P(RerankerOptions), _PP]),
    "vorel_reranker_create_from_gguf_path": (c_int32, [c_char_p, _P(RerankerOptions), _PP]),
    "vorel_reranker_free": (None, [c_void_p]),
    "vorel_reranker_desc": (_P(Desc), [c_void_p]),
    "vorel_reranker_rerank": (c_int32, [c_void_p, c_char_p, _TEXTS, ctypes.c_int, ctypes.c_int,
                                        _P(RerankResults)]),
}
for _kind in ("text", "sparse", "image", "reranker"):
    _FUNCTIONS[f"vorel_get_{_kind}_model_info"] = (c_int32, [c_int32, _P(ModelInfo)])
    _FUNCTIONS[f"vorel_list_{_kind}_models"] = (c_int32, [_P(_P(ModelInfo)), _P(ctypes.c_int)])
    _FUNCTIONS[f"vorel_find_{_kind}_model_by_code"] = (ctypes.c_int, [c_char_p])


def _candidates():
    """(what to load, how it was found) in search order."""
    explicit = os.environ.get("VOREL_LIBRARY")
    if explicit:
        return [(explicit, "$VOREL_LIBRARY")]
    here = os.path.dirname(os.path.abspath(__file__))
    beside = [(os.path.join(here, name), "beside the package") for name in (SONAME, "libvorel.so")]
    found = [candidate for candidate in beside if os.path.exists(candidate[0])]
    system = [(SONAME, "the system loader")]
    found_by_ldconfig = ctypes.util.find_library("vorel")
    if found_by_ldconfig and found_by_ldconfig != SONAME:
        system.append((found_by_ldconfig, "the system loader"))
    return found + system


def load():
    """The library from $VOREL_LIBRARY, else beside this package, else the system loader.

    When nothing loads, the OSError names each file tried and why it failed
    (for example a missing libonnxruntime.so.1 that libvorel.so.1 needs).
    """
    errors = []
    for candidate, how in _candidates():
        try:
            lib = ctypes.CDLL(candidate)
            break
        except OSError as e:
            errors.append(f"{candidate} ({how}): {e}")
    else:
        raise OSError("cannot load libvorel: " + "; ".join(errors) +
                      " (install the vorel wheel, which carries the library, or set VOREL_LIBRARY to the path "
                      "of libvorel.so.1)")
    for name, (restype, argtypes) in _FUNCTIONS.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


lib = load()
