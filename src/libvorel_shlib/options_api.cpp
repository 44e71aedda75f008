/*
 * Each exported function returns, by value, the default option record for one handle family and
 * one option version, as built by the matching detail function. The wrappers keep no state and
 * check nothing, so a caller gets a fresh record on every call and can change it freely before
 * passing it to a create function.
 */
#include "frame/options.h"

namespace d = vorel::detail;

extern "C" {

VOREL_API vorel_text_options_t vorel_text_options_default(void) { return d::text_options_default(); }
VOREL_API vorel_text_options_v2_t vorel_text_options_default_v2(void) { return d::text_options_default_v2(); }
VOREL_API vorel_text_options_v3_t vorel_text_options_default_v3(void) { return d::text_options_default_v3(); }
VOREL_API vorel_sparse_options_t vorel_sparse_options_default(void) { return d::sparse_options_default(); }
VOREL_API vorel_image_options_t vorel_image_options_default(void) { return d::image_options_default(); }
VOREL_API vorel_reranker_options_t vorel_reranker_options_default(void) { return d::reranker_options_default(); }
VOREL_API vorel_reranker_options_v2_t vorel_reranker_options_default_v2(void) {
    return d::reranker_options_default_v2();
}

}  // extern "C"
