// Reading the members of tokenizer.json objects: keys are looked up without
// regard to case (cJSON's lookup) and so are component type names.
#pragma once

#include <cjson/cJSON.h>
#include <strings.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorel::detail::json {

inline const char* string_member(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItem(object, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

inline const char* type_of(const cJSON* object) {
    const char* type = string_member(object, "type");
    return type != nullptr ? type : "";
}

inline bool is(const char* type, const char* name) { return type != nullptr && strcasecmp(type, name) == 0; }

inline bool flag(const cJSON* object, const char* key, bool fallback) {
    const cJSON* item = cJSON_GetObjectItem(object, key);
    return cJSON_IsBool(item) ? cJSON_IsTrue(item) : fallback;
}

// Ids index embedding tables and the reverse table, so they must be small
// non-negative integers: a negative id would reach the model as an index from
// the end, and a huge one would make the reverse table allocate gigabytes.
constexpr double kMaxTokenId = 16777215.0;

// Entries of one vocabulary or merge list a file may hold. The largest
// published vocabularies have about 260,000 tokens; a file of millions of
// entries would take gigabytes and minutes to load.
constexpr size_t kMaxTableEntries = size_t{1} << 20;

// Raises when `list` (an object or array of `what`) has more entries than
// kMaxTableEntries.
void require_table_size(const cJSON* list, const char* what);

inline bool valid_id(const cJSON* item, int32_t& id) {
    if (!cJSON_IsNumber(item)) return false;
    const double value = item->valuedouble;
    if (!std::isfinite(value) || value < 0.0 || value > kMaxTokenId) return false;
    id = static_cast<int32_t>(value);
    return true;
}

// The components of a "Sequence" member list, each made by `make` (which
// returns null for a null entry).
template <typename Component, typename Make>
std::vector<std::unique_ptr<Component>> sequence(const cJSON* list, Make make) {
    std::vector<std::unique_ptr<Component>> steps;
    const cJSON* step = nullptr;
    cJSON_ArrayForEach(step, list) {
        if (auto made = make(step)) steps.push_back(std::move(made));
    }
    return steps;
}

}  // namespace vorel::detail::json
