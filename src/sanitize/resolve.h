// Tag resolution of plain scalars, as a YAML 1.2 core-schema reader with
// timestamps does it: the reader reports only the text and the style.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

enum class scalarTag { null, boolean, integer, floating, timestamp, merge, string };

struct resolvedScalar {
  scalarTag tag = scalarTag::string;
  bool b = false;
  bool isUnsigned = false;  // integer above the signed 64-bit range
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

// The tag and value of an untagged plain scalar.
resolvedScalar resolvePlain(std::string_view text);

// "!!null", "!!bool", ... for the tag.
const char* shortTagName(scalarTag t);

// A tag as the reader reports it, shortened: "tag:yaml.org,2002:str" becomes
// "!!str"; other tags are returned as they are.
std::string shortenTag(std::string_view tag);

}  // namespace quillon
