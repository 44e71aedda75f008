"""Text, sparse, image and reranker handles over the C interface."""
import ctypes
import os
import threading

import numpy as np

from . import _native
from ._native import lib
from .catalogue import find_model
from .errors import ModelNotFoundError, call

_RESERVED_PREFIX = "reserved"


def _options(record, settings):
    """Fills a default option record from keyword arguments (unknown names raise TypeError).

    Returns the record and the byte strings it points to, which must outlive the call.
    """
    fields = {name for name, _ in record._fields_ if not name.startswith(_RESERVED_PREFIX)}
    keep = []
    for name, value in settings.items():
        if name not in fields:
            raise TypeError(f"unknown option {name!r}; options are: {', '.join(sorted(fields))}")
        if name == "cache_dir":
            value = None if value is None else os.fsencode(value)
            keep.append(value)
        elif isinstance(value, bool):
            value = int(value)
        setattr(record, name, value)
    return record, keep


def _encode_texts(texts, what="texts"):
    """UTF-8 bytes of each text; refuses a lone string and texts with NUL characters."""
    if isinstance(texts, (str, bytes)):
        raise TypeError(f"{what} must be a sequence of strings, not a single string")
    encoded = []
    for text in texts:
        if isinstance(text, str):
            text = text.encode("utf-8")
        elif not isinstance(text, bytes):
            raise TypeError(f"{what} must be strings, got {type(text).__name__}")
        if b"\0" in text:
            raise ValueError(f"{what} must not contain NUL characters")
        encoded.append(text)
    return encoded


def _text_array(encoded):
    return (ctypes.c_char_p * len(encoded))(*encoded)


def _dense(out):
    """One copy of a vorel_embeddings_t into a new (count, dim) float32 array; frees the library's."""
    try:
        result = np.empty((out.count, out.dim), dtype=np.float32)
        if result.size:
            ctypes.memmove(result.ctypes.data, out.data, result.nbytes)
        return result
    finally:
        lib.vorel_embeddings_free(ctypes.byref(out))


def _is_model_dir(reference):
    return isinstance(reference, (str, os.PathLike)) and os.path.isdir(reference)


def _is_gguf_file(reference):
    return isinstance(reference, (str, os.PathLike)) and os.fspath(reference).lower().endswith(".gguf")


class _Handle:
    """Owns one library handle: closed by close(), a with block or garbage collection.

    Calls on one handle are serialised by a lock (the library forbids overlapping
    calls on a handle); use one handle per thread for parallel work.
    """

    _kind = None  # "text", "sparse", "image", "reranker"
    _free_name = None
    _desc_name = None

    def __init__(self):
        self._handle = None
        self._lock = threading.Lock()

    def _create(self, function, *args):
        out = ctypes.c_void_p()
        call(function, *args, ctypes.byref(out))
        self._handle = out

    def _create_from(self, reference, record_default, settings, by_catalogue, from_path, from_gguf=None,
                     gguf=None):
        record, keep = _options(record_default(), settings)
        if gguf is not None:
            if from_gguf is None:
                raise TypeError(f"{type(self).__name__} has no GGUF models")
            self._create(from_gguf, os.fsencode(gguf), ctypes.byref(record))
        elif reference is None:
            self._create(by_catalogue, ctypes.byref(record))
        elif isinstance(reference, int) and not isinstance(reference, bool):
            record.model = reference
            self._create(by_catalogue, ctypes.byref(record))
        elif _is_model_dir(reference):
            self._create(from_path, os.fsencode(reference), ctypes.byref(record))
        elif _is_gguf_file(reference) and from_gguf is not None:
            self._create(from_gguf, os.fsencode(reference), ctypes.byref(record))
        elif isinstance(reference, str):
            row = find_model(self._kind, reference)
            if row is None:
                raise ModelNotFoundError(7, f"no {self._kind} model directory, GGUF file or catalogue model "
                                            f"named {reference!r}")
            record.model = row
            self._create(by_catalogue, ctypes.byref(record))
        else:
            raise TypeError(f"model must be a catalogue row, a name, a directory or a GGUF file, "
                            f"not {type(reference).__name__}")
        del keep
        return record

    def _use(self):
        if self._handle is None:
            raise ValueError(f"{type(self).__name__} is closed")
        return self._handle

    @property
    def _desc(self):
        with self._lock:
            return getattr(lib, self._desc_name)(self._use()).contents

    @property
    def model_name(self):
        return self._desc.model_name.decode("utf-8", "replace")

    @property
    def max_length(self):
        return self._desc.max_length

    @property
    def batch_size(self):
        return self._desc.batch_size

    def close(self):
        """Releases the library handle; later calls raise ValueError. Safe to call twice."""
        lock = getattr(self, "_lock", None)
        if lock is None:
            return
        with lock:
            handle, self._handle = self._handle, None
            if handle is not None and lib is not None:
                getattr(lib, self._free_name)(handle)

    def __enter__(self):
        self._use()
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __reduce__(self):
        raise TypeError(f"a {type(self).__name__} cannot be pickled: create one in each process "
                        f"(for Dask, in a worker plugin)")


class TextEmbedding(_Handle):
    """Dense text embeddings.

    model: None (the default catalogue model), a catalogue row number, a
    catalogue name or hub code ("BAAI/bge-small-en-v1.5"), a model directory
    (model.onnx, tokenizer.json, config.json) or a .gguf file; gguf= takes any
    GGUF reference (path, GGUF table name, hub URL, "repository/file").
    Other keyword arguments set fields of vorel_text_options_t.
    """

    _kind = "text"
    _free_name = "vorel_text_embedding_free"
    _desc_name = "vorel_text_embedding_desc"

    def __init__(self, model=None, *, gguf=None, **options):
        super().__init__()
        self._create_from(model, lib.vorel_text_options_default, options, lib.vorel_text_embedding_create,
                          lib.vorel_text_embedding_create_from_path, lib.vorel_text_embedding_create_from_gguf_path,
                          gguf)
        self.dim = self._desc.dim

    def embed(self, texts, batch_size=0):
        """float32 array (len(texts), dim) of L2-normalised rows in input order."""
        encoded = _encode_texts(texts)
        if not encoded:
            return np.zeros((0, self.dim), dtype=np.float32)
        array = _text_array(encoded)
        out = _native.Embeddings()
        with self._lock:
            call(lib.vorel_text_embedding_embed, self._use(), array, len(encoded), batch_size, ctypes.byref(out))
        return _dense(out)


class SparseTextEmbedding(_Handle):
    """Sparse text embeddings: per text, vocabulary indices with positive weights.

    model as for TextEmbedding (no GGUF); keyword arguments set fields of
    vorel_sparse_options_t (top_k, min_weight, ...).
    """

    _kind = "sparse"
    _free_name = "vorel_sparse_text_embedding_free"
    _desc_name = "vorel_sparse_text_embedding_desc"

    def __init__(self, model=None, **options):
        super().__init__()
        record = self._create_from(model, lib.vorel_sparse_options_default, options,
                                   lib.vorel_sparse_text_embedding_create,
                                   lib.vorel_sparse_text_embedding_create_from_path)
        self._top_k, self._min_weight = record.top_k, record.min_weight

    def embed(self, texts, batch_size=0, top_k=None, min_weight=None):
        """List of (indices int32, values float32) pairs, one per text.

        top_k and min_weight replace the creation options' pruning for this
        call (0 turns either off); the one left None keeps its creation value.
        """
        encoded = _encode_texts(texts)
        if not encoded:
            return []
        prune = None
        if top_k is not None or min_weight is not None:
            prune = lib.vorel_sparse_options_default()
            prune.top_k = self._top_k if top_k is None else top_k
            prune.min_weight = self._min_weight if min_weight is None else min_weight
            prune = ctypes.byref(prune)
        array = _text_array(encoded)
        out = _native.SparseEmbeddings()
        with self._lock:
            call(lib.vorel_sparse_text_embedding_embed, self._use(), array, len(encoded), batch_size, prune,
                 ctypes.byref(out))
        try:
            result = []
            for i in range(out.count):
                vector = out.vectors[i]
                n = vector.nnz
                indices = np.empty(n, dtype=np.int32)
                values = np.empty(n, dtype=np.float32)
                if n:
                    ctypes.memmove(indices.ctypes.data, vector.indices, indices.nbytes)
                    ctypes.memmove(values.ctypes.data, vector.values, values.nbytes)
                result.append((indices, values))
            return result
        finally:
            lib.vorel_sparse_embeddings_free(ctypes.byref(out))


class ImageEmbedding(_Handle):
    """Image embeddings of image files or encoded images in memory.

    model: None, a catalogue row, name or code, or a model directory; keyword
    arguments set fields of vorel_image_options_t.
    """

    _kind = "image"
    _free_name = "vorel_image_embedding_free"
    _desc_name = "vorel_image_embedding_desc"

    def __init__(self, model=None, **options):
        super().__init__()
        self._create_from(model, lib.vorel_image_options_default, options, lib.vorel_image_embedding_create,
                          lib.vorel_image_embedding_create_from_path)
        self.dim = self._desc.dim

    def embed(self, images, batch_size=0):
        """float32 array (len(images), dim); images are all paths or all bytes-like objects."""
        if isinstance(images, (str, bytes, bytearray, memoryview, os.PathLike)):
            raise TypeError("images must be a sequence of paths or of encoded images, not a single one")
        images = list(images)
        if not images:
            return np.zeros((0, self.dim), dtype=np.float32)
        out = _native.Embeddings()
        if all(isinstance(image, (str, os.PathLike)) for image in images):
            paths = [os.fsencode(image) for image in images]
            if any(b"\0" in path for path in paths):
                raise ValueError("image paths must not contain NUL characters")
            array = _text_array(paths)
            with self._lock:
                call(lib.vorel_image_embedding_embed_files, self._use(), array, len(paths), batch_size,
                     ctypes.byref(out))
        elif all(isinstance(image, (bytes, bytearray, memoryview)) for image in images):
            buffers = [bytes(image) for image in images]
            if any(len(buffer) > 0x7FFFFFFF for buffer in buffers):
                raise ValueError("an encoded image is larger than 2 GiB")
            array = _text_array(buffers)
            sizes = (ctypes.c_int * len(buffers))(*[len(buffer) for buffer in buffers])
            with self._lock:
                call(lib.vorel_image_embedding_embed_bytes, self._use(), array, sizes, len(buffers), batch_size,
                     ctypes.byref(out))
        else:
            raise TypeError("images must be all paths or all bytes-like objects")
        return _dense(out)


class Reranker(_Handle):
    """Relevance scores of documents for a query (cross-encoder, ONNX or GGUF).

    model: None, a catalogue row, name or code, a model directory or a .gguf
    file; gguf= takes any GGUF reference; keyword arguments set fields of
    vorel_reranker_options_t.
    """

    _kind = "reranker"
    _free_name = "vorel_reranker_free"
    _desc_name = "vorel_reranker_desc"

    def __init__(self, model=None, *, gguf=None, **options):
        super().__init__()
        self._create_from(model, lib.vorel_reranker_options_default, options, lib.vorel_reranker_create,
                          lib.vorel_reranker_create_from_path, lib.vorel_reranker_create_from_gguf_path, gguf)

    def rerank(self, query, documents, batch_size=0):
        """List of (index into documents, score), best first."""
        (encoded_query,) = _encode_texts([query], "the query")
        encoded = _encode_texts(documents, "documents")
        if not encoded:
            return []
        array = _text_array(encoded)
        out = _native.RerankResults()
        with self._lock:
            call(lib.vorel_reranker_rerank, self._use(), encoded_query, array, len(encoded), batch_size,
                 ctypes.byref(out))
        try:
            return [(out.results[i].index, out.results[i].score) for i in range(out.count)]
        finally:
            lib.vorel_rerank_results_free(ctypes.byref(out))
