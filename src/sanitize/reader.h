// A small event-driven reader over libyaml for the configuration filter.
// It walks the top-level mapping of the first document key by key, and
// builds generic values only for the values the caller asks for, so that
// large configurations are read at about the speed of libyaml's own event
// loop. Anchors and aliases are resolved; nesting depth and alias expansion
// are bounded so that hostile documents end in an error instead of
// exhausting time or memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "sanitize/value.h"

namespace quillon {

// Cause of every error that comes from reading the text itself (syntax,
// undefined aliases, nesting too deep), as opposed to decoding a node.
extern const Error errYamlSyntax;

// Deepest nesting of collections the reader accepts.
inline constexpr int yamlMaxDepth = 1000;

enum class nodeKind { none, scalar, sequence, mapping, alias };

// A node as written: what the filter needs of the root and of each
// top-level key.
struct nodeInfo {
  nodeKind kind = nodeKind::none;
  bool flow = false;         // a collection in flow style
  bool quoted = false;       // a scalar not written plain
  std::string text;          // scalar text, or the alias's anchor name
  std::string tag;           // the tag as the reader reports it ("" when none)
  std::string shortTag;      // the shortened tag, or the resolved one for an untagged scalar
  long long line = 0;        // 1-based
  long long column = 0;      // 1-based
};

class yamlReader {
 public:
  // With materializeAnchors, every anchored node is built when it is read,
  // so that aliases anywhere later can be decoded; otherwise only anchored
  // nodes inside values the caller builds are.
  yamlReader(std::string_view input, bool materializeAnchors);
  ~yamlReader();
  yamlReader(const yamlReader&) = delete;
  yamlReader& operator=(const yamlReader&) = delete;

  // Reads up to the root node of the first document. kind none: the input
  // has no document. For a collection root, its start has been read.
  Result<nodeInfo> openRoot();
  // The root scalar as a value (after openRoot returned a scalar).
  Result<yamlValue> rootScalarValue();

  // The next key of the root mapping; kind none at the mapping's end. A
  // collection key has had its start read: call skipNode for the rest.
  Result<nodeInfo> nextKey();
  // The last key (scalar or alias) as a value.
  Result<yamlValue> keyValue();

  // Builds the next node (a value of the root mapping) into a value.
  Result<yamlValue> readValue();
  // Reads past the next node; with started, past the collection whose start
  // was just read.
  Error skipNode(bool started = false);

  // True when a built value used an alias whose anchor was read without
  // being built: read again with materializeAnchors.
  bool missingAnchor() const { return missingAnchor_; }

 private:
  struct impl;
  std::unique_ptr<impl> p_;
  bool missingAnchor_ = false;
};

// Decoding of built values, as the configuration's reader does it.
// Into a string: any scalar gives its text, null the empty string.
Result<std::string> decodeString(const yamlValue& v);
// Into a mapping with string keys: null stays null.
Error decodeMapping(yamlValue& v);
// Into a list of mappings with string keys: null gives an empty list, null
// entries stay null.
Result<std::vector<yamlValue>> decodeMappingList(yamlValue v);
// Into a boolean: also y/yes/on and n/no/off written plain.
Result<bool> decodeBool(const yamlValue& v);

}  // namespace quillon
