#pragma once
// The argument block that ends ClientEvent and NetEvent messages: a count
// byte and tagged values (nil, booleans, 64-bit integers, doubles, strings,
// tables of pairs), decoded into a plain value tree a test can compare.
#include <cstdint>
#include <string>
#include <vector>

#include "wire.h"

namespace vyr::testclient {

struct ScriptPair;

struct ScriptValue {
    enum class Kind : uint8_t { Nil = 0, False = 1, True = 2, Integer = 3, Float = 4, String = 5, Table = 6 };

    Kind kind = Kind::Nil;
    int64_t integer = 0;
    double number = 0.0;
    std::string text;
    // Pairs in wire order; duplicate keys are kept as they arrived.
    std::vector<ScriptPair> pairs;

    static ScriptValue nil();
    static ScriptValue boolean(bool v);
    static ScriptValue integerValue(int64_t v);
    static ScriptValue floatValue(double v);
    static ScriptValue string(std::string v);
    static ScriptValue table(std::vector<ScriptPair> v);

    bool isNil() const;
    // The value stored under a string key of a table, or null.
    const ScriptValue* field(const std::string& key) const;
    bool operator==(const ScriptValue& other) const;
};

struct ScriptPair {
    ScriptValue key;
    ScriptValue value;
    bool operator==(const ScriptPair& other) const;
};

// Appends a whole block: the count (the caller keeps it at or under 255) and
// each value.
void writeArgBlock(WireWriter& w, const std::vector<ScriptValue>& values);
Bytes encodeArgBlock(const std::vector<ScriptValue>& values);

// Reads one block with the receiver's rules: any truncation, a tag above 6 or
// nesting below depth 16 fails the whole block. Returns false on failure and
// leaves `out` empty then.
bool readArgBlock(WireReader& r, std::vector<ScriptValue>& out);
bool decodeArgBlock(const Bytes& block, std::vector<ScriptValue>& out);

}  // namespace vyr::testclient
