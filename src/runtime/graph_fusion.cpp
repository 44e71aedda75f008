#include "runtime/graph_fusion.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorel::detail {
namespace {

// The protobuf wire format, as far as an ONNX ModelProto needs it. Fields are
// kept as the bytes they came in, so everything the rewrite does not touch
// is written back unchanged.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

bool take_varint(std::string_view data, size_t& pos, uint64_t& out) {
    out = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (pos >= data.size()) return false;
        const auto byte = static_cast<uint8_t>(data[pos++]);
        out |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

struct Field {
    uint32_t number = 0;
    uint32_t wire = 0;
    uint64_t value = 0;         // varint and fixed-width fields
    std::string_view payload;   // length-delimited fields
    std::string_view raw;       // the whole field, tag included
};

class FieldReader {
public:
    explicit FieldReader(std::string_view data) : data_(data) {}
    bool done() const { return pos_ >= data_.size(); }

    // False when the bytes do not hold a well-formed field.
    bool next(Field& f) {
        const size_t start = pos_;
        uint64_t tag = 0;
        if (!varint(tag)) return false;
        const uint64_t number = tag >> 3;
        if (number == 0 || number > 0x1fffffff) return false;
        f.number = static_cast<uint32_t>(number);
        f.wire = static_cast<uint32_t>(tag & 7);
        f.payload = {};
        f.value = 0;
        switch (f.wire) {
            case kVarint:
                if (!varint(f.value)) return false;
                break;
            case kFixed64:
                if (data_.size() - pos_ < 8) return false;
                std::memcpy(&f.value, data_.data() + pos_, 8);
                pos_ += 8;
                break;
            case kFixed32: {
                if (data_.size() - pos_ < 4) return false;
                uint32_t v = 0;
                std::memcpy(&v, data_.data() + pos_, 4);
                f.value = v;
                pos_ += 4;
                break;
            }
            case kBytes: {
                uint64_t size = 0;
                if (!varint(size) || size > data_.size() - pos_) return false;
                f.payload = data_.substr(pos_, static_cast<size_t>(size));
                pos_ += static_cast<size_t>(size);
                break;
            }
            default:
                return false;  // groups: not used by ONNX
        }
        f.raw = data_.substr(start, pos_ - start);
        return true;
    }

private:
    bool varint(uint64_t& out) { return take_varint(data_, pos_, out); }

    std::string_view data_;
    size_t pos_ = 0;
};

// Calls visit for each field of a message; false when the message is
// malformed or visit refuses a field.
template <typename Visit>
bool for_each_field(std::string_view message, Visit&& visit) {
    FieldReader reader(message);
    Field f;
    while (!reader.done()) {
        if (!reader.next(f) || !visit(f)) return false;
    }
    return true;
}

void put_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void put_tag(std::string& out, uint32_t number, WireType wire) {
    put_varint(out, (static_cast<uint64_t>(number) << 3) | wire);
}

void put_bytes(std::string& out, uint32_t number, std::string_view payload) {
    put_tag(out, number, kBytes);
    put_varint(out, payload.size());
    out.append(payload);
}

// ONNX field numbers (onnx.proto).
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kModelOpsetImport = 8;
constexpr uint32_t kOpsetDomain = 1;
constexpr uint32_t kOpsetVersion = 2;
constexpr uint32_t kGraphNode = 1;
constexpr uint32_t kGraphInitializer = 5;
constexpr uint32_t kGraphOutput = 12;
constexpr uint32_t kNodeInput = 1;
constexpr uint32_t kNodeOutput = 2;
constexpr uint32_t kNodeName = 3;
constexpr uint32_t kNodeOpType = 4;
constexpr uint32_t kNodeAttribute = 5;
constexpr uint32_t kNodeDomain = 7;
constexpr uint32_t kAttributeName = 1;
constexpr uint32_t kAttributeFloat = 2;
constexpr uint32_t kAttributeInt = 3;
constexpr uint32_t kAttributeType = 20;
constexpr uint64_t kAttributeTypeFloat = 1;
constexpr uint32_t kTensorDims = 1;
constexpr uint32_t kTensorName = 8;
constexpr uint32_t kTensorDataLocation = 14;
constexpr uint64_t kDataLocationExternal = 1;
constexpr uint32_t kValueInfoName = 1;

constexpr std::string_view kFusedDomain = "com.microsoft";
constexpr float kDefaultEpsilon = 1e-5f;

struct Node {
    std::string_view op_type, domain, name;
    std::vector<std::string_view> inputs, outputs;
    bool last_axis = true;         // "axis" absent or -1
    bool unknown_attribute = false;
    float epsilon = kDefaultEpsilon;

    bool is(std::string_view op) const { return op_type == op && (domain.empty() || domain == "ai.onnx"); }
};

bool parse_attribute(std::string_view bytes, Node& node) {
    std::string_view name;
    uint64_t integer = 0;
    uint64_t type = 0;
    bool has_float = false;
    float value = 0.0f;
    const bool ok = for_each_field(bytes, [&](const Field& f) {
        if (f.number == kAttributeName) {
            if (f.wire != kBytes) return false;
            name = f.payload;
        } else if (f.number == kAttributeFloat && f.wire == kFixed32) {
            const auto bits = static_cast<uint32_t>(f.value);
            std::memcpy(&value, &bits, sizeof value);
            has_float = true;
        } else if (f.number == kAttributeInt && f.wire == kVarint) {
            integer = f.value;
        } else if (f.number == kAttributeType && f.wire == kVarint) {
            type = f.value;
        }
        return true;
    });
    if (!ok) return false;
    if (name == "epsilon" && has_float && (type == 0 || type == kAttributeTypeFloat)) {
        node.epsilon = value;
    } else if (name == "axis") {
        node.last_axis = static_cast<int64_t>(integer) == -1;
    } else if (name != "stash_type" || integer != 1) {
        node.unknown_attribute = true;  // stash_type 1 (float) is what the fused kernel does
    }
    return true;
}

bool parse_node(std::string_view bytes, Node& node) {
    return for_each_field(bytes, [&](const Field& f) {
        switch (f.number) {
            case kNodeInput: case kNodeOutput: case kNodeName: case kNodeOpType: case kNodeDomain:
            case kNodeAttribute:
                if (f.wire != kBytes) return false;
                break;
            default:
                return true;
        }
        if (f.number == kNodeInput) node.inputs.push_back(f.payload);
        if (f.number == kNodeOutput) node.outputs.push_back(f.payload);
        if (f.number == kNodeName) node.name = f.payload;
        if (f.number == kNodeOpType) node.op_type = f.payload;
        if (f.number == kNodeDomain) node.domain = f.payload;
        if (f.number == kNodeAttribute) return parse_attribute(f.payload, node);
        return true;
    });
}

bool parse_initializer(std::string_view bytes, std::string_view& name, std::vector<int64_t>& dims, bool& external) {
    return for_each_field(bytes, [&](const Field& f) {
        if (f.number == kTensorName) {
            if (f.wire != kBytes) return false;
            name = f.payload;
        } else if (f.number == kTensorDims && f.wire == kVarint) {
            dims.push_back(static_cast<int64_t>(f.value));
        } else if (f.number == kTensorDims && f.wire == kBytes) {  // packed
            for (size_t pos = 0; pos < f.payload.size();) {
                uint64_t dim = 0;
                if (!take_varint(f.payload, pos, dim)) return false;
                dims.push_back(static_cast<int64_t>(dim));
            }
        } else if (f.number == kTensorDataLocation && f.wire == kVarint && f.value == kDataLocationExternal) {
            external = true;
        }
        return true;
    });
}

struct Graph {
    std::vector<Field> fields;            // in file order
    std::vector<Node> nodes;              // the node fields, in order
    std::vector<size_t> node_field;       // index into fields of each node
    std::unordered_map<std::string_view, std::vector<int64_t>> initializer_dims;
    std::unordered_set<std::string_view> outputs;
    bool external = false;
};

bool parse_graph(std::string_view bytes, Graph& g) {
    return for_each_field(bytes, [&](const Field& f) {
        g.fields.push_back(f);
        if (f.number == kGraphNode) {
            if (f.wire != kBytes) return false;
            Node node;
            if (!parse_node(f.payload, node)) return false;
            g.node_field.push_back(g.fields.size() - 1);
            g.nodes.push_back(std::move(node));
        } else if (f.number == kGraphInitializer) {
            if (f.wire != kBytes) return false;
            std::string_view name;
            std::vector<int64_t> dims;
            if (!parse_initializer(f.payload, name, dims, g.external)) return false;
            g.initializer_dims[name] = std::move(dims);
        } else if (f.number == kGraphOutput) {
            if (f.wire != kBytes) return false;
            return for_each_field(f.payload, [&](const Field& v) {
                if (v.number == kValueInfoName && v.wire == kBytes) g.outputs.insert(v.payload);
                return true;
            });
        }
        return true;
    });
}

std::string skip_layer_norm_node(const Node& norm, const std::vector<std::string_view>& inputs) {
    std::string node;
    for (const std::string_view input : inputs) put_bytes(node, kNodeInput, input);
    put_bytes(node, kNodeOutput, norm.outputs[0]);
    put_bytes(node, kNodeName, std::string(norm.name.empty() ? norm.outputs[0] : norm.name) + "/skip");
    put_bytes(node, kNodeOpType, "SkipLayerNormalization");
    std::string attribute;
    put_bytes(attribute, kAttributeName, "epsilon");
    put_tag(attribute, kAttributeFloat, kFixed32);
    uint32_t bits = 0;
    std::memcpy(&bits, &norm.epsilon, sizeof bits);
    for (int i = 0; i < 4; ++i) attribute.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    put_tag(attribute, kAttributeType, kVarint);
    put_varint(attribute, kAttributeTypeFloat);
    put_bytes(node, kNodeAttribute, attribute);
    put_bytes(node, kNodeDomain, kFusedDomain);
    return node;
}

// Decides the rewrite: for each fused LayerNormalization the graph field of
// its new node, and the Add nodes it absorbs.
struct Plan {
    std::vector<std::string> replacement;  // per node: the node field written in its place; empty: kept
    std::vector<bool> removed;
    GraphFusionReport report;
};

Plan plan_fusion(const Graph& g) {
    Plan plan;
    plan.replacement.resize(g.nodes.size());
    plan.removed.assign(g.nodes.size(), false);
    std::unordered_map<std::string_view, size_t> producer;
    std::unordered_map<std::string_view, size_t> uses;
    for (size_t i = 0; i < g.nodes.size(); ++i) {
        for (const std::string_view out : g.nodes[i].outputs) {
            if (!out.empty()) producer[out] = i;
        }
        for (const std::string_view in : g.nodes[i].inputs) {
            if (!in.empty()) ++uses[in];
        }
    }
    for (const std::string_view out : g.outputs) uses[out] += 2;  // a graph output is never absorbed

    auto produced_by = [&](std::string_view name) -> const Node* {
        const auto it = producer.find(name);
        return it == producer.end() ? nullptr : &g.nodes[it->second];
    };
    auto single_use = [&](std::string_view name) {
        const auto it = uses.find(name);
        return it != uses.end() && it->second == 1;
    };
    auto vector_length = [&](std::string_view name) -> int64_t {
        const auto it = g.initializer_dims.find(name);
        return it != g.initializer_dims.end() && it->second.size() == 1 ? it->second[0] : -1;
    };
    auto index_of = [&](const Node* node) { return static_cast<size_t>(node - g.nodes.data()); };

    for (size_t i = 0; i < g.nodes.size(); ++i) {
        const Node& norm = g.nodes[i];
        if (!norm.is("LayerNormalization") || norm.inputs.size() != 3 || norm.outputs.size() != 1 ||
            !norm.last_axis || norm.unknown_attribute || norm.inputs[2].empty()) {
            continue;
        }
        const Node* sum = produced_by(norm.inputs[0]);
        if (sum == nullptr || !sum->is("Add") || sum->inputs.size() != 2 || sum->outputs.size() != 1 ||
            !single_use(norm.inputs[0]) || plan.removed[index_of(sum)]) {
            continue;
        }
        // The residual stream is the output of the previous block's norm.
        int residual = -1;
        for (int k = 0; k < 2; ++k) {
            const Node* from = produced_by(sum->inputs[static_cast<size_t>(k)]);
            if (from != nullptr && from->is("LayerNormalization")) residual = residual == -1 ? k : -2;
        }
        if (residual < 0) continue;
        const std::string_view skip = sum->inputs[static_cast<size_t>(residual)];
        std::string_view input = sum->inputs[static_cast<size_t>(1 - residual)];
        const Node* sublayer = produced_by(input);
        if (sublayer == nullptr) continue;

        std::vector<std::string_view> inputs;
        // The sublayer's own bias add (MatMul + bias) folds into the node too.
        const int64_t width = vector_length(norm.inputs[1]);
        if (sublayer->is("Add") && sublayer->inputs.size() == 2 && single_use(input) && width > 0 &&
            !plan.removed[index_of(sublayer)]) {
            for (int k = 0; k < 2; ++k) {
                const std::string_view bias = sublayer->inputs[static_cast<size_t>(k)];
                const std::string_view product = sublayer->inputs[static_cast<size_t>(1 - k)];
                if (vector_length(bias) == width && produced_by(product) != nullptr) {
                    inputs = {product, skip, norm.inputs[1], norm.inputs[2], bias};
                    plan.removed[index_of(sublayer)] = true;
                    ++plan.report.biases;
                    break;
                }
            }
        }
        if (inputs.empty()) inputs = {input, skip, norm.inputs[1], norm.inputs[2]};
        plan.removed[index_of(sum)] = true;
        put_bytes(plan.replacement[i], kGraphNode, skip_layer_norm_node(norm, inputs));
        ++plan.report.fused;
    }
    return plan;
}

// Hands the graph's bytes to the sink in pieces (kept fields as they came,
// fused nodes as new fields) and returns how many there are in all when
// `sink` is null.
size_t write_graph(const Graph& g, const Plan& plan, const GraphFusionSink* sink) {
    size_t total = 0;
    auto emit = [&](std::string_view piece) {
        total += piece.size();
        if (sink != nullptr) (*sink)(piece);
    };
    size_t node = 0;
    for (size_t f = 0; f < g.fields.size(); ++f) {
        if (node < g.node_field.size() && g.node_field[node] == f) {
            if (!plan.replacement[node].empty()) {
                emit(plan.replacement[node]);
            } else if (!plan.removed[node]) {
                emit(g.fields[f].raw);
            }
            ++node;
            continue;
        }
        emit(g.fields[f].raw);
    }
    return total;
}

}  // namespace

bool fuse_residual_layer_norms(std::string_view model, const GraphFusionSink& sink, GraphFusionReport* report) {
    if (report != nullptr) *report = {};
    std::vector<Field> fields;
    size_t graphs = 0;
    size_t graph_field = 0;
    bool has_fused_domain = false;
    const bool parsed = for_each_field(model, [&](const Field& f) {
        if (f.number == kModelGraph) {
            if (f.wire != kBytes) return false;
            graph_field = fields.size();
            ++graphs;
        } else if (f.number == kModelOpsetImport) {
            if (f.wire != kBytes) return false;
            const bool ok = for_each_field(f.payload, [&](const Field& o) {
                if (o.number == kOpsetDomain && o.wire == kBytes && o.payload == kFusedDomain) has_fused_domain = true;
                return true;
            });
            if (!ok) return false;
        }
        fields.push_back(f);
        return true;
    });
    if (!parsed || graphs != 1) return false;

    Graph graph;
    if (!parse_graph(fields[graph_field].payload, graph) || graph.external) return false;
    const Plan plan = plan_fusion(graph);
    if (plan.report.fused == 0) return false;

    for (size_t f = 0; f < fields.size(); ++f) {
        if (f != graph_field) {
            sink(fields[f].raw);
            continue;
        }
        std::string head;
        put_tag(head, kModelGraph, kBytes);
        put_varint(head, write_graph(graph, plan, nullptr));
        sink(head);
        write_graph(graph, plan, &sink);
    }
    if (!has_fused_domain) {
        std::string opset;
        put_bytes(opset, kOpsetDomain, kFusedDomain);
        put_tag(opset, kOpsetVersion, kVarint);
        put_varint(opset, 1);
        std::string field;
        put_bytes(field, kModelOpsetImport, opset);
        sink(field);
    }
    if (report != nullptr) *report = plan.report;
    return true;
}

std::string fuse_residual_layer_norms(std::string_view model, GraphFusionReport* report) {
    std::string out;
    const GraphFusionSink append = [&out](std::string_view piece) { out.append(piece); };
    if (!fuse_residual_layer_norms(model, append, report)) return {};
    return out;
}

}  // namespace vorel::detail
