/*
 * Converts between ScriptValue trees and their tagged byte form. Writing and reading are
 * mirror-image recursions: one tag byte, then a body whose shape depends on the tag, with tables
 * recursing into their keys and values. readArgBlock and writeArgBlock put a count byte around a
 * list of such values. The reader enforces limits on depth, tags and lengths, whereas the writer
 * emits whatever tree it is given.
 */
#include "script_args.h"

#include <cstring>

namespace vyr::testclient {

namespace {

// Values at this depth must be empty tables at most; their content would
// lie one level deeper than a receiver accepts.
constexpr int kMaxReadDepth = 16;

// Nil and the two booleans are complete with the tag alone. An integer takes 1 + 8 bytes, and the
// string "ab" takes 1 + 4 + 2 = 7. Nothing limits depth here, so a tree can be written that
// readValue refuses.
void writeValue(WireWriter& w, const ScriptValue& v) {
    w.u8(static_cast<uint8_t>(v.kind));
    switch (v.kind) {
    case ScriptValue::Kind::Integer:
        w.u64(static_cast<uint64_t>(v.integer));
        break;
    case ScriptValue::Kind::Float:
        w.f64(v.number);
        break;
    case ScriptValue::Kind::String:
        w.u32(static_cast<uint32_t>(v.text.size()));
        w.raw(v.text);
        break;
    case ScriptValue::Kind::Table:
        w.u32(static_cast<uint32_t>(v.pairs.size()));
        for (const auto& [key, value] : v.pairs) {
            writeValue(w, key);
            writeValue(w, value);
        }
        break;
    default:
        break;
    }
}

// On failure the value may be partly filled; readArgBlock discards it. Top-level values start at
// depth 0, and a table's keys and values both count as one level deeper.
bool readValue(WireReader& r, ScriptValue& out, int depth) {
    if (depth > kMaxReadDepth) return false;
    uint8_t tag = r.u8();
    // Checked before the cast, so kind never holds a value outside the enum.
    if (!r.ok || tag > 6) return false;
    out = ScriptValue{};
    out.kind = static_cast<ScriptValue::Kind>(tag);
    switch (out.kind) {
    case ScriptValue::Kind::Integer:
        out.integer = static_cast<int64_t>(r.u64());
        return r.ok;
    case ScriptValue::Kind::Float:
        out.number = r.f64();
        return r.ok;
    case ScriptValue::Kind::String: {
        uint32_t n = r.u32();
        if (!r.ok || n > r.remaining()) return false;
        out.text = r.chunk(n);
        return r.ok;
    }
    case ScriptValue::Kind::Table: {
        uint32_t m = r.u32();
        // Each key and value needs at least its tag byte, so a count above the remaining bytes
        // can't be met and is refused before looping.
        if (!r.ok || m > r.remaining()) return false;
        for (uint32_t i = 0; i < m; ++i) {
            ScriptValue key;
            ScriptValue value;
            if (!readValue(r, key, depth + 1) || !readValue(r, value, depth + 1)) return false;
            out.pairs.push_back({std::move(key), std::move(value)});
        }
        return true;
    }
    default:
        return true;
    }
}

}  // namespace

ScriptValue ScriptValue::nil() { return ScriptValue{}; }

bool ScriptValue::isNil() const { return kind == Kind::Nil; }

bool ScriptPair::operator==(const ScriptPair& other) const { return key == other.key && value == other.value; }

// The truth value lives in the kind itself, which is why operator== needs no further comparison
// for booleans.
ScriptValue ScriptValue::boolean(bool v) {
    ScriptValue s;
    s.kind = v ? Kind::True : Kind::False;
    return s;
}

ScriptValue ScriptValue::integerValue(int64_t v) {
    ScriptValue s;
    s.kind = Kind::Integer;
    s.integer = v;
    return s;
}

ScriptValue ScriptValue::floatValue(double v) {
    ScriptValue s;
    s.kind = Kind::Float;
    s.number = v;
    return s;
}

ScriptValue ScriptValue::string(std::string v) {
    ScriptValue s;
    s.kind = Kind::String;
    s.text = std::move(v);
    return s;
}

ScriptValue ScriptValue::table(std::vector<ScriptPair> v) {
    ScriptValue s;
    s.kind = Kind::Table;
    s.pairs = std::move(v);
    return s;
}

// Keys that aren't strings are skipped. A key stored with a nil value yields a pointer to that
// nil, unlike a missing key. The pointer refers into pairs and doesn't survive changes to them.
const ScriptValue* ScriptValue::field(const std::string& key) const {
    if (kind != Kind::Table) return nullptr;
    const ScriptValue* found = nullptr;
    // A later pair with the same key wins, as it does on a receiving table.
    for (const auto& [k, v] : pairs)
        if (k.kind == Kind::String && k.text == key) found = &v;
    return found;
}

bool ScriptValue::operator==(const ScriptValue& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
    case Kind::Integer:
        return integer == other.integer;
    case Kind::Float:
        // Bit patterns, so that NaN payloads and signed zeros compare exactly.
        return std::memcmp(&number, &other.number, sizeof number) == 0;
    case Kind::String:
        return text == other.text;
    case Kind::Table:
        // Compares pairs in order, so two tables with the same content in a different order are
        // unequal.
        return pairs == other.pairs;
    default:
        return true;
    }
}

void writeArgBlock(WireWriter& w, const std::vector<ScriptValue>& values) {
    w.u8(static_cast<uint8_t>(values.size()));
    for (const auto& v : values) writeValue(w, v);
}

Bytes encodeArgBlock(const std::vector<ScriptValue>& values) {
    WireWriter w;
    writeArgBlock(w, values);
    return w.bytes;
}

// Stops after the last counted value and leaves later bytes unread; a caller that wants the block
// to end there checks exact() itself, as decodeServerMessage does. A count of 0 succeeds with an
// empty list.
bool readArgBlock(WireReader& r, std::vector<ScriptValue>& out) {
    out.clear();
    uint8_t count = r.u8();
    if (!r.ok) return false;
    for (uint8_t i = 0; i < count; ++i) {
        ScriptValue v;
        if (!readValue(r, v, 0)) {
            out.clear();
            return false;
        }
        out.push_back(std::move(v));
    }
    return true;
}

bool decodeArgBlock(const Bytes& block, std::vector<ScriptValue>& out) {
    WireReader r(block);
    return readArgBlock(r, out);
}

}  // namespace vyr::testclient
