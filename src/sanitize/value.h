// The generic value a YAML node decodes into: null, bool, integer, float,
// string, list, or mapping. Scalars keep the text they were written with,
// because a scalar decoded into a string field is its text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quillon {

struct yamlEntry;

struct yamlValue {
  enum class kind : std::uint8_t { null, boolean, integer, uinteger, floating, timestamp, string, list, mapping };

  // Kept small: the blocks the filter reads are built from these nodes.
  kind k = kind::null;
  bool b = false;
  // For scalars: written plain (not quoted) and without a tag.
  bool plain = false;
  // For scalars: a merge key ("<<" untagged, or tagged !!merge).
  bool merge = false;
  int line = 0;                     // 1-based line the node starts on
  union {                           // the member named by k
    std::int64_t i = 0;             // integer
    std::uint64_t u;                // uinteger
    double f;                       // floating
  };
  // For scalars: the text as written (for !!binary, the decoded bytes).
  std::string text;
  std::vector<yamlValue> items;     // list
  std::vector<yamlEntry> entries;   // mapping, in document order

  bool isNull() const { return k == kind::null; }
  bool isString() const { return k == kind::string; }
  bool isMapping() const { return k == kind::mapping; }
  bool isList() const { return k == kind::list; }
  bool isScalar() const { return k != kind::list && k != kind::mapping; }

  // Mapping members by exact key.
  const yamlValue* find(std::string_view key) const;
  yamlValue* find(std::string_view key);
  // Sets (replacing the first member with this key) or appends a member.
  void set(std::string_view key, yamlValue v);

  static yamlValue str(std::string s);
  static yamlValue boolean_(bool v);
};

struct yamlEntry {
  std::string key;
  // False for a nested mapping key that did not decode as a string (an
  // integer, a null, ...): such a mapping cannot be written as JSON.
  bool keyIsString = true;
  yamlValue value;
};

// The YAML short tag name of a value's kind ("!!str", "!!map", ...).
const char* kindTag(yamlValue::kind k);

// Compact JSON text of the value. Fails for floats that JSON cannot hold
// (infinities, NaN) and for mappings with keys that are not strings.
Result<std::string> encodeJson(const yamlValue& v);

}  // namespace quillon
