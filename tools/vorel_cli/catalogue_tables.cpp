/*
 * Prints the library's model catalogues as aligned text tables. Each of the four entries in kKinds
 * pairs a title with the library function that lists that kind of model. print_table fetches the
 * rows, turns each into string cells, measures every column's widest cell, then prints the title,
 * the header, a dash rule and the rows. print_catalogues and catalogue_size both pick entries of
 * kKinds by kind index 0 to 3.
 */
#include "catalogue_tables.h"

#include <algorithm>
#include <string>
#include <vector>

#include "vorel.h"

namespace {

struct KindTable {
    const char* title;
    vorel_status_t (*list)(const vorel_model_info_t**, int*);
};

const KindTable kKinds[] = {
    {"Text embedding models", vorel_list_text_models},
    {"Sparse embedding models", vorel_list_sparse_models},
    {"Image embedding models", vorel_list_image_models},
    {"Reranker models", vorel_list_reranker_models},
};

// A catalogue whose list call fails is skipped without a title or message.
void print_table(std::FILE* out, const KindTable& kind) {
    const vorel_model_info_t* rows = nullptr;
    int count = 0;
    if (kind.list(&rows, &count) != VOREL_OK) return;

    const std::vector<std::string> header = {"#", "model", "repository", "file", "dim", "max_len", "pool", "quant"};
    std::vector<std::vector<std::string>> cells;
    // Codes outside these tables print as "?" instead of indexing past the array.
    static const char* const kPooling[] = {"cls", "mean"};
    static const char* const kQuant[] = {"none", "static", "dynamic"};
    for (int i = 0; i < count; ++i) {
        const auto& r = rows[i];
        cells.push_back({std::to_string(i), r.model_name, r.model_code, r.model_file,
                         r.dim > 0 ? std::to_string(r.dim) : "-",
                         r.max_length > 0 ? std::to_string(r.max_length) : "-",
                         (r.pooling == 0 || r.pooling == 1) ? kPooling[r.pooling] : "?",
                         (r.quantization >= 0 && r.quantization <= 2) ? kQuant[r.quantization] : "?"});
    }
    // Each width is the longest of the header text and every cell in that column.
    std::vector<size_t> width(header.size());
    for (size_t c = 0; c < header.size(); ++c) {
        width[c] = header[c].size();
        for (const auto& row : cells) width[c] = std::max(width[c], row[c].size());
    }
    auto print_row = [&](const std::vector<std::string>& row) {
        for (size_t c = 0; c < row.size(); ++c) {
            // Columns 0, 4 and 5 are right-aligned; e.g. a "dim" column 3 wide prints "64" as "
            // 64".
            const bool numeric = c == 0 || c == 4 || c == 5;
            const bool last = c + 1 == row.size();
            const int w = last ? 0 : static_cast<int>(width[c]);  // no trailing blanks
            std::fprintf(out, numeric ? "%*s" : "%-*s", w, row[c].c_str());
            std::fputs(last ? "\n" : "  ", out);
        }
    };
    std::fprintf(out, "\n%s (%d)\n", kind.title, count);
    print_row(header);
    std::vector<std::string> rule;
    // The rule row is dashes of each column's width, so it lines up with the padded cells.
    for (size_t w : width) rule.emplace_back(w, '-');
    print_row(rule);
    for (const auto& row : cells) print_row(row);
}

}  // namespace

void print_version(std::FILE* out) {
    std::fprintf(out, "libvorel %s (%s)\n", vorel_version(), vorel_llama_version());
}

int print_catalogues(std::FILE* out, int kind) {
    // A kind above 3 prints nothing and returns 1; any negative kind prints all four.
    if (kind >= 4) return 1;
    for (int k = 0; k < 4; ++k) {
        if (kind < 0 || kind == k) print_table(out, kKinds[k]);
    }
    return 0;
}

int catalogue_size(int kind) {
    const vorel_model_info_t* rows = nullptr;
    int count = 0;
    // Returns 0 both for an unknown kind and for a failed list call.
    if (kind < 0 || kind >= 4 || kKinds[kind].list(&rows, &count) != VOREL_OK) return 0;
    return count;
}
