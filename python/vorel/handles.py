"""Text, sparse, image and reranker handles over the C interface."""
import ctypes
import itertools
import os
import threading

import numpy as np

from . import _arguments, _native, _progress
from ._native import lib
from .catalogue import KINDS
from .errors import ModelNotFoundError, call

_RESERVED_PREFIX = "reserved"


def _options(record, settings):
    """Fills a default option record from keyword arguments.

    Unknown names and wrong types raise TypeError, values out of range
    ValueError, before the library is called. Returns the record and the byte
    strings it points to, which must outlive the call.
    """
    fields = {name for name, _ in record._fields_ if not name.startswith(_RESERVED_PREFIX)}
    keep = []
    for name, value in settings.items():
        if name not in fields:
            raise TypeError(f"unknown option {name!r}; options are: {', '.join(sorted(fields))}")
        if name == "cache_dir":
            if value is not None and not isinstance(value, (str, bytes, os.PathLike)):
                raise TypeError(f"cache_dir must be a path, not {type(value).__name__}")
            value = None if value is None else os.fsencode(value)
            if value is not None and b"\0" in value:
                raise ValueError("cache_dir must not contain NUL characters")
            keep.append(value)
        else:
            value = _arguments.option(name, value)
        setattr(record, name, value)
    return record, keep


def _batch_size(value):
    return _arguments.whole("batch_size", value)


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


def _dense(out, into=None):
    """One copy of a vorel_embeddings_t into `into` (rows x dim float32) or a new array; frees the library's."""
    try:
        result = np.empty((out.count, out.dim), dtype=np.float32) if into is None else into
        if result.shape != (out.count, out.dim):
            raise RuntimeError(f"the library returned {out.count} x {out.dim} values for {result.shape}")
        if result.size:
            ctypes.memmove(result.ctypes.data, out.data, result.nbytes)
        return result
    finally:
        lib.vorel_embeddings_free(ctypes.byref(out))


def _chunks_of(iterable, size):
    """Lists of up to size items from any iterable."""
    iterator = iter(iterable)
    while True:
        chunk = list(itertools.islice(iterator, size))
        if not chunk:
            return
        yield chunk


def _model_source(kind, reference):
    """(vorel_model_source_t, catalogue row) of a path or name, as the library's create functions read it."""
    row = ctypes.c_int(-1)
    source = lib.vorel_model_source(KINDS.index(kind), os.fsencode(reference), ctypes.byref(row))
    return source, row.value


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
            record.model = _arguments.whole("model", reference)
            self._create(by_catalogue, ctypes.byref(record))
        else:
            source, row = (_model_source(self._kind, reference) if isinstance(reference, (str, os.PathLike))
                           else (_native.MODEL_SOURCE_NONE, -1))
            if source == _native.MODEL_SOURCE_DIRECTORY:
                self._create(from_path, os.fsencode(reference), ctypes.byref(record))
            elif source == _native.MODEL_SOURCE_GGUF and from_gguf is not None:
                self._create(from_gguf, os.fsencode(reference), ctypes.byref(record))
            elif isinstance(reference, str):
                if source != _native.MODEL_SOURCE_CATALOGUE:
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

    def _dense_in_chunks(self, count, call_chunk, progress, what="texts"):
        """A (count, dim) float32 array filled by call_chunk(start, stop, into) over Ctrl-C sized chunks."""
        result = np.empty((count, self.dim), dtype=np.float32)
        bar = _progress.bar(progress, count, f"{type(self).__name__} {what}")
        try:
            for start, stop in _progress.spans(count):
                call_chunk(start, stop, result[start:stop])
                bar.update(stop - start)
        finally:
            bar.close()
        return result

    def __reduce__(self):
        raise TypeError(f"a {type(self).__name__} cannot be pickled: create one in each process "
                        f"(for Dask, in a worker plugin)")


class TextEmbedding(_Handle):
    """Dense text embeddings: one L2-normalised float32 row per text.

    TextEmbedding(model=None, *, gguf=None, **options)

    model: None (the default catalogue model), a catalogue row number, a
    catalogue name or hub code ("BAAI/bge-small-en-v1.5"), a model directory
    (model.onnx, tokenizer.json, config.json) or a .gguf file. gguf= takes any
    GGUF reference (path, GGUF table name, hub URL, "repository/file").

    Options (fields of vorel_text_options_t; a wrong type raises TypeError, a
    value out of range ValueError, before the library is called):
      num_threads     inference threads, 0 to 1024 (0: the runtime's default)
      batch_size      texts per inference run, 0 to 65536 (0: 256)
      max_length      tokens per text (0: the model's)
      cache_capacity  vectors kept in the handle's cache (0: no cache)
      offline         True forbids downloads
      show_progress   False silences download progress
      cache_dir       model cache directory (default: $LIBVOREL_CACHE_DIR, ~/.cache/libvorel)
      mean_pooling    False forces CLS pooling (directories)
      dim             width when config.json has none (directories)
      backend         0 ONNX, 1 llama.cpp, 2 auto
      batch_mode      0 one text per run, 1 input order, 2 by length (default)
      llama_n_ctx, llama_n_batch, llama_n_gpu_layers, llama_pool, llama_flag
                      GGUF settings
    """

    _kind = "text"
    _free_name = "vorel_text_embedding_free"
    _desc_name = "vorel_text_embedding_desc"

    _POOLINGS = {"cls": 0, "mean": 1, "max": 2, "last": 3}
    _INPUTS = {None: 0, "query": 1, "passage": 2}

    def __init__(self, model=None, *, gguf=None, dimensions=0, pooling=None, normalize=True, query_prompt=None,
                 passage_prompt=None, **options):
        super().__init__()
        use = self._use_options(dimensions, pooling, normalize, query_prompt, passage_prompt)
        if use is None:
            self._create_from(model, lib.vorel_text_options_default, options, lib.vorel_text_embedding_create,
                              lib.vorel_text_embedding_create_from_path,
                              lib.vorel_text_embedding_create_from_gguf_path, gguf)
        else:
            with_use = self._with_use(use)
            self._create_from(model, lib.vorel_text_options_default, options,
                              with_use(lib.vorel_text_embedding_create_v3),
                              with_use(lib.vorel_text_embedding_create_from_path_v3),
                              with_use(lib.vorel_text_embedding_create_from_path_v3), gguf)
        self.dim = self._desc.dim

    @classmethod
    def _use_options(cls, dimensions, pooling, normalize, query_prompt, passage_prompt):
        """The fields of vorel_text_options_v3_t the caller set, or None when all are defaults."""
        if not isinstance(normalize, bool):
            raise TypeError(f"normalize must be True or False, not {type(normalize).__name__}")
        if (dimensions, pooling, normalize, query_prompt, passage_prompt) == (0, None, True, None, None):
            return None
        if pooling is not None and pooling not in cls._POOLINGS:
            raise ValueError(f"pooling must be one of {', '.join(cls._POOLINGS)}, not {pooling!r}")
        prompts = []
        for name, prompt in (("query_prompt", query_prompt), ("passage_prompt", passage_prompt)):
            if prompt is not None:
                prompt = _encode_texts([prompt], name)[0]
            prompts.append(prompt)
        return {"dimensions": _arguments.whole("dimensions", dimensions, 0, 65536),
                "pooling": -1 if pooling is None else cls._POOLINGS[pooling], "normalize": int(normalize),
                "query_prompt": prompts[0], "passage_prompt": prompts[1]}

    @staticmethod
    def _with_use(use):
        """A creation function of the v3 record from one taking the filled v1 record."""
        def adapt(create_v3):
            def create(*args):
                *lead, record_ref, out = args
                record = lib.vorel_text_options_default_v3()
                record.base.base = record_ref._obj
                for name, value in use.items():
                    setattr(record, name, value)
                return create_v3(*lead, ctypes.byref(record), out)
            return create
        return adapt

    def prompt(self, kind):
        """The handle's prompt for "query" or "passage" ("" when the model has none)."""
        if kind not in ("query", "passage"):
            raise ValueError(f"kind must be 'query' or 'passage', not {kind!r}")
        with self._lock:
            return lib.vorel_text_embedding_prompt(self._use(), self._INPUTS[kind]).decode("utf-8")

    def _embed_v2(self, texts, batch_size, kind, dim):
        """float32 (len(texts), dim or self.dim) through vorel_text_embedding_embed_v2."""
        if kind not in self._INPUTS:
            raise ValueError(f"kind must be None, 'query' or 'passage', not {kind!r}")
        params = lib.vorel_text_embed_params_default()
        params.batch_size = _batch_size(batch_size)
        params.input = self._INPUTS[kind]
        params.dimensions = 0 if dim is None else _arguments.whole("dim", dim, 1, 65536)
        width = self.dim if dim is None else params.dimensions
        encoded = _encode_texts(texts)
        result = np.empty((len(encoded), width), dtype=np.float32)
        for start, stop in _progress.spans(len(encoded)):
            array = _text_array(encoded[start:stop])
            out = _native.Embeddings()
            with self._lock:
                call(lib.vorel_text_embedding_embed_v2, self._use(), array, stop - start, ctypes.byref(params),
                     ctypes.byref(out), None)
            _dense(out, result[start:stop])
        return result

    def embed_query(self, texts, batch_size=0, *, dim=None):
        """Like embed, each text behind the model's query prompt; dim=N keeps the first N values, renormalised."""
        return self._embed_v2(texts, batch_size, "query", dim)

    def embed_passage(self, texts, batch_size=0, *, dim=None):
        """Like embed, each text behind the model's passage prompt; dim=N keeps the first N values, renormalised."""
        return self._embed_v2(texts, batch_size, "passage", dim)

    def count_tokens(self, text, add_special_tokens=True):
        """The number of tokens of one text as the model sees it, without truncation."""
        encoded = _encode_texts([text], "text")[0]
        count = ctypes.c_size_t()
        with self._lock:
            call(lib.vorel_text_embedding_tokenize, self._use(), encoded, int(bool(add_special_tokens)), None, 0,
                 ctypes.byref(count))
        return count.value

    def _embed_into(self, encoded, batch_size, into):
        array = _text_array(encoded)
        out = _native.Embeddings()
        with self._lock:
            call(lib.vorel_text_embedding_embed, self._use(), array, len(encoded), batch_size, ctypes.byref(out))
        _dense(out, into)

    def embed(self, texts, batch_size=0, *, progress=False, dim=None, kind=None):
        """float32 array (len(texts), dim) of L2-normalised rows in input order.

        dim: keep the first N values of each vector, renormalised (models
        trained for Matryoshka truncation). kind: "query" or "passage" puts the
        model's prompt in front of each text (embed_query, embed_passage).

        texts: a sequence or iterable of str (or UTF-8 bytes); not a single
        string. batch_size: texts per inference run, 0 to 65536 (0: the
        handle's). progress: show a progress bar (tqdm when installed).
        Large inputs go to the library in chunks of about a quarter of a
        second each, so Ctrl-C (KeyboardInterrupt) stops the call promptly.
        """
        if dim is not None or kind is not None:
            return self._embed_v2(texts, batch_size, kind, dim)
        batch_size = _batch_size(batch_size)
        encoded = _encode_texts(texts)
        return self._dense_in_chunks(
            len(encoded), lambda start, stop, into: self._embed_into(encoded[start:stop], batch_size, into), progress)

    def embed_iter(self, texts, chunk_size=1024, *, batch_size=0, progress=False):
        """Yields one float32 array (k, dim) per chunk of up to chunk_size texts, in input order.

        For inputs that do not fit in memory: texts may be any iterable (a file
        object's lines, a generator); it is read chunk_size texts at a time.
        """
        chunk_size = _arguments.whole("chunk_size", chunk_size)
        batch_size = _batch_size(batch_size)
        if isinstance(texts, (str, bytes)):
            raise TypeError("texts must be an iterable of strings, not a single string")
        total = len(texts) if hasattr(texts, "__len__") else None
        bar = _progress.bar(progress, total, "TextEmbedding texts")
        try:
            for chunk in _chunks_of(texts, chunk_size):
                vectors = self.embed(chunk, batch_size)
                bar.update(len(chunk))
                yield vectors
        finally:
            bar.close()


class SparseTextEmbedding(_Handle):
    """Sparse text embeddings: per text, vocabulary indices with positive weights.

    SparseTextEmbedding(model=None, **options)

    model as for TextEmbedding (no GGUF). Options (fields of
    vorel_sparse_options_t): top_k (0 to 1000000, 0 keeps every term),
    min_weight (a finite number >= 0), num_threads, batch_size, max_length,
    offline, show_progress, cache_dir, as for TextEmbedding.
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

    def embed(self, texts, batch_size=0, top_k=None, min_weight=None, *, progress=False):
        """List of (indices int32, values float32) pairs, one per text.

        top_k and min_weight replace the creation options' pruning for this
        call (0 turns either off); the one left None keeps its creation value.
        batch_size and progress as for TextEmbedding.embed; large inputs go to
        the library in chunks so that Ctrl-C stops the call promptly.
        """
        batch_size = _batch_size(batch_size)
        prune = None
        if top_k is not None or min_weight is not None:
            prune = lib.vorel_sparse_options_default()
            prune.top_k = self._top_k if top_k is None else _arguments.whole("top_k", top_k)
            prune.min_weight = self._min_weight if min_weight is None else _arguments.number("min_weight", min_weight)
            prune = ctypes.byref(prune)
        encoded = _encode_texts(texts)
        result = []
        bar = _progress.bar(progress, len(encoded), "SparseTextEmbedding texts")
        try:
            for start, stop in _progress.spans(len(encoded)):
                result.extend(self._embed_chunk(encoded[start:stop], batch_size, prune))
                bar.update(stop - start)
        finally:
            bar.close()
        return result

    def _embed_chunk(self, encoded, batch_size, prune):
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

    ImageEmbedding(model=None, **options)

    model: None, a catalogue row, name or code, or a model directory. Options
    (fields of vorel_image_options_t): num_threads, batch_size, dim (width
    when config.json has none), offline, show_progress, cache_dir.
    """

    _kind = "image"
    _free_name = "vorel_image_embedding_free"
    _desc_name = "vorel_image_embedding_desc"

    def __init__(self, model=None, **options):
        super().__init__()
        self._create_from(model, lib.vorel_image_options_default, options, lib.vorel_image_embedding_create,
                          lib.vorel_image_embedding_create_from_path)
        self.dim = self._desc.dim

    def embed(self, images, batch_size=0, *, progress=False):
        """float32 array (len(images), dim); images are all paths or all bytes-like objects.

        batch_size and progress as for TextEmbedding.embed; large inputs go to
        the library in chunks so that Ctrl-C stops the call promptly.
        """
        batch_size = _batch_size(batch_size)
        if isinstance(images, (str, bytes, bytearray, memoryview, os.PathLike)):
            raise TypeError("images must be a sequence of paths or of encoded images, not a single one")
        images = list(images)
        if all(isinstance(image, (str, os.PathLike)) for image in images):
            paths = [os.fsencode(image) for image in images]
            if any(b"\0" in path for path in paths):
                raise ValueError("image paths must not contain NUL characters")
            run = self._embed_files
        elif all(isinstance(image, (bytes, bytearray, memoryview)) for image in images):
            paths = [bytes(image) for image in images]
            if any(len(buffer) > 0x7FFFFFFF for buffer in paths):
                raise ValueError("an encoded image is larger than 2 GiB")
            run = self._embed_bytes
        else:
            raise TypeError("images must be all paths or all bytes-like objects")
        return self._dense_in_chunks(len(paths), lambda start, stop, into: run(paths[start:stop], batch_size, into),
                                     progress, "images")

    def _embed_files(self, paths, batch_size, into):
        out = _native.Embeddings()
        with self._lock:
            call(lib.vorel_image_embedding_embed_files, self._use(), _text_array(paths), len(paths), batch_size,
                 ctypes.byref(out))
        _dense(out, into)

    def _embed_bytes(self, buffers, batch_size, into):
        sizes = (ctypes.c_int * len(buffers))(*[len(buffer) for buffer in buffers])
        out = _native.Embeddings()
        with self._lock:
            call(lib.vorel_image_embedding_embed_bytes, self._use(), _text_array(buffers), sizes, len(buffers),
                 batch_size, ctypes.byref(out))
        _dense(out, into)


class Reranker(_Handle):
    """Relevance scores of documents for a query (cross-encoder, ONNX or GGUF).

    Reranker(model=None, *, gguf=None, **options)

    model: None, a catalogue row, name or code, a model directory or a .gguf
    file; gguf= takes any GGUF reference. Options (fields of
    vorel_reranker_options_t): num_threads, batch_size (pairs per run),
    max_length (tokens per pair), cache_capacity (scores kept), backend,
    offline, show_progress, cache_dir.
    """

    _kind = "reranker"
    _free_name = "vorel_reranker_free"
    _desc_name = "vorel_reranker_desc"

    def __init__(self, model=None, *, gguf=None, **options):
        super().__init__()
        self._create_from(model, lib.vorel_reranker_options_default, options, lib.vorel_reranker_create,
                          lib.vorel_reranker_create_from_path, lib.vorel_reranker_create_from_gguf_path, gguf)

    def rerank(self, query, documents, batch_size=0):
        """List of (index into documents, score), best first; batch_size 0 to 65536 (0: the handle's)."""
        batch_size = _batch_size(batch_size)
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
