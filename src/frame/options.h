// Default option records.
#pragma once

#include "vorel.h"

namespace vorel::detail {

// Each default clears the whole record (padding included) before setting the
// non-zero fields, so two defaults compare equal byte for byte.
vorel_text_options_t text_options_default() noexcept;
vorel_text_options_v2_t text_options_default_v2() noexcept;
vorel_text_options_v3_t text_options_default_v3() noexcept;
vorel_sparse_options_t sparse_options_default() noexcept;
vorel_image_options_t image_options_default() noexcept;
vorel_reranker_options_t reranker_options_default() noexcept;
vorel_reranker_options_v2_t reranker_options_default_v2() noexcept;

inline constexpr int kDefaultBatchSize = 256;

}  // namespace vorel::detail
