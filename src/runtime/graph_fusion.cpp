/*
 * Rewrites a serialized ONNX model so that the attention and residual layer-norm blocks of a
 * BERT-style encoder become com.microsoft Attention, QAttention and SkipLayerNormalization nodes,
 * and passes the result to a sink in pieces. fuse_encoder_graph scans the model's top-level fields
 * for its single graph and its operator-set imports. parse_graph then splits the graph into raw
 * fields, parsed nodes, stored tensors and input and output names, all as views into the caller's
 * bytes. plan_fusion indexes producers and readers, runs the attention matcher, then the
 * residual-norm matcher, then the unused-tensor sweep, all filling one Plan. write_graph replays
 * the graph's fields under that plan twice: once to count the bytes for the length prefix, then to
 * emit them. Any field the rewrite does not touch goes out byte for byte as it came in.
 */
#include "runtime/graph_fusion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorel::detail {
namespace {

// The protobuf wire format, as far as an ONNX ModelProto needs it. Fields are
// kept as the bytes they came in, so everything the rewrite does not touch
// is written back unchanged.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// Reads one base-128 varint at pos, low seven bits first: the bytes 0x96 0x01 give 0x16 | (1 << 7)
// = 150. It takes at most ten bytes (shifts 0 to 63). It returns false when the data ends before a
// byte without the continuation bit, or when ten bytes all carry it. pos is advanced past every
// byte read, even on failure.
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

// One decoded field. The views point into the buffer the reader was built on, so they are valid
// only while that buffer lives.
struct Field {
    uint32_t number = 0;
    uint32_t wire = 0;
    uint64_t value = 0;         // varint and fixed-width fields
    std::string_view payload;   // length-delimited fields
    std::string_view raw;       // the whole field, tag included
};

// Walks a message's fields in order. Callers loop on done() and next() and stop at the first
// false, because the position is then mid-field.
class FieldReader {
public:
    explicit FieldReader(std::string_view data) : data_(data) {}
    bool done() const { return pos_ >= data_.size(); }

    // False when the bytes do not hold a well-formed field.
    bool next(Field& f) {
        // The start is kept so that raw can cover the tag as well as the value, which lets a field
        // be written back unchanged.
        const size_t start = pos_;
        uint64_t tag = 0;
        if (!varint(tag)) return false;
        const uint64_t number = tag >> 3;
        // Field number 0 is not valid in protobuf, and numbers above 2^29 - 1 do not fit the tag
        // encoding.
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
                // After a successful tag read pos_ never exceeds the size, so the difference is
                // the bytes left and cannot wrap.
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
                // The length is compared against the bytes remaining before substr, so a length
                // running past the end counts as malformed rather than being cut short.
                if (!varint(size) || size > data_.size() - pos_) return false;
                f.payload = data_.substr(pos_, static_cast<size_t>(size));
                pos_ += static_cast<size_t>(size);
                break;
            }
            default:
                // Wire types 3 and 4 (groups) and the unused values 6 and 7 make the whole message
                // count as malformed, which aborts the rewrite.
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
    // An empty message returns true without calling visit. The first malformed field or the first
    // refusal stops the walk, so visit may already have seen earlier fields.
    FieldReader reader(message);
    Field f;
    while (!reader.done()) {
        if (!reader.next(f) || !visit(f)) return false;
    }
    return true;
}

// Writes seven bits per byte, low bits first, with the high bit set on all but the last. For
// example, 300 becomes 0xAC 0x02. Negative numbers cast to uint64_t take ten bytes.
void put_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void put_tag(std::string& out, uint32_t number, WireType wire) {
    // The tag is the field number shifted left three bits, ORed with the wire type. The graph
    // field (7, length-delimited) gives 7 << 3 | 2 = 58.
    put_varint(out, (static_cast<uint64_t>(number) << 3) | wire);
}

// A length-delimited field: the tag, then the payload length as a varint, then the payload bytes.
void put_bytes(std::string& out, uint32_t number, std::string_view payload) {
    put_tag(out, number, kBytes);
    put_varint(out, payload.size());
    out.append(payload);
}

// ONNX field numbers (onnx.proto).
constexpr uint32_t kModelGraph = 7;
// Field numbers inside an OperatorSetIdProto (domain, version), used to find the default
// operator-set version and whether the fused domain is already imported.
constexpr uint32_t kModelOpsetImport = 8;
constexpr uint32_t kOpsetDomain = 1;
constexpr uint32_t kOpsetVersion = 2;
constexpr uint32_t kGraphNode = 1;
constexpr uint32_t kGraphInitializer = 5;
constexpr uint32_t kGraphInput = 11;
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
constexpr uint32_t kAttributeInts = 8;
// The attribute's type field and the two type values written with new float and int attributes.
constexpr uint32_t kAttributeType = 20;
constexpr uint64_t kAttributeTypeFloat = 1;
constexpr uint64_t kAttributeTypeInt = 2;
constexpr uint32_t kTensorDims = 1;
constexpr uint32_t kTensorDataType = 2;
constexpr uint32_t kTensorFloatData = 4;
constexpr uint32_t kTensorInt64Data = 7;
constexpr uint32_t kTensorName = 8;
constexpr uint32_t kTensorRawData = 9;
// A tensor marked with external data location keeps its values outside the model bytes. Such a
// graph is refused as a whole.
constexpr uint32_t kTensorDataLocation = 14;
constexpr uint64_t kDataLocationExternal = 1;
constexpr uint64_t kTensorFloat = 1;
constexpr uint64_t kTensorInt8 = 3;
constexpr uint64_t kTensorInt32 = 6;
constexpr uint64_t kTensorInt64 = 7;
constexpr uint32_t kValueInfoName = 1;

// The domain of every node the rewrite adds except the mask Cast. It is also imported by the
// rewritten model when the model does not import it yet.
constexpr std::string_view kFusedDomain = "com.microsoft";
// The epsilon given to SkipLayerNormalization when the LayerNormalization it replaces has no
// epsilon attribute.
constexpr float kDefaultEpsilon = 1e-5f;

// Only float, int and ints values are kept. Strings, tensors and graphs in an attribute are
// skipped, so a node carrying them can still match only where the checks ignore that attribute.
struct Attribute {
    std::string_view name;
    bool has_float = false;
    float real = 0.0f;
    bool has_int = false;
    int64_t integer = 0;
    std::vector<int64_t> ints;
};

struct Node {
    std::string_view op_type, domain, name;
    std::vector<std::string_view> inputs, outputs;
    std::vector<Attribute> attributes;

    // Both an empty domain and "ai.onnx" name the default operator set. A same-named op of any
    // other domain never matches.
    bool is(std::string_view op) const { return op_type == op && (domain.empty() || domain == "ai.onnx"); }
    const Attribute* attribute(std::string_view attribute_name) const {
        for (const Attribute& a : attributes) {
            if (a.name == attribute_name) return &a;
        }
        return nullptr;
    }
    // The integer attribute, or `fallback` when the node has none.
    int64_t int_or(std::string_view attribute_name, int64_t fallback) const {
        const Attribute* a = attribute(attribute_name);
        return a != nullptr && a->has_int ? a->integer : fallback;
    }
    // True when the node has exactly these attributes (by name), or fewer.
    bool attributes_within(std::initializer_list<std::string_view> known) const {
        for (const Attribute& a : attributes) {
            if (std::find(known.begin(), known.end(), a.name) == known.end()) return false;
        }
        return true;
    }
};

// Appends the varints of a packed repeated field. A negative int64 was written as a ten-byte
// varint, and the cast back to int64_t restores it.
bool take_packed_varints(std::string_view payload, std::vector<int64_t>& out) {
    for (size_t pos = 0; pos < payload.size();) {
        uint64_t v = 0;
        if (!take_varint(payload, pos, v)) return false;
        out.push_back(static_cast<int64_t>(v));
    }
    return true;
}

// A later name, float or int field overwrites an earlier one. Fields of other numbers, and known
// numbers with an unexpected wire type other than for the name, are skipped. A name that is not
// length-delimited is malformed.
bool parse_attribute(std::string_view bytes, Attribute& a) {
    return for_each_field(bytes, [&](const Field& f) {
        if (f.number == kAttributeName) {
            if (f.wire != kBytes) return false;
            a.name = f.payload;
        } else if (f.number == kAttributeFloat && f.wire == kFixed32) {
            const auto bits = static_cast<uint32_t>(f.value);
            std::memcpy(&a.real, &bits, sizeof a.real);
            a.has_float = true;
        } else if (f.number == kAttributeInt && f.wire == kVarint) {
            a.integer = static_cast<int64_t>(f.value);
            a.has_int = true;
        } else if (f.number == kAttributeInts && f.wire == kVarint) {
            a.ints.push_back(static_cast<int64_t>(f.value));
        } else if (f.number == kAttributeInts && f.wire == kBytes) {
            return take_packed_varints(f.payload, a.ints);
        }
        return true;
    });
}

// The six fields read here must be length-delimited, or the node counts as malformed. Every other
// node field, such as a doc string, is ignored. Inputs and outputs keep their file order because
// operators identify them by position, and an empty input stays as an empty view, ONNX's mark for
// an optional input left out.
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
        if (f.number == kNodeAttribute) {
            node.attributes.emplace_back();
            return parse_attribute(f.payload, node.attributes.back());
        }
        return true;
    });
}

// What the rewrite reads of a stored tensor: its shape, and its values when
// they are stored inline as little-endian bytes or packed numbers.
struct Initializer {
    // Dimensions in file order. No dimensions means a scalar of one element.
    std::vector<int64_t> dims;
    uint64_t data_type = 0;
    std::string_view raw_data;
    std::string_view float_data;  // packed fixed32
    std::vector<int64_t> int64_data;

    // The product of the dimensions, or -1 when a dimension is negative or the product would pass
    // 2^40. Dimensions [768, 2304] give 1 769 472, and a zero dimension gives 0.
    int64_t elements() const {
        int64_t n = 1;
        for (const int64_t d : dims) {
            if (d < 0 || (d > 0 && n > (int64_t{1} << 40) / d)) return -1;
            n *= d;
        }
        return n;
    }
    // The values of a float tensor; false for another type or stored form.
    bool floats(std::vector<float>& out) const {
        const int64_t n = elements();
        if (data_type != kTensorFloat || n < 0) return false;
        // raw_data wins when both forms are present. The packed float_data payload is copied as
        // the same four-byte little-endian elements.
        const std::string_view bytes = raw_data.empty() ? float_data : raw_data;
        if (bytes.size() != static_cast<size_t>(n) * sizeof(float)) return false;
        out.resize(static_cast<size_t>(n));
        if (n > 0) std::memcpy(out.data(), bytes.data(), bytes.size());
        return true;
    }
    // The values of an int64 tensor, from raw_data when present, else from the decoded int64_data.
    // False when the count does not match the dimensions.
    bool int64s(std::vector<int64_t>& out) const {
        const int64_t n = elements();
        if (data_type != kTensorInt64 || n < 0) return false;
        if (!raw_data.empty()) {
            if (raw_data.size() != static_cast<size_t>(n) * sizeof(int64_t)) return false;
            out.resize(static_cast<size_t>(n));
            if (n > 0) std::memcpy(out.data(), raw_data.data(), raw_data.size());
            return true;
        }
        if (int64_data.size() != static_cast<size_t>(n)) return false;
        out = int64_data;
        return true;
    }
};

// Fills name and init from one TensorProto. external is only ever set to true here, never back to
// false, so one external tensor marks the whole graph.
bool parse_initializer(std::string_view bytes, std::string_view& name, Initializer& init, bool& external) {
    return for_each_field(bytes, [&](const Field& f) {
        if (f.number == kTensorName) {
            if (f.wire != kBytes) return false;
            name = f.payload;
        } else if (f.number == kTensorDims && f.wire == kVarint) {
            init.dims.push_back(static_cast<int64_t>(f.value));
        } else if (f.number == kTensorDims && f.wire == kBytes) {  // packed
            return take_packed_varints(f.payload, init.dims);
        } else if (f.number == kTensorDataType && f.wire == kVarint) {
            init.data_type = f.value;
        } else if (f.number == kTensorRawData && f.wire == kBytes) {
            init.raw_data = f.payload;
        } else if (f.number == kTensorFloatData && f.wire == kBytes) {
            init.float_data = f.payload;
        } else if (f.number == kTensorInt64Data && f.wire == kBytes) {
            return take_packed_varints(f.payload, init.int64_data);
        } else if (f.number == kTensorInt64Data && f.wire == kVarint) {
            init.int64_data.push_back(static_cast<int64_t>(f.value));
        } else if (f.number == kTensorDataLocation && f.wire == kVarint && f.value == kDataLocationExternal) {
            external = true;
        }
        return true;
    });
}

// The pieces of a parsed graph that the planner reads and write_graph replays. Every view points
// into the model bytes.
struct Graph {
    // Every graph field, raw, including those the rewrite never reads, so write_graph can
    // reproduce them.
    std::vector<Field> fields;            // in file order
    std::vector<Node> nodes;              // the node fields, in order
    // Ascending, since node fields are pushed in file order. write_graph relies on that order to
    // pair nodes with fields in one pass.
    std::vector<size_t> node_field;       // index into fields of each node
    std::unordered_map<std::string_view, Initializer> initializers;
    // For a name stored more than once, the map keeps the last field with that name.
    std::unordered_map<std::string_view, size_t> initializer_field;  // index into fields
    std::unordered_set<std::string_view> inputs;   // graph inputs (initializers may be listed too)
    std::unordered_set<std::string_view> outputs;
    int64_t default_opset = 0;            // version of the default domain's operator set
    bool external = false;
};

// Each field is recorded before it is inspected, so fields.size() - 1 is its index in node_field
// and initializer_field. Only the name of each graph input and output ValueInfoProto is kept.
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
            Initializer init;
            if (!parse_initializer(f.payload, name, init, g.external)) return false;
            g.initializer_field[name] = g.fields.size() - 1;
            g.initializers[name] = std::move(init);
        } else if (f.number == kGraphInput || f.number == kGraphOutput) {
            if (f.wire != kBytes) return false;
            auto& names = f.number == kGraphInput ? g.inputs : g.outputs;
            return for_each_field(f.payload, [&](const Field& v) {
                if (v.number == kValueInfoName && v.wire == kBytes) names.insert(v.payload);
                return true;
            });
        }
        return true;
    });
}

// Adds an attribute field holding a float. The value goes out as the four little-endian bytes of
// its bit pattern under the fixed32 wire type, followed by the FLOAT type so a reader looks at the
// float field.
void put_float_attribute(std::string& node, std::string_view name, float value) {
    std::string attribute;
    put_bytes(attribute, kAttributeName, name);
    put_tag(attribute, kAttributeFloat, kFixed32);
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i) attribute.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    put_tag(attribute, kAttributeType, kVarint);
    put_varint(attribute, kAttributeTypeFloat);
    put_bytes(node, kNodeAttribute, attribute);
}

// Adds an attribute field holding an int, typed INT. A negative value is written as a ten-byte
// varint.
void put_int_attribute(std::string& node, std::string_view name, int64_t value) {
    std::string attribute;
    put_bytes(attribute, kAttributeName, name);
    put_tag(attribute, kAttributeInt, kVarint);
    put_varint(attribute, static_cast<uint64_t>(value));
    put_tag(attribute, kAttributeType, kVarint);
    put_varint(attribute, kAttributeTypeInt);
    put_bytes(node, kNodeAttribute, attribute);
}

// Decides the rewrite: the graph fields written in place of each replaced
// node, the nodes absorbed, and the stored tensors added or no longer used.
struct Plan {
    // Indexed like Graph::nodes. A non-empty entry is written at that node's place instead of the
    // node, even when the node is also marked removed.
    std::vector<std::string> replacement;  // per node: the fields written in its place; empty: kept
    // Nodes absorbed by a fusion. They are written nowhere, and a pattern that touches any of them
    // is not matched again.
    std::vector<bool> removed;
    std::string added_initializers;        // graph fields appended to the graph
    std::unordered_set<std::string_view> dropped_initializers;
    // A deque, so the string_views that fresh_name hands out stay valid while later names are
    // pushed.
    std::deque<std::string> new_names;     // names the rewrite made up (views of them stay valid)
    // Every input of a node the rewrite creates. The unused-tensor sweep keeps any stored tensor
    // listed here.
    std::unordered_set<std::string_view> read_by_new_nodes;
    GraphFusionReport report;
};

// A graph field holding one new node.
std::string node_field(Plan& plan, std::string_view op_type, std::string_view domain, std::string_view name,
                       const std::vector<std::string_view>& inputs, std::string_view output,
                       const std::function<void(std::string&)>& attributes) {
    // Builds the NodeProto (inputs, one output, name, op type, then the attributes from the
    // callback, then the domain if any) and wraps it as a graph node field. The default domain is
    // left out rather than written empty.
    std::string node;
    for (const std::string_view input : inputs) {
        put_bytes(node, kNodeInput, input);
        plan.read_by_new_nodes.insert(input);
    }
    put_bytes(node, kNodeOutput, output);
    put_bytes(node, kNodeName, name);
    put_bytes(node, kNodeOpType, op_type);
    attributes(node);
    if (!domain.empty()) put_bytes(node, kNodeDomain, domain);
    std::string field;
    put_bytes(field, kGraphNode, node);
    return field;
}

// Who makes and who reads each value of the graph.
class GraphIndex {
public:
    // producer_ holds the last node writing each name. uses_ counts every input slot naming it, so
    // a node reading one value twice counts two. reader_ holds the last node reading each name.
    // Empty names are optional inputs left out and are skipped.
    explicit GraphIndex(const Graph& g) : g_(g) {
        for (size_t i = 0; i < g.nodes.size(); ++i) {
            for (const std::string_view out : g.nodes[i].outputs) {
                if (!out.empty()) producer_[out] = i;
            }
            for (const std::string_view in : g.nodes[i].inputs) {
                if (in.empty()) continue;
                ++uses_[in];
                reader_[in] = i;
            }
        }
        // Adding 2 makes a graph output's count at least 2, so single_use is false for it and no
        // fusion absorbs the node making it.
        for (const std::string_view out : g.outputs) uses_[out] += 2;  // a graph output is never absorbed
    }

    const Node* produced_by(std::string_view name) const {
        const auto it = producer_.find(name);
        return it == producer_.end() ? nullptr : &g_.nodes[it->second];
    }
    // The one node reading `name`, when exactly one does and it is no graph output.
    const Node* only_reader(std::string_view name) const {
        // Together with single_use, this means reader_ holds the only reader, since a count of one
        // means exactly one input slot names the value.
        if (!single_use(name)) return nullptr;
        const auto it = reader_.find(name);
        return it == reader_.end() ? nullptr : &g_.nodes[it->second];
    }
    bool single_use(std::string_view name) const {
        const auto it = uses_.find(name);
        return it != uses_.end() && it->second == 1;
    }
    // Valid only for pointers into g_.nodes, which is what produced_by and only_reader return.
    size_t index_of(const Node* node) const { return static_cast<size_t>(node - g_.nodes.data()); }
    const Initializer* initializer(std::string_view name) const {
        const auto it = g_.initializers.find(name);
        return it == g_.initializers.end() ? nullptr : &it->second;
    }
    // The length of a one-dimensional stored tensor, or -1 for anything else, including a name
    // that is not stored.
    int64_t vector_length(std::string_view name) const {
        const Initializer* init = initializer(name);
        return init != nullptr && init->dims.size() == 1 ? init->dims[0] : -1;
    }
    // A stored float tensor of one element.
    bool scalar(std::string_view name, float& value) const {
        const Initializer* init = initializer(name);
        std::vector<float> values;
        if (init == nullptr || !init->floats(values) || values.size() != 1) return false;
        value = values[0];
        return true;
    }
    bool int64s(std::string_view name, std::vector<int64_t>& values) const {
        const Initializer* init = initializer(name);
        return init != nullptr && init->int64s(values);
    }
    // True when a node, a graph input or output or a stored tensor has this name.
    bool name_taken(std::string_view name) const {
        return producer_.count(name) != 0 || uses_.count(name) != 0 || g_.inputs.count(name) != 0 ||
               g_.initializers.count(name) != 0;
    }
    // A name for something the rewrite adds: `base`, or base with a number.
    std::string_view fresh_name(Plan& plan, const std::string& base) const {
        std::string name = base;
        for (int k = 2; name_taken(name) || std::find(plan.new_names.begin(), plan.new_names.end(), name) !=
                                                plan.new_names.end();
             ++k) {
            name = base + "_" + std::to_string(k);
        }
        plan.new_names.push_back(name);
        return plan.new_names.back();
    }

private:
    const Graph& g_;
    std::unordered_map<std::string_view, size_t> producer_;
    std::unordered_map<std::string_view, size_t> uses_;
    std::unordered_map<std::string_view, size_t> reader_;  // the last reader
};

// LayerNormalization over the last axis with only the attributes the fused
// kernel takes (epsilon; stash_type 1, which is what it computes in).
bool plain_layer_norm(const Node& norm, float& epsilon) {
    if (!norm.is("LayerNormalization") || norm.inputs.size() != 3 || norm.outputs.size() != 1 ||
        norm.inputs[2].empty() || !norm.attributes_within({"axis", "epsilon", "stash_type"}) ||
        norm.int_or("axis", -1) != -1 || norm.int_or("stash_type", 1) != 1) {
        return false;
    }
    const Attribute* eps = norm.attribute("epsilon");
    if (eps != nullptr && !eps->has_float) return false;
    epsilon = eps != nullptr ? eps->real : kDefaultEpsilon;
    return true;
}

// Each residual sum feeding a LayerNormalization (LayerNorm(sublayer + bias +
// residual)) becomes one SkipLayerNormalization.
void plan_residual_norms(const Graph& g, const GraphIndex& index, Plan& plan) {
    for (size_t i = 0; i < g.nodes.size(); ++i) {
        const Node& norm = g.nodes[i];
        float epsilon = kDefaultEpsilon;
        if (!plain_layer_norm(norm, epsilon)) continue;
        const Node* sum = index.produced_by(norm.inputs[0]);
        if (sum == nullptr || !sum->is("Add") || sum->inputs.size() != 2 || sum->outputs.size() != 1 ||
            !index.single_use(norm.inputs[0]) || plan.removed[index.index_of(sum)]) {
            continue;
        }
        // The residual stream is the output of the previous block's norm.
        int residual = -1;
        // Exactly one input of the sum must come from a LayerNormalization. None leaves -1 and two
        // leave -2, and both cases skip the norm. For Add(attention_out, previous_norm_out) this
        // gives residual = 1, so skip is previous_norm_out.
        for (int k = 0; k < 2; ++k) {
            const Node* from = index.produced_by(sum->inputs[static_cast<size_t>(k)]);
            if (from != nullptr && from->is("LayerNormalization")) residual = residual == -1 ? k : -2;
        }
        if (residual < 0) continue;
        const std::string_view skip = sum->inputs[static_cast<size_t>(residual)];
        std::string_view input = sum->inputs[static_cast<size_t>(1 - residual)];
        const Node* sublayer = index.produced_by(input);
        if (sublayer == nullptr) continue;

        std::vector<std::string_view> inputs;
        // The sublayer's own bias add (MatMul + bias) folds into the node too.
        const int64_t width = index.vector_length(norm.inputs[1]);
        if (sublayer->is("Add") && sublayer->inputs.size() == 2 && index.single_use(input) && width > 0 &&
            !plan.removed[index.index_of(sublayer)]) {
            // The bias side may be either input of the sublayer add. The first side that is a
            // stored vector of the right width, with its other input made by a node, wins.
            for (int k = 0; k < 2; ++k) {
                const std::string_view bias = sublayer->inputs[static_cast<size_t>(k)];
                const std::string_view product = sublayer->inputs[static_cast<size_t>(1 - k)];
                if (index.vector_length(bias) == width && index.produced_by(product) != nullptr) {
                    inputs = {product, skip, norm.inputs[1], norm.inputs[2], bias};
                    plan.removed[index.index_of(sublayer)] = true;
                    ++plan.report.biases;
                    break;
                }
            }
        }
        // Without a foldable bias the sum's other input goes in directly, and the sublayer add is
        // left as it is.
        if (inputs.empty()) inputs = {input, skip, norm.inputs[1], norm.inputs[2]};
        plan.removed[index.index_of(sum)] = true;
        // The name comes from the norm's name, or its output when unnamed, plus "/skip". It is
        // built directly, without fresh_name.
        const std::string name = std::string(norm.name.empty() ? norm.outputs[0] : norm.name) + "/skip";
        plan.replacement[i] = node_field(plan, "SkipLayerNormalization", kFusedDomain, name, inputs, norm.outputs[0],
                                         [&](std::string& node) { put_float_attribute(node, "epsilon", epsilon); });
        ++plan.report.fused;
    }
}

// The attention of a BERT-family block as exporters write it, per layer:
//   q, k, v = Transpose(Reshape(Add(MatMul(x, W), bias), [batch, sequence, heads, width / heads]))
//             (k transposed to [batch, heads, width / heads, sequence])
//   scores  = Add(Div(MatMul(q, k), root) or Mul(MatMul(q, k), scale), padding)
//   context = Reshape(Transpose(MatMul(Softmax(scores), v)), [batch, sequence, width])
// with padding = (1 - mask) * filter, mask a [batch, sequence] graph input
// widened to [batch, 1, 1, sequence]. It becomes one com.microsoft Attention
// node (QAttention for int8 projections as dynamic quantization writes them):
// the three weights and biases packed into one matrix and one vector (one
// matrix product instead of three), the mask as int32. ONNX Runtime fuses
// this itself only when the reshapes' shapes are stored constants, and
// exporters compute them.
class AttentionMatcher {
public:
    AttentionMatcher(const Graph& g, const GraphIndex& index, Plan& plan) : g_(g), index_(index), plan_(plan) {}

    void plan_all() {
        for (size_t i = 0; i < g_.nodes.size(); ++i) {
            if (g_.nodes[i].is("Softmax")) plan_one(g_.nodes[i]);
        }
    }

private:
    struct Heads {
        std::string_view product, bias;
        int64_t heads = 0, width = 0;
    };

    // Matches one attention block from its Softmax outward. absorbed gathers every node the block
    // replaces. The final Reshape is not absorbed but replaced, so the fused node takes its output
    // name. Every early return leaves the plan untouched.
    void plan_one(const Node& softmax) {
        std::vector<const Node*> absorbed{&softmax};
        // Softmax's default axis is -1 from operator set 13 and 1 before. On 4-D scores only the
        // last axis (-1 or 3) is accepted, so an older model whose Softmax has no axis attribute
        // is skipped.
        const int64_t default_axis = g_.default_opset >= 13 ? -1 : 1;
        const int64_t axis = softmax.int_or("axis", default_axis);
        if (softmax.inputs.size() != 1 || softmax.outputs.size() != 1 || !softmax.attributes_within({"axis"}) ||
            (axis != -1 && axis != 3)) {
            return;
        }
        const Node* sum = take(softmax.inputs[0], "Add", 2, absorbed);
        if (sum == nullptr) return;
        std::string_view mask;
        float filter = 0;
        float scale = 0;
        const Node* product = nullptr;
        // Tries both orders of the score sum's inputs. The scaled-product nodes collect apart and
        // join absorbed only once a match is found, so a failed first try leaves nothing behind.
        // The padding nodes are never absorbed, since every layer may share them.
        for (int k = 0; k < 2 && product == nullptr; ++k) {
            if (!padding_mask(sum->inputs[static_cast<size_t>(1 - k)], mask, filter)) continue;
            std::vector<const Node*> scaled_nodes;
            product = scaled_product(sum->inputs[static_cast<size_t>(k)], scale, scaled_nodes);
            if (product != nullptr) absorbed.insert(absorbed.end(), scaled_nodes.begin(), scaled_nodes.end());
        }
        if (product == nullptr) return;

        // q enters the score product as [batch, heads, sequence, head width]. k is already
        // transposed to [batch, heads, head width, sequence], hence its different permutation.
        Heads q, k, v;
        if (!heads(product->inputs[0], {0, 2, 1, 3}, q, absorbed) ||
            !heads(product->inputs[1], {0, 2, 3, 1}, k, absorbed)) {
            return;
        }
        const Node* context = index_.only_reader(softmax.outputs[0]);
        // The probabilities must be the context product's first input, with v as its second, and
        // be read by nothing else.
        if (context == nullptr || !context->is("MatMul") || context->inputs.size() != 2 ||
            context->outputs.size() != 1 || context->inputs[0] != softmax.outputs[0] ||
            !heads(context->inputs[1], {0, 2, 1, 3}, v, absorbed)) {
            return;
        }
        absorbed.push_back(context);
        const Node* merged = index_.only_reader(context->outputs[0]);
        // Heads are merged back by transposing to [batch, sequence, heads, head width] and
        // reshaping to [batch, sequence, width].
        if (merged == nullptr || !transpose_with(*merged, {0, 2, 1, 3})) return;
        absorbed.push_back(merged);
        const Node* output = index_.only_reader(merged->outputs[0]);
        if (output == nullptr || !plain_reshape(*output) || output->inputs[0] != merged->outputs[0] ||
            !merge_shape(output->inputs[1], q.width)) {
            return;
        }
        if (q.heads != k.heads || q.heads != v.heads || q.width != k.width || q.width != v.width) return;
        // A node already absorbed or replaced by an earlier match rules this block out, so two
        // fusions never claim one node.
        for (const Node* n : absorbed) {
            if (plan_.removed[index_.index_of(n)] || !plan_.replacement[index_.index_of(n)].empty()) return;
        }
        if (plan_.removed[index_.index_of(output)] || !plan_.replacement[index_.index_of(output)].empty()) return;

        std::string& fields = plan_.replacement[index_.index_of(output)];
        const std::string base(output->name.empty() ? output->outputs[0] : output->name);
        Packed packed;
        // Float projections are tried first, then the int8 form. No plan field changes until one
        // of them succeeds.
        if (!pack_float_projections({&q, &k, &v}, packed, absorbed) &&
            !pack_int8_projections({&q, &k, &v}, scale, packed, absorbed)) {
            return;
        }
        std::vector<std::string_view> inputs;
        // A packed input with no tensor names a graph value and passes through. Each tensor is
        // stored under a fresh name built from the output reshape's name, such as
        // "<base>/qkv_weight", and appended to the graph's fields.
        for (const auto& [name, tensor] : packed.inputs) {
            if (tensor.empty()) {
                inputs.push_back(name);
                continue;
            }
            inputs.push_back(index_.fresh_name(plan_, base + "/" + std::string(name)));
            put_bytes(plan_.added_initializers, kGraphInitializer, tensor_field(inputs.back(), tensor));
        }
        // The mask goes fourth (Attention) or sixth (QAttention), as an int32 tensor.
        inputs.insert(inputs.begin() + (packed.quantized ? 5 : 3), int32_mask(mask, fields));
        fields += node_field(plan_, packed.quantized ? "QAttention" : "Attention", kFusedDomain,
                             index_.fresh_name(plan_, base + "/attention"), inputs, output->outputs[0],
                             [&](std::string& node) {
                                 put_int_attribute(node, "num_heads", q.heads);
                                 put_float_attribute(node, "mask_filter_value", filter);
                                 // QAttention gets no scale attribute. pack_int8_projections has
                                 // already made sure the block's scale is the one QAttention
                                 // applies itself.
                                 if (!packed.quantized) put_float_attribute(node, "scale", scale);
                             });
        // Marking comes last, after every check has passed, so a block that fails part way never
        // removes nodes.
        for (const Node* n : absorbed) plan_.removed[index_.index_of(n)] = true;
        ++plan_.report.attentions;
    }

    // A stored tensor the rewrite adds: its dimensions, ONNX type and bytes.
    struct Tensor {
        // No dimensions marks a packed entry as a graph value rather than a tensor to add. Every
        // tensor this class adds has at least one dimension.
        std::vector<int64_t> dims;
        uint64_t type = 0;
        std::string bytes;
        bool empty() const { return dims.empty(); }
    };
    // The inputs of the fused node but the mask, in order: a graph value
    // (empty tensor) or a tensor to add under a new name.
    struct Packed {
        bool quantized = false;
        std::vector<std::pair<std::string_view, Tensor>> inputs;
    };

    // Each projection's weight rows side by side: row r of the result is row
    // r of q, k and v in turn ([rows, 3 x width] of `size`-byte elements).
    static std::string pack_rows(const std::string* parts[3], size_t rows, size_t width, size_t size) {
        std::string packed(rows * 3 * width * size, '\0');
        for (size_t r = 0; r < rows; ++r) {
            for (size_t h = 0; h < 3; ++h) {
                std::memcpy(&packed[(r * 3 + h) * width * size], parts[h]->data() + r * width * size, width * size);
            }
        }
        return packed;
    }
    // The floats' bytes in host order, as stored in raw_data.
    static std::string float_bytes(const std::vector<float>& values) {
        return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    }

    // A weight [rows, width] of `type` stored inline, as bytes.
    bool weight_bytes(std::string_view name, int64_t width, uint64_t type, int64_t& rows, std::string& bytes) {
        const Initializer* w = index_.initializer(name);
        if (w == nullptr || w->dims.size() != 2 || w->dims[1] != width || w->dims[0] <= 0 ||
            (rows != 0 && w->dims[0] != rows) || w->data_type != type) {
            return false;
        }
        rows = w->dims[0];
        if (type == kTensorFloat) {
            std::vector<float> values;
            if (!w->floats(values)) return false;
            bytes = float_bytes(values);
            return true;
        }
        if (w->raw_data.size() != static_cast<size_t>(rows * width)) return false;  // one byte per element
        bytes.assign(w->raw_data);
        return true;
    }
    // The q, k and v biases end to end, 3 x width floats. heads() has already found each bias
    // stored, so the initializer lookup is not null. Each bias must be a float tensor.
    bool packed_biases(const Heads* const (&all)[3], std::string& bytes) {
        std::vector<float> packed;
        for (const Heads* h : all) {
            std::vector<float> bias;
            if (!index_.initializer(h->bias)->floats(bias)) return false;
            packed.insert(packed.end(), bias.begin(), bias.end());
        }
        bytes = float_bytes(packed);
        return true;
    }

    // q, k and v as MatMul(x, W) of one x and stored float weights: Attention
    // takes x, the packed weights and the packed biases.
    bool pack_float_projections(const Heads* const (&all)[3], Packed& packed, std::vector<const Node*>& absorbed) {
        std::string_view input;
        int64_t rows = 0;
        std::string parts[3];
        std::vector<const Node*> matmuls;
        for (size_t h = 0; h < 3; ++h) {
            const Node* matmul = index_.produced_by(all[h]->product);
            if (matmul == nullptr || !matmul->is("MatMul") || matmul->inputs.size() != 2 ||
                !index_.single_use(all[h]->product) || (h > 0 && matmul->inputs[0] != input) ||
                !weight_bytes(matmul->inputs[1], all[h]->width, kTensorFloat, rows, parts[h])) {
                return false;
            }
            input = matmul->inputs[0];
            matmuls.push_back(matmul);
        }
        std::string biases;
        if (!packed_biases(all, biases)) return false;
        const std::string* part_list[3] = {&parts[0], &parts[1], &parts[2]};
        const int64_t width = all[0]->width;
        packed.quantized = false;
        packed.inputs = {{input, {}},
                         {"qkv_weight", {{rows, 3 * width}, kTensorFloat, pack_rows(part_list, rows, width, 4)}},
                         {"qkv_bias", {{3 * width}, kTensorFloat, biases}}};
        absorbed.insert(absorbed.end(), matmuls.begin(), matmuls.end());
        return true;
    }

    // q, k and v as ONNX Runtime's dynamic quantization writes them, over one
    // DynamicQuantizeLinear(x) = (xq, xs, xzp):
    //   Mul(Cast(MatMulInteger(xq, W, xzp, wzp), float), Mul(xs, ws))
    // with int8 weights W and one stored scale ws and zero point wzp each.
    // QAttention takes xq, the packed weights, the packed biases, xs, the
    // scales and zero points per packed column, and xzp; it scales the scores
    // by 1 / root(head width) only, so another scale is left as written.
    bool pack_int8_projections(const Heads* const (&all)[3], float scale, Packed& packed,
                               std::vector<const Node*>& absorbed) {
        // head_width is the width per head, for example 768 / 12 = 64.
        const int64_t width = all[0]->width, head_width = width / all[0]->heads;
        // QAttention always scales scores by 1 / root(head width). For head width 64 that is
        // 0.125, which a Div by 8 gives. Any other scale fails the quantized packing and leaves
        // the block unfused.
        if (std::fabs(scale * std::sqrt(static_cast<float>(head_width)) - 1.0f) > 1e-6f) return false;
        std::string_view xq, xs, xzp;
        int64_t rows = 0;
        std::string parts[3];
        std::vector<float> column_scales;
        std::string column_zero_points;
        std::vector<const Node*> nodes;
        for (size_t h = 0; h < 3; ++h) {
            const Node* mul = index_.produced_by(all[h]->product);
            if (mul == nullptr || !mul->is("Mul") || mul->inputs.size() != 2 || !index_.single_use(all[h]->product)) {
                return false;
            }
            const Node* cast = nullptr;
            const Node* scales = nullptr;
            // The dequantizing Mul may list the Cast and the scale Mul in either order. Both
            // values must be read only by it.
            for (size_t k = 0; k < 2; ++k) {
                const Node* a = index_.produced_by(mul->inputs[k]);
                const Node* b = index_.produced_by(mul->inputs[1 - k]);
                if (a != nullptr && b != nullptr && a->is("Cast") && b->is("Mul") &&
                    index_.single_use(mul->inputs[k]) && index_.single_use(mul->inputs[1 - k])) {
                    cast = a;
                    scales = b;
                }
            }
            if (cast == nullptr || cast->inputs.size() != 1 || !cast->attributes_within({"to"}) ||
                cast->int_or("to", 0) != static_cast<int64_t>(kTensorFloat) || scales->inputs.size() != 2 ||
                !index_.single_use(cast->inputs[0])) {
                return false;
            }
            const Node* product = index_.produced_by(cast->inputs[0]);
            // MatMulInteger needs its input zero point, which comes from the quantizer. The weight
            // zero point, the fourth input, is optional.
            if (product == nullptr || !product->is("MatMulInteger") || product->inputs.size() < 3 ||
                product->inputs.size() > 4 || product->inputs[2].empty()) {
                return false;
            }
            // The input side: xq, xzp into the product and xs into the scales,
            // all three from one DynamicQuantizeLinear.
            const Node* quantize = index_.produced_by(product->inputs[0]);
            if (quantize == nullptr || !quantize->is("DynamicQuantizeLinear") || quantize->outputs.size() != 3 ||
                quantize->outputs[0] != product->inputs[0] || quantize->outputs[2] != product->inputs[2]) {
                return false;
            }
            float weight_scale = 0;
            size_t scale_side = 2;
            // The scale Mul multiplies the quantizer's scale by a stored one-element weight scale,
            // in either order. scale_side stays 2 when no order fits.
            for (size_t k = 0; k < 2; ++k) {
                if (scales->inputs[k] == quantize->outputs[1] && index_.scalar(scales->inputs[1 - k], weight_scale)) {
                    scale_side = 1 - k;
                }
            }
            // All three projections must read the same quantized input, so one xq, xs and xzp feed
            // QAttention.
            if (scale_side == 2 || !std::isfinite(weight_scale) || (h > 0 && quantize->outputs[0] != xq)) return false;
            xq = quantize->outputs[0];
            xs = quantize->outputs[1];
            xzp = quantize->outputs[2];
            if (!weight_bytes(product->inputs[1], width, kTensorInt8, rows, parts[h])) return false;
            // A weight zero point that is absent or left empty counts as 0. A present one must be
            // a single stored int8 byte.
            char zero_point = 0;
            if (product->inputs.size() == 4 && !product->inputs[3].empty()) {
                const Initializer* zp = index_.initializer(product->inputs[3]);
                if (zp == nullptr || zp->data_type != kTensorInt8 || zp->elements() != 1 || zp->raw_data.size() != 1) {
                    return false;
                }
                zero_point = zp->raw_data[0];
            }
            // QAttention takes scales and zero points per packed column. Each projection repeats
            // its single scalar width times, giving 3 x width after the loop.
            column_scales.insert(column_scales.end(), static_cast<size_t>(width), weight_scale);
            column_zero_points.append(static_cast<size_t>(width), zero_point);
            // The DynamicQuantizeLinear node is not absorbed, since all three projections share
            // it.
            nodes.insert(nodes.end(), {mul, cast, scales, product});
        }
        std::string biases;
        if (!packed_biases(all, biases)) return false;
        const std::string* part_list[3] = {&parts[0], &parts[1], &parts[2]};
        packed.quantized = true;
        packed.inputs = {{xq, {}},
                         {"qkv_weight", {{rows, 3 * width}, kTensorInt8, pack_rows(part_list, rows, width, 1)}},
                         {"qkv_bias", {{3 * width}, kTensorFloat, biases}},
                         {xs, {}},
                         {"qkv_weight_scale", {{3 * width}, kTensorFloat, float_bytes(column_scales)}},
                         {xzp, {}},
                         {"qkv_weight_zero_point", {{3 * width}, kTensorInt8, column_zero_points}}};
        absorbed.insert(absorbed.end(), nodes.begin(), nodes.end());
        return true;
    }

    // The node making `value` when it is an `op` with `inputs` inputs and one
    // output read only by the pattern; it joins `absorbed`.
    const Node* take(std::string_view value, std::string_view op, size_t inputs, std::vector<const Node*>& absorbed) {
        // The producer must read exactly `inputs` values and write one output that only the
        // pattern reads. On success it joins absorbed at once, and the caller discards absorbed
        // when a later step fails.
        const Node* n = index_.produced_by(value);
        if (n == nullptr || !n->is(op) || n->inputs.size() != inputs || n->outputs.size() != 1 ||
            !index_.single_use(value)) {
            return nullptr;
        }
        absorbed.push_back(n);
        return n;
    }

    // perm must be present and equal to the expected permutation element for element.
    static bool transpose_with(const Node& n, std::initializer_list<int64_t> perm) {
        const Attribute* p = n.attribute("perm");
        return n.is("Transpose") && n.inputs.size() == 1 && n.outputs.size() == 1 && n.attributes_within({"perm"}) &&
               p != nullptr && std::equal(p->ints.begin(), p->ints.end(), perm.begin(), perm.end());
    }
    // allowzero must be 0 so that a 0 in the shape copies the input's dimension, which is how [0,
    // 0, heads, head width] keeps batch and sequence.
    static bool plain_reshape(const Node& n) {
        return n.is("Reshape") && n.inputs.size() == 2 && n.outputs.size() == 1 &&
               n.attributes_within({"allowzero"}) && n.int_or("allowzero", 0) == 0;
    }

    // MatMul(q, k) divided by a stored root or multiplied by a stored scale.
    const Node* scaled_product(std::string_view value, float& scale, std::vector<const Node*>& absorbed) {
        // Div by a stored finite, non-zero constant c gives scale 1 / c, so dividing by 8 gives
        // 0.125. Mul by such a constant, on either side, gives the constant itself. The scaling
        // node joins absorbed before the product is checked.
        const Node* n = index_.produced_by(value);
        if (n == nullptr || n->inputs.size() != 2 || n->outputs.size() != 1 || !index_.single_use(value)) {
            return nullptr;
        }
        float constant = 0;
        std::string_view scores;
        if (n->is("Div") && index_.scalar(n->inputs[1], constant) && std::isfinite(constant) && constant != 0.0f) {
            scale = 1.0f / constant;
            scores = n->inputs[0];
        } else if (n->is("Mul")) {
            for (int k = 0; k < 2 && scores.empty(); ++k) {
                if (index_.scalar(n->inputs[static_cast<size_t>(k)], constant) && std::isfinite(constant) &&
                    constant != 0.0f) {
                    scale = constant;
                    scores = n->inputs[static_cast<size_t>(1 - k)];
                }
            }
        }
        if (scores.empty()) return nullptr;
        absorbed.push_back(n);
        const Node* product = index_.produced_by(scores);
        if (product == nullptr || !product->is("MatMul") || product->inputs.size() != 2 ||
            !index_.single_use(scores)) {
            return nullptr;
        }
        absorbed.push_back(product);
        return product;
    }

    // Transpose(Reshape(Add(product, bias), [batch, sequence, heads, width / heads]), perm)
    bool heads(std::string_view value, std::initializer_list<int64_t> perm, Heads& out,
               std::vector<const Node*>& absorbed) {
        // Walks back from a head value through its Transpose, Reshape and bias Add, each read only
        // by the next step. out.width is the bias length and must equal heads x head width, for
        // example 12 x 64 = 768.
        const Node* transpose = take(value, "Transpose", 1, absorbed);
        if (transpose == nullptr || !transpose_with(*transpose, perm)) return false;
        const Node* reshape = take(transpose->inputs[0], "Reshape", 2, absorbed);
        if (reshape == nullptr || !plain_reshape(*reshape)) return false;
        const Node* add = take(reshape->inputs[0], "Add", 2, absorbed);
        if (add == nullptr) return false;
        // Either input may be the bias. The loop runs over both, so when both sides qualify the
        // second one checked wins.
        for (int k = 0; k < 2; ++k) {
            const std::string_view bias = add->inputs[static_cast<size_t>(k)];
            const std::string_view product = add->inputs[static_cast<size_t>(1 - k)];
            if (index_.vector_length(bias) > 0 && index_.produced_by(product) != nullptr) {
                out.bias = bias;
                out.product = product;
                out.width = index_.vector_length(bias);
            }
        }
        int64_t head_width = 0;
        if (out.bias.empty() || !split_shape(reshape->inputs[1], out.heads, head_width)) return false;
        return out.heads * head_width == out.width;
    }

    // The [batch, sequence, heads, head width] of a reshape: a stored
    // [0, 0, heads, head width], or a Concat of the input's batch and
    // sequence counts and two stored numbers.
    bool split_shape(std::string_view shape, int64_t& heads, int64_t& head_width) {
        // A stored shape must be [0, 0, heads, head width]. Both counts must be positive and at
        // most 2^16.
        std::vector<int64_t> values;
        if (index_.int64s(shape, values)) {
            if (values.size() != 4 || values[0] != 0 || values[1] != 0) return false;
            heads = values[2];
            head_width = values[3];
        } else {
            std::vector<int64_t> tail;
            if (!counted_concat(shape, 2, tail)) return false;
            heads = tail[0];
            head_width = tail[1];
        }
        return heads > 0 && head_width > 0 && heads <= (int64_t{1} << 16) && head_width <= (int64_t{1} << 16);
    }
    // The merging reshape's shape: stored as [0, 0, width], or computed with width as its one
    // stored number.
    bool merge_shape(std::string_view shape, int64_t width) {
        std::vector<int64_t> values;
        if (index_.int64s(shape, values)) return values.size() == 3 && values[0] == 0 && values[1] == 0 &&
                                                 values[2] == width;
        return counted_concat(shape, 1, values) && values[0] == width;
    }

    // Concat(batch count, sequence count, `stored` one-number tensors) on axis 0,
    // the counts read from one tensor's Shape; the stored numbers go to `tail`.
    bool counted_concat(std::string_view shape, size_t stored, std::vector<int64_t>& tail) {
        // The Concat must name its axis as 0 explicitly. A missing axis attribute reads as 1 here
        // and fails.
        const Node* concat = index_.produced_by(shape);
        if (concat == nullptr || !concat->is("Concat") || concat->inputs.size() != 2 + stored ||
            !concat->attributes_within({"axis"}) || concat->int_or("axis", 1) != 0) {
            return false;
        }
        std::string_view source;
        // Dimension 0 must give the batch count and dimension 1 the sequence count, both from the
        // Shape of one tensor.
        for (int64_t d = 0; d < 2; ++d) {
            if (!dimension_count(concat->inputs[static_cast<size_t>(d)], d, source)) return false;
        }
        tail.clear();
        for (size_t s = 0; s < stored; ++s) {
            std::vector<int64_t> one;
            if (!index_.int64s(concat->inputs[2 + s], one) || one.size() != 1) return false;
            tail.push_back(one[0]);
        }
        return true;
    }

    // Unsqueeze(Gather(Shape(source), dimension), [0]): one dimension of a
    // tensor as a one-number tensor. Both counts must come from one source.
    bool dimension_count(std::string_view value, int64_t dimension, std::string_view& source) {
        // Expects Unsqueeze on axis 0 of Gather(Shape(t), d) on axis 0. A `source` already set by
        // an earlier dimension must be the same t.
        const Node* unsqueeze = index_.produced_by(value);
        std::vector<int64_t> axes;
        if (unsqueeze == nullptr || !unsqueeze->is("Unsqueeze") || !unsqueeze_axes(*unsqueeze, axes) ||
            axes != std::vector<int64_t>{0}) {
            return false;
        }
        const Node* gather = index_.produced_by(unsqueeze->inputs[0]);
        std::vector<int64_t> at;
        if (gather == nullptr || !gather->is("Gather") || gather->inputs.size() != 2 ||
            gather->int_or("axis", 0) != 0 || !index_.int64s(gather->inputs[1], at) || at.size() != 1 ||
            at[0] != dimension) {
            return false;
        }
        const Node* shape = index_.produced_by(gather->inputs[0]);
        if (shape == nullptr || !shape->is("Shape") || shape->inputs.size() != 1 || !shape->attributes.empty()) {
            return false;
        }
        if (!source.empty() && source != shape->inputs[0]) return false;
        source = shape->inputs[0];
        return true;
    }

    // Axes come from a stored second input (operator set 13 and later) when the node has no
    // attributes, otherwise from the axes attribute of a one-input Unsqueeze.
    bool unsqueeze_axes(const Node& n, std::vector<int64_t>& axes) const {
        if (n.outputs.size() != 1) return false;
        if (n.inputs.size() == 2 && n.attributes.empty()) return index_.int64s(n.inputs[1], axes);
        const Attribute* a = n.attribute("axes");
        if (n.inputs.size() != 1 || a == nullptr || !n.attributes_within({"axes"})) return false;
        axes = a->ints;
        return true;
    }

    // (1 - mask) * filter with `mask` a graph input of [batch, sequence],
    // cast to float and widened to [batch, 1, 1, sequence] anywhere along the
    // way; the product may be shared by every layer.
    bool padding_mask(std::string_view value, std::string_view& mask, float& filter) {
        bool subtracted = false, multiplied = false;
        std::vector<std::vector<int64_t>> widenings;  // top down
        for (int depth = 0; depth < 16; ++depth) {
            const Node* n = index_.produced_by(value);
            if (n == nullptr) {
                if (g_.inputs.count(value) == 0 || index_.initializer(value) != nullptr) return false;
                mask = value;
                break;
            }
            if (n->outputs.size() != 1) return false;
            if (n->is("Unsqueeze")) {
                std::vector<int64_t> axes;
                if (!unsqueeze_axes(*n, axes)) return false;
                widenings.push_back(axes);
                value = n->inputs[0];
            } else if (n->is("Cast")) {
                if (n->inputs.size() != 1 || !n->attributes_within({"to"}) ||
                    n->int_or("to", 0) != static_cast<int64_t>(kTensorFloat)) {
                    return false;
                }
                value = n->inputs[0];
            } else if (n->is("Sub") && !subtracted) {
                float one = 0;
                // The Sub's first input must be the stored constant 1, so the second is the mask
                // side.
                if (n->inputs.size() != 2 || !index_.scalar(n->inputs[0], one) || one != 1.0f) return false;
                subtracted = true;
                value = n->inputs[1];
            } else if (n->is("Mul") && !multiplied && !subtracted && n->inputs.size() == 2) {
                size_t other = 2;
                for (size_t k = 0; k < 2; ++k) {
                    // The filter is the first finite stored scalar side of the Mul, and the walk
                    // continues down the other side.
                    if (other == 2 && index_.scalar(n->inputs[k], filter) && std::isfinite(filter)) other = 1 - k;
                }
                if (other == 2) return false;
                multiplied = true;
                value = n->inputs[other];
            } else {
                return false;
            }
        }
        if (mask.empty() || !subtracted || !multiplied) return false;
        // Widen [batch, sequence] as the Unsqueezes do, innermost first.
        std::vector<char> dims{'b', 's'};
        for (auto it = widenings.rbegin(); it != widenings.rend(); ++it) {
            const auto rank = static_cast<int64_t>(dims.size() + it->size());
            std::vector<int64_t> axes;
            for (const int64_t a : *it) {
                if (a < -rank || a >= rank) return false;
                axes.push_back(a < 0 ? a + rank : a);
            }
            std::sort(axes.begin(), axes.end());
            // Repeated axes are invalid for Unsqueeze and reject the mask.
            if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) return false;
            for (const int64_t a : axes) dims.insert(dims.begin() + a, '1');
        }
        return dims == std::vector<char>{'b', '1', '1', 's'};
    }

    // The mask as int32, cast once per mask input; the Cast node goes into
    // `fields` the first time.
    std::string_view int32_mask(std::string_view mask, std::string& fields) {
        // Every layer reading one mask input shares one Cast to int32. The Cast is written once,
        // into the replacement fields of the first block that needs it.
        const auto it = int32_masks_.find(mask);
        if (it != int32_masks_.end()) return it->second;
        const std::string_view name = index_.fresh_name(plan_, std::string(mask) + "_int32");
        fields += node_field(plan_, "Cast", "", index_.fresh_name(plan_, std::string(mask) + "/to_int32"), {mask}, name,
                             [](std::string& node) { put_int_attribute(node, "to", kTensorInt32); });
        return int32_masks_[mask] = name;
    }

    // Writes a TensorProto with unpacked dimensions, the data type, the name and the values as
    // raw_data.
    static std::string tensor_field(std::string_view name, const Tensor& t) {
        std::string tensor;
        for (const int64_t d : t.dims) {
            put_tag(tensor, kTensorDims, kVarint);
            put_varint(tensor, static_cast<uint64_t>(d));
        }
        put_tag(tensor, kTensorDataType, kVarint);
        put_varint(tensor, t.type);
        put_bytes(tensor, kTensorName, name);
        put_bytes(tensor, kTensorRawData, t.bytes);
        return tensor;
    }

    const Graph& g_;
    const GraphIndex& index_;
    Plan& plan_;
    // Maps each mask input to the name of its int32 copy, across all blocks of one plan.
    std::unordered_map<std::string_view, std::string_view> int32_masks_;
};

// Stored tensors that only absorbed nodes read: left out of the rewritten
// model (the runtime would otherwise warn about each one at every load).
void drop_unread_initializers(const Graph& g, Plan& plan) {
    // read_before holds every input of the original nodes. read_after holds only the inputs of
    // nodes written back unchanged.
    std::unordered_set<std::string_view> read_before, read_after;
    for (size_t i = 0; i < g.nodes.size(); ++i) {
        for (const std::string_view in : g.nodes[i].inputs) {
            read_before.insert(in);
            if (!plan.removed[i] && plan.replacement[i].empty()) read_after.insert(in);
        }
    }
    for (const auto& [name, field] : g.initializer_field) {
        (void)field;
        // A stored tensor is dropped only if some node read it before and no kept or new node
        // reads it now. It must also not be a graph input or output. Tensors no node ever read
        // stay.
        if (read_before.count(name) != 0 && read_after.count(name) == 0 && plan.read_by_new_nodes.count(name) == 0 &&
            g.inputs.count(name) == 0 &&
            g.outputs.count(name) == 0) {
            plan.dropped_initializers.insert(name);
        }
    }
}

Plan plan_fusion(const Graph& g) {
    Plan plan;
    // replacement and removed are sized before any matcher runs, because both matchers index them
    // by node.
    plan.replacement.resize(g.nodes.size());
    plan.removed.assign(g.nodes.size(), false);
    const GraphIndex index(g);
    // Attention runs first. The residual-norm matcher then skips sums and sublayer adds already
    // absorbed, so an Add claimed by an attention block is never fused twice.
    AttentionMatcher(g, index, plan).plan_all();
    plan_residual_norms(g, index, plan);
    drop_unread_initializers(g, plan);
    return plan;
}

// Hands the graph's bytes to the sink in pieces (kept fields as they came,
// fused nodes as new fields) and returns how many there are in all when
// `sink` is null.
size_t write_graph(const Graph& g, const Plan& plan, const GraphFusionSink* sink) {
    // A pure function of the graph and the plan. The counting pass and the emitting pass therefore
    // produce the same length, which the model's graph length prefix depends on.
    size_t total = 0;
    auto emit = [&](std::string_view piece) {
        total += piece.size();
        if (sink != nullptr) (*sink)(piece);
    };
    std::unordered_set<size_t> dropped;
    // Every dropped name came from initializer_field, so at() finds it. The set is used only for
    // membership, so its order does not matter.
    for (const std::string_view name : plan.dropped_initializers) dropped.insert(g.initializer_field.at(name));
    size_t node = 0;
    for (size_t f = 0; f < g.fields.size(); ++f) {
        // node_field ascends with the node index, so one counter pairs each node field as the walk
        // meets it.
        if (node < g.node_field.size() && g.node_field[node] == f) {
            if (!plan.replacement[node].empty()) {
                emit(plan.replacement[node]);
            } else if (!plan.removed[node]) {
                emit(g.fields[f].raw);
            }
            ++node;
            continue;
        }
        if (dropped.count(f) == 0) emit(g.fields[f].raw);
    }
    // New stored tensors go after every original field. ONNX reads the graph's fields by number,
    // not position, so appending them is enough.
    emit(plan.added_initializers);
    return total;
}

}  // namespace

bool fuse_encoder_graph(std::string_view model, const GraphFusionSink& sink, GraphFusionReport* report) {
    // The report is cleared first and filled only on success, so a false return leaves it zero.
    if (report != nullptr) *report = {};
    std::vector<Field> fields;
    size_t graphs = 0;
    size_t graph_field = 0;
    bool has_fused_domain = false;
    int64_t default_opset = 0;
    // All top-level fields are kept raw in order. The graph field's index is recorded, and the
    // default-domain version is taken from the import with an empty or "ai.onnx" domain.
    const bool parsed = for_each_field(model, [&](const Field& f) {
        if (f.number == kModelGraph) {
            if (f.wire != kBytes) return false;
            graph_field = fields.size();
            ++graphs;
        } else if (f.number == kModelOpsetImport) {
            if (f.wire != kBytes) return false;
            std::string_view domain;
            int64_t version = 0;
            const bool ok = for_each_field(f.payload, [&](const Field& o) {
                if (o.number == kOpsetDomain && o.wire == kBytes) domain = o.payload;
                if (o.number == kOpsetVersion && o.wire == kVarint) version = static_cast<int64_t>(o.value);
                return true;
            });
            if (!ok) return false;
            if (domain == kFusedDomain) has_fused_domain = true;
            if (domain.empty() || domain == "ai.onnx") default_opset = version;
        }
        fields.push_back(f);
        return true;
    });
    // Exactly one graph field is required. Zero graphs, or more than one, refuse the model.
    if (!parsed || graphs != 1) return false;

    Graph graph;
    graph.default_opset = default_opset;
    // Stored tensors with external data cannot be read from these bytes, so such a graph is
    // refused rather than half fused.
    if (!parse_graph(fields[graph_field].payload, graph) || graph.external) return false;
    const Plan plan = plan_fusion(graph);
    // Nothing is passed to the sink before this point, so every false return leaves the sink
    // untouched. A model with nothing to fuse also returns false.
    if (plan.report.fused == 0 && plan.report.attentions == 0) return false;

    for (size_t f = 0; f < fields.size(); ++f) {
        if (f != graph_field) {
            sink(fields[f].raw);
            continue;
        }
        // The graph field's tag and length come first. The length is measured by a dry run of
        // write_graph with no sink.
        std::string head;
        put_tag(head, kModelGraph, kBytes);
        put_varint(head, write_graph(graph, plan, nullptr));
        sink(head);
        write_graph(graph, plan, &sink);
    }
    // The fused nodes need the com.microsoft domain imported. When the model lacks that import,
    // version 1 is appended as the last top-level field.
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

// Collects the pieces into one string. An empty string means the model was refused or had nothing
// to fuse.
std::string fuse_encoder_graph(std::string_view model, GraphFusionReport* report) {
    std::string out;
    const GraphFusionSink append = [&out](std::string_view piece) { out.append(piece); };
    if (!fuse_encoder_graph(model, append, report)) return {};
    return out;
}

}  // namespace vorel::detail
