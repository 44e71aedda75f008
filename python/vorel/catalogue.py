"""The built-in model catalogues and the GGUF table."""
import collections
import ctypes

from . import _native
from ._native import lib
from .errors import call

KINDS = ("text", "sparse", "image", "reranker")

ModelInfo = collections.namedtuple(
    "ModelInfo", "index name code file description dim max_length pooling quantization")
GgufModelInfo = collections.namedtuple(
    "GgufModelInfo", "name url base_model description dim params_m size_mb mteb_score")


def _text(value):
    return value.decode("utf-8", "replace") if value is not None else None


def _kind(kind):
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {', '.join(KINDS)}, not {kind!r}")
    return kind


def list_models(kind="text"):
    """Rows of one built-in catalogue ("text", "sparse", "image" or "reranker")."""
    table = ctypes.POINTER(_native.ModelInfo)()
    count = ctypes.c_int()
    call(getattr(lib, f"vorel_list_{_kind(kind)}_models"), ctypes.byref(table), ctypes.byref(count))
    rows = []
    for i in range(count.value):
        row = table[i]
        rows.append(ModelInfo(i, _text(row.model_name), _text(row.model_code), _text(row.model_file),
                              _text(row.description), row.dim, row.max_length, row.pooling, row.quantization))
    return rows


def find_model(kind, name_or_code):
    """Row number of a catalogue model by hub code (exact) or name (any case); None when absent."""
    row = getattr(lib, f"vorel_find_{_kind(kind)}_model_by_code")(name_or_code.encode("utf-8"))
    if row >= 0:
        return row
    wanted = name_or_code.casefold()
    for model in list_models(kind):
        if model.name is not None and model.name.casefold() == wanted:
            return model.index
    return None


def list_gguf_models():
    """Rows of the built-in GGUF table (the first is the default)."""
    table = ctypes.POINTER(_native.GgufModelInfo)()
    count = ctypes.c_int()
    call(lib.vorel_list_gguf_models, ctypes.byref(table), ctypes.byref(count))
    return [GgufModelInfo(_text(r.name), _text(r.url), _text(r.base_model), _text(r.description), r.dim,
                          r.params_m, r.size_mb, r.mteb_score) for r in (table[i] for i in range(count.value))]
