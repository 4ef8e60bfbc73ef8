/*
 * Turns YAML text into yamlValue trees by pulling libyaml parser events one at a time, so a root
 * mapping can be walked key by key without building what the caller skips. A caller opens the root
 * with openRoot. It then either builds the root node with rootScalarValue, or loops nextKey and
 * takes each value with readValue or skipNode until nextKey reports the mapping end, which also
 * checks the document end. Building and skipping share one anchor table that keeps a state per
 * name. Alias copies are charged against an allowance that grows with the events read, and nesting
 * depth is capped. The first parser failure sticks, and every later read returns it.
 */
#include "sanitize/reader.h"

#include <yaml.h>

#include <unordered_map>
#include <utility>
#include <vector>

#include "common/format.h"
#include "sanitize/resolve.h"

namespace quillon {

// Cause attached by syntaxError. build, skipFrom and nextKey pass errors carrying it straight up.
// Other errors belong to one node, which is read past so the event stream stays in step.
const Error errYamlSyntax("yaml: syntax error");

namespace {

// Alias expansion allowed on top of what was read: copies of anchored nodes
// may add up to this many nodes plus twice the number of events read so
// far. Real configurations stay far below it; a "billion laughs" document
// reaches it after a few thousand copies.
constexpr std::size_t aliasAllowanceBase = 1000;
constexpr std::size_t aliasAllowancePerEvent = 2;

Error syntaxError(std::string text) { return Error::withCause(std::move(text), errYamlSyntax); }

// pending: a collection whose end has not been read, so an alias to it is a self-reference.
// skipped: read past without a value. failed: holds the decode error. built: holds the value.
enum class anchorState { pending, skipped, failed, built };

// value is shared, so every alias copies from one stored tree. nodes is the size charged to the
// alias allowance for each copy.
struct anchorEntry {
  anchorState state = anchorState::pending;
  std::shared_ptr<const yamlValue> value;
  std::size_t nodes = 0;
  Error err;
};

std::string_view sv(const yaml_char_t* p) {
  return p ? std::string_view(reinterpret_cast<const char*>(p)) : std::string_view();
}

// libyaml marks are zero-based, and lines here are one-based.
long long lineOf(const yaml_event_t& e) { return static_cast<long long>(e.start_mark.line) + 1; }

const yaml_char_t* anchorOf(const yaml_event_t& e) {
  switch (e.type) {
    case YAML_SCALAR_EVENT: return e.data.scalar.anchor;
    case YAML_SEQUENCE_START_EVENT: return e.data.sequence_start.anchor;
    case YAML_MAPPING_START_EVENT: return e.data.mapping_start.anchor;
    default: return nullptr;
  }
}

// Standard base64, white space ignored, padding optional at the end.
bool decodeBase64(std::string_view in, std::string& out) {
  out.clear();
  unsigned acc = 0;
  int bits = 0;
  // Once '=' is seen, only white space and more '=' may follow. A data character after it fails.
  bool padding = false;
  for (char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else if (c == '=') { padding = true; continue; }
    else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    else return false;
    if (padding) return false;
    // acc may wrap, but only its low bits are read, and unsigned wraparound leaves those bits
    // right.
    acc = (acc << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Fails when a lone character is left over (6 bits), since it cannot finish a byte. "QQ" gives
  // "A" with 4 spare bits, while "Q" fails.
  return bits < 6;
}

// Copies the resolver's verdict into v. The text is set by the caller and kept, so timestamps and
// merge keys carry only their text.
void applyResolved(yamlValue& v, const resolvedScalar& r) {
  switch (r.tag) {
    case scalarTag::null: v.k = yamlValue::kind::null; break;
    case scalarTag::boolean: v.k = yamlValue::kind::boolean; v.b = r.b; break;
    case scalarTag::integer:
      if (r.isUnsigned) {
        v.k = yamlValue::kind::uinteger;
        v.u = r.u;
      } else {
        v.k = yamlValue::kind::integer;
        v.i = r.i;
      }
      break;
    case scalarTag::floating: v.k = yamlValue::kind::floating; v.f = r.f; break;
    case scalarTag::timestamp: v.k = yamlValue::kind::timestamp; break;
    case scalarTag::merge: v.k = yamlValue::kind::string; v.merge = true; break;
    case scalarTag::string: v.k = yamlValue::kind::string; break;
  }
}

// Untagged plain scalars are typed by content, and untagged quoted or block scalars are strings.
// Explicit tags force a type and fail when the content does not fit it.
Result<yamlValue> makeScalar(const yaml_event_t& e) {
  yamlValue v;
  v.line = static_cast<int>(lineOf(e));
  v.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
  const bool plainStyle = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
  if (!e.data.scalar.tag) {
    if (plainStyle) {
      applyResolved(v, resolvePlain(v.text));
      v.plain = true;
    } else {
      v.k = yamlValue::kind::string;
      // A non-plain "<<" still counts as a merge key here.
      v.merge = v.text == "<<";
    }
    return v;
  }
  const std::string tag = shortenTag(sv(e.data.scalar.tag));
  if (tag == "!" || tag == "!!str") {
    v.k = yamlValue::kind::string;
    // The non-specific tag "!" forces a string and keeps "<<" a merge key. Under !!str, "<<" is
    // never a merge key.
    v.merge = tag == "!" && v.text == "<<";
    return v;
  }
  // !!binary replaces the text with the decoded bytes, kept as a string.
  if (tag == "!!binary") {
    std::string bytes;
    if (!decodeBase64(v.text, bytes)) {
      return fail(strf("yaml: line %d: cannot decode !!binary `%s`: illegal base64 data", v.line, v.text.c_str()));
    }
    v.k = yamlValue::kind::string;
    v.text = std::move(bytes);
    return v;
  }
  if (tag == "!!map" || tag == "!!seq") {
    return fail(strf("yaml: line %d: cannot decode a scalar as %s", v.line, tag.c_str()));
  }
  static const std::pair<std::string_view, scalarTag> known[] = {
      {"!!null", scalarTag::null},       {"!!bool", scalarTag::boolean},     {"!!int", scalarTag::integer},
      {"!!float", scalarTag::floating},  {"!!timestamp", scalarTag::timestamp}, {"!!merge", scalarTag::merge},
  };
  for (const auto& [name, want] : known) {
    if (tag != name) continue;
    resolvedScalar r = resolvePlain(v.text);
    // !!float accepts integer text: "!!float 3" resolves as integer 3 and is turned into 3.0.
    if (want == scalarTag::floating && r.tag == scalarTag::integer) {
      r.tag = scalarTag::floating;
      r.f = r.isUnsigned ? static_cast<double>(r.u) : static_cast<double>(r.i);
    }
    // For every other known tag, content that resolves to a different type fails this scalar.
    if (r.tag != want) {
      return fail(strf("yaml: line %d: cannot decode %s `%s` as a %s", v.line, shortTagName(r.tag), v.text.c_str(),
                       tag.c_str()));
    }
    applyResolved(v, r);
    return v;
  }
  // Any other tag: the content as if untagged.
  if (plainStyle) {
    applyResolved(v, resolvePlain(v.text));
  } else {
    v.k = yamlValue::kind::string;
  }
  return v;
}

// The tag check of a collection: !!map / !!seq must match, the other
// scalar tags of the core schema cannot apply, anything else is ignored.
Error checkCollectionTag(const yaml_char_t* rawTag, bool isMap, long long line) {
  // !!map on a sequence and !!seq on a mapping reach the list below and fail, as do the scalar
  // tags. "!" and custom tags such as "!thing" pass.
  if (!rawTag) return {};
  const std::string tag = shortenTag(sv(rawTag));
  if (tag == "!" || (isMap && tag == "!!map") || (!isMap && tag == "!!seq")) return {};
  static const std::string_view scalarTags[] = {"!!str", "!!null", "!!bool", "!!int", "!!float",
                                                "!!timestamp", "!!binary", "!!merge", "!!map", "!!seq"};
  for (auto t : scalarTags) {
    if (tag == t) {
      return Error(strf("yaml: line %lld: cannot decode %s as %s", line, isMap ? "!!map" : "!!seq", tag.c_str()));
    }
  }
  return {};
}

}  // namespace

// Parser state behind yamlReader: the current event, nesting depth, counters for the alias
// allowance, the anchor table and the outcome of the last key read.
struct yamlReader::impl {
  yaml_parser_t parser{};
  yaml_event_t ev{};
  // An event must be freed before the next parse and at destruction; this says whether ev holds
  // one.
  bool haveEv = false;
  // When true, anchored nodes met while skipping are built so later aliases can use them.
  // Otherwise they are only marked skipped.
  bool materialize = false;
  // Points at the reader's flag, which is set when an alias names a skipped anchor while not
  // materializing.
  bool* missing = nullptr;
  int depth = 0;
  std::size_t events = 0;
  // Nodes added by alias copies and by storing anchored values, checked against allowance().
  std::size_t copied = 0;
  std::unordered_map<std::string, anchorEntry> anchors;
  Result<yamlValue> lastKey = yamlValue{};
  Error syntax;  // set once the parser failed: nothing more can be read

  impl(std::string_view input, bool mat, bool* miss) : materialize(mat), missing(miss) {
    yaml_parser_initialize(&parser);
    // The encoding is detected as the core's reader detects it: a byte order
    // mark is skipped, not read as content.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  }
  ~impl() {
    if (haveEv) yaml_event_delete(&ev);
    yaml_parser_delete(&parser);
  }

  // After the root node: the document must end cleanly. Reading on to the
  // next document's start (or the stream's end) refuses text the first
  // document does not hold but that is not a document of its own either,
  // such as a key less indented than the root mapping.
  Error finishDocument() {
    if (Error e = pull()) return e;
    if (ev.type != YAML_DOCUMENT_END_EVENT) return syntaxError(strf("yaml: line %lld: expected the document end", lineOf(ev)));
    return pull();
  }

  // Grows with the text read: after 5000 events, 1000 + 2 × 5000 = 11000 copied nodes are allowed.
  std::size_t allowance() const { return aliasAllowanceBase + aliasAllowancePerEvent * events; }

  Error pull() {
    // After a failure, every call returns the same error without touching the parser.
    if (syntax) return syntax;
    if (haveEv) {
      yaml_event_delete(&ev);
      haveEv = false;
    }
    if (!yaml_parser_parse(&parser, &ev)) {
      std::string msg = "yaml: ";
      // Reader errors, which concern the input bytes, carry no line.
      if (parser.error != YAML_READER_ERROR) msg += strf("line %lld: ", static_cast<long long>(parser.problem_mark.line) + 1);
      msg += parser.problem ? parser.problem : "unknown error";
      syntax = syntaxError(std::move(msg));
      return syntax;
    }
    haveEv = true;
    ++events;
    if (ev.type == YAML_SEQUENCE_START_EVENT || ev.type == YAML_MAPPING_START_EVENT) {
      // The depth error is stored like a parser failure, so reading stops for good.
      if (++depth > yamlMaxDepth) {
        syntax = syntaxError(strf("yaml: line %lld: nesting deeper than %d levels", lineOf(ev), yamlMaxDepth));
        return syntax;
      }
    } else if (ev.type == YAML_SEQUENCE_END_EVENT || ev.type == YAML_MAPPING_END_EVENT) {
      --depth;
    }
    return {};
  }

  // Checks an alias met while skipping.
  Error checkAlias() {
    const std::string_view name = sv(ev.data.alias.anchor);
    auto it = anchors.find(std::string(name));
    // An unknown anchor is a syntax error, which callers pass up. An alias to a still-open
    // collection is a self-reference and fails only this node.
    if (it == anchors.end()) {
      return syntaxError(strf("yaml: line %lld: unknown anchor '%.*s' referenced", lineOf(ev),
                              static_cast<int>(name.size()), name.data()));
    }
    if (it->second.state == anchorState::pending) {
      return Error(strf("yaml: anchor '%.*s' value contains itself", static_cast<int>(name.size()), name.data()));
    }
    return {};
  }

  // A copy of the node an alias names, within the expansion allowance.
  Result<yamlValue> aliasValue(std::size_t& nodes) {
    if (Error e = checkAlias()) return fail(e);
    const std::string name(sv(ev.data.alias.anchor));
    // checkAlias found the name, so this lookup does not insert.
    const anchorEntry& a = anchors[name];
    switch (a.state) {
      case anchorState::failed: return fail(a.err);
      // A skipped anchor has no value. When materializing, that is an error; otherwise the
      // reader's flag is raised and an empty value counting one node is returned.
      case anchorState::skipped:
        if (materialize) return fail(strf("yaml: anchor '%s' cannot be decoded", name.c_str()));
        *missing = true;
        nodes = 1;
        return yamlValue{};
      default: break;
    }
    // Each copy charges the anchored node's full size: an anchor of 10 nodes used 100 times costs
    // 1000.
    copied += a.nodes;
    if (copied > allowance()) return fail("yaml: document contains excessive aliasing");
    nodes = a.nodes;
    return *a.value;
  }

  // A later anchor of the same name replaces the entry, so aliases after it copy the newer node.
  void registerBuilt(const std::string& name, yamlValue v, std::size_t nodes) {
    anchorEntry& a = anchors[name];
    a.state = anchorState::built;
    a.value = std::make_shared<const yamlValue>(std::move(v));
    a.nodes = nodes;
    a.err = Error();
  }

  void registerFailed(const std::string& name, Error err) {
    anchorEntry& a = anchors[name];
    a.state = anchorState::failed;
    a.value.reset();
    a.err = std::move(err);
  }

  // Reads past the node whose first event is the current one. Anchored
  // nodes are built when materializing (and build is allowed).
  Error skipFrom(bool allowBuild) {
    // base is the depth before this node, because pull has already raised depth for a start event.
    // Reading stops when depth is back at base, which for a scalar or alias is right after its one
    // event.
    const int base = depth - ((ev.type == YAML_SEQUENCE_START_EVENT || ev.type == YAML_MAPPING_START_EVENT) ? 1 : 0);
    std::vector<std::string> open;
    for (;;) {
      const yaml_char_t* anchor = anchorOf(ev);
      switch (ev.type) {
        case YAML_SCALAR_EVENT:
          if (anchor) {
            // When materializing, a scalar gets its value now. A failed decode is stored at the
            // anchor rather than returned.
            if (materialize && allowBuild) {
              auto v = makeScalar(ev);
              if (v) registerBuilt(std::string(sv(anchor)), std::move(*v), 1);
              else registerFailed(std::string(sv(anchor)), v.error());
            } else {
              anchors[std::string(sv(anchor))] = anchorEntry{anchorState::skipped, nullptr, 0, Error()};
            }
          }
          break;
        case YAML_ALIAS_EVENT:
          if (Error e = checkAlias()) return e;
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          // An anchored collection goes to build with keep false. build reads to the collection's
          // end and stores its value or error at the anchor, and only a syntax error stops the
          // skip.
          if (anchor && materialize && allowBuild) {
            std::size_t nodes = 0;
            auto v = build(nodes, /*keep=*/false);
            if (!v && v.error().is(errYamlSyntax)) return v.error();
            break;  // build consumed the node and registered its anchor
          }
          // open mirrors the collections being skipped. An anchored one stays pending until its
          // end, so an alias inside it reports a self-reference, and is marked skipped afterwards.
          open.emplace_back(anchor ? std::string(sv(anchor)) : std::string());
          if (anchor) anchors[open.back()] = anchorEntry{};
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          if (!open.empty()) {
            if (!open.back().empty()) anchors[open.back()].state = anchorState::skipped;
            open.pop_back();
          }
          break;
        default:
          return syntaxError(strf("yaml: line %lld: unexpected event", lineOf(ev)));
      }
      if (depth == base) return {};
      if (Error e = pull()) return e;
    }
  }

  // One open collection during build. key holds a mapping key until its value arrives, merges
  // collects the "<<" sources, and nodes counts this collection and everything in it.
  struct frame {
    yamlValue v;
    bool isMap = false;
    bool haveKey = false;
    yamlValue key;
    std::vector<yamlValue> merges;
    std::string anchor;
    std::size_t nodes = 1;
    std::unordered_map<std::string, std::size_t> index;  // built once the mapping grows
  };

  // Up to 16 entries use a linear scan. Beyond that, lookups use a map keyed by 's' or 'o' plus
  // the key text, which catches up with entries appended since the last call. The prefix keeps
  // string key "1" apart from integer key 1.
  static bool hasKey(frame& f, const std::string& key, bool isString) {
    constexpr std::size_t linearLimit = 16;
    auto& entries = f.v.entries;
    if (entries.size() <= linearLimit) {
      for (const auto& e : entries) {
        if (e.key == key && e.keyIsString == isString) return true;
      }
      return false;
    }
    if (f.index.size() != entries.size()) {
      for (std::size_t i = f.index.size(); i < entries.size(); ++i) {
        f.index.emplace(std::string(1, entries[i].keyIsString ? 's' : 'o') + entries[i].key, i);
      }
    }
    return f.index.count(std::string(1, isString ? 's' : 'o') + key) != 0;
  }

  // A merge key's value must be a mapping or a list of mappings, and those mappings are set aside
  // rather than stored as entries. Other keys are refused when the same text with the same
  // string-ness is already present.
  static Error addToMapping(frame& f, yamlValue val, std::size_t nodes) {
    yamlValue key = std::move(f.key);
    f.haveKey = false;
    if (key.merge) {
      if (val.isMapping()) {
        f.merges.push_back(std::move(val));
      } else if (val.isList()) {
        for (auto& item : val.items) {
          if (!item.isMapping()) {
            return Error(strf("yaml: line %d: map merge requires map or sequence of maps as the value", key.line));
          }
          f.merges.push_back(std::move(item));
        }
      } else {
        return Error(strf("yaml: line %d: map merge requires map or sequence of maps as the value", key.line));
      }
      f.nodes += nodes;
      return {};
    }
    const bool isString = key.k == yamlValue::kind::string;
    if (hasKey(f, key.text, isString)) {
      return Error(strf("yaml: line %d: mapping key %s already defined", key.line, quote(key.text).c_str()));
    }
    f.v.entries.push_back(yamlEntry{std::move(key.text), isString, std::move(val)});
    f.nodes += nodes;
    return {};
  }

  // Runs at the mapping end, so written keys win over merged ones wherever "<<" stood. An earlier
  // merge source also wins over a later one.
  static void applyMerges(frame& f) {
    for (auto& src : f.merges) {
      for (auto& e : src.entries) {
        if (hasKey(f, e.key, e.keyIsString)) continue;
        f.v.entries.push_back(std::move(e));
      }
    }
    f.merges.clear();
  }

  // Builds the node whose first event is the current one. The whole node is
  // always consumed, also when it fails to decode. With keep false the value
  // goes to its anchor only.
  Result<yamlValue> build(std::size_t& nodesOut, bool keep = true) {
    const int base = depth - ((ev.type == YAML_SEQUENCE_START_EVENT || ev.type == YAML_MAPPING_START_EVENT) ? 1 : 0);
    std::vector<frame> stack;
    Error err;
    for (;;) {
      yamlValue produced;
      // Scalars and collections start at one node; aliasValue overwrites this with the copied
      // size.
      std::size_t nodes = 1;
      std::string anchor;
      bool done = false;
      switch (ev.type) {
        case YAML_SCALAR_EVENT: {
          if (ev.data.scalar.anchor) anchor = std::string(sv(ev.data.scalar.anchor));
          auto v = makeScalar(ev);
          if (!v) {
            err = v.error();
            if (!anchor.empty()) registerFailed(anchor, err);
            break;
          }
          produced = std::move(*v);
          done = true;
          break;
        }
        case YAML_ALIAS_EVENT: {
          auto v = aliasValue(nodes);
          if (!v) {
            err = v.error();
            break;
          }
          produced = std::move(*v);
          done = true;
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool isMap = ev.type == YAML_MAPPING_START_EVENT;
          if ((err = checkCollectionTag(isMap ? ev.data.mapping_start.tag : ev.data.sequence_start.tag, isMap,
                                        lineOf(ev)))) {
            break;
          }
          frame f;
          f.isMap = isMap;
          f.v.k = isMap ? yamlValue::kind::mapping : yamlValue::kind::list;
          f.v.line = static_cast<int>(lineOf(ev));
          if (const yaml_char_t* a = anchorOf(ev)) {
            f.anchor = std::string(sv(a));
            // Pending until the collection ends, so an alias to it from inside reports a
            // self-reference.
            anchors[f.anchor] = anchorEntry{};
          }
          stack.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          frame f = std::move(stack.back());
          stack.pop_back();
          if (f.isMap) applyMerges(f);
          produced = std::move(f.v);
          nodes = f.nodes;
          anchor = std::move(f.anchor);
          done = true;
          break;
        }
        default:
          err = syntaxError(strf("yaml: line %lld: unexpected event", lineOf(ev)));
          break;
      }
      if (err) break;
      if (done) {
        if (!anchor.empty()) {
          // A kept value is also stored at its anchor as a copy, and that copy is charged to the
          // allowance. A top-level value with keep false moves into the anchor, and the caller
          // gets an empty value.
          if (!stack.empty() || keep) {
            copied += nodes;
            if (copied > allowance()) {
              err = Error("yaml: document contains excessive aliasing");
              break;
            }
            registerBuilt(anchor, produced, nodes);
          } else {
            registerBuilt(anchor, std::move(produced), nodes);
            produced = yamlValue{};
          }
        }
        // The node's last event stays current, and the next read pulls past it.
        if (stack.empty()) {
          nodesOut = nodes;
          return produced;
        }
        frame& top = stack.back();
        if (!top.isMap) {
          top.v.items.push_back(std::move(produced));
          top.nodes += nodes;
        } else if (!top.haveKey) {
          // A collection cannot be a key; that fails this node.
          if (!produced.isScalar()) {
            err = Error(strf("yaml: line %d: mapping key is not a scalar", produced.line));
            break;
          }
          top.key = std::move(produced);
          top.haveKey = true;
        } else if ((err = addToMapping(top, std::move(produced), nodes))) {
          break;
        }
      }
      // Pull errors are syntax errors, and nothing can be read past them.
      if ((err = pull())) return fail(err);
    }
    // The node failed to decode: mark the anchors of unfinished collections
    // and read past the rest of it.
    if (err.is(errYamlSyntax)) return fail(err);
    // Syntax errors have already been passed up. The collections still open will never finish, so
    // their anchors take this error.
    for (auto& f : stack) {
      if (!f.anchor.empty()) registerFailed(f.anchor, err);
    }
    // Reads to the end of the failed node so the next read starts after it. For a collection whose
    // tag check failed, pull has already raised depth, so this reads up to its matching end.
    while (depth > base) {
      if (Error e = pull()) return fail(e);
      // Inside the failed node, aliases are checked only for syntax errors, and anchors are marked
      // failed.
      if (ev.type == YAML_ALIAS_EVENT) {
        if (Error e = checkAlias(); e && e.is(errYamlSyntax)) return fail(e);
      } else if (const yaml_char_t* a = anchorOf(ev)) {
        registerFailed(std::string(sv(a)), err);
      }
    }
    return fail(err);
  }
};

yamlReader::yamlReader(std::string_view input, bool materializeAnchors)
    : p_(std::make_unique<impl>(input, materializeAnchors, &missingAnchor_)) {}

yamlReader::~yamlReader() = default;

namespace {

// Describes a node from its first event alone, with one-based positions. shortTag is the explicit
// tag shortened, "!!str" for a quoted untagged scalar, the resolved type for a plain one, and
// !!seq or !!map for an untagged collection.
nodeInfo infoOf(const yaml_event_t& e) {
  nodeInfo n;
  n.line = lineOf(e);
  n.column = static_cast<long long>(e.start_mark.column) + 1;
  switch (e.type) {
    case YAML_SCALAR_EVENT: {
      n.kind = nodeKind::scalar;
      n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
      n.quoted = e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE;
      n.tag = std::string(sv(e.data.scalar.tag));
      if (!n.tag.empty()) n.shortTag = shortenTag(n.tag);
      else if (n.quoted) n.shortTag = "!!str";
      else n.shortTag = shortTagName(resolvePlain(n.text).tag);
      break;
    }
    case YAML_ALIAS_EVENT:
      n.kind = nodeKind::alias;
      n.text = std::string(sv(e.data.alias.anchor));
      break;
    case YAML_SEQUENCE_START_EVENT:
      n.kind = nodeKind::sequence;
      n.flow = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
      n.tag = std::string(sv(e.data.sequence_start.tag));
      n.shortTag = n.tag.empty() ? "!!seq" : shortenTag(n.tag);
      break;
    case YAML_MAPPING_START_EVENT:
      n.kind = nodeKind::mapping;
      n.flow = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
      n.tag = std::string(sv(e.data.mapping_start.tag));
      n.shortTag = n.tag.empty() ? "!!map" : shortenTag(n.tag);
      break;
    default:
      break;
  }
  return n;
}

}  // namespace

// Reads the stream and document starts and leaves the root node's first event current. An empty
// stream gives an empty nodeInfo. A root alias finds no anchor yet, so checkAlias reports it as
// unknown.
Result<nodeInfo> yamlReader::openRoot() {
  impl& p = *p_;
  if (Error e = p.pull()) return fail(e);
  if (p.ev.type != YAML_STREAM_START_EVENT) return fail(syntaxError("yaml: no stream start"));
  if (Error e = p.pull()) return fail(e);
  if (p.ev.type == YAML_STREAM_END_EVENT) return nodeInfo{};
  if (p.ev.type != YAML_DOCUMENT_START_EVENT) return fail(syntaxError("yaml: no document start"));
  if (Error e = p.pull()) return fail(e);
  nodeInfo n = infoOf(p.ev);
  if (n.kind == nodeKind::alias) {
    if (Error e = p.checkAlias()) return fail(e);
  }
  if (const yaml_char_t* a = anchorOf(p.ev); a && n.kind != nodeKind::scalar) {
    // The root never completes while its own keys are read.
    p.anchors[std::string(sv(a))] = anchorEntry{};
  }
  return n;
}

// Builds the root node from the current event, then requires the document to end. A failed build
// skips that check.
Result<yamlValue> yamlReader::rootScalarValue() {
  std::size_t nodes;
  auto v = p_->build(nodes);
  if (v) {
    if (Error e = p_->finishDocument()) return fail(e);
  }
  return v;
}

// Reads the next key of the root mapping. A key's non-syntax error is stored for keyValue, so the
// key's nodeInfo is still returned.
Result<nodeInfo> yamlReader::nextKey() {
  impl& p = *p_;
  if (Error e = p.pull()) return fail(e);
  switch (p.ev.type) {
    case YAML_MAPPING_END_EVENT:
      if (Error e = p.finishDocument()) return fail(e);
      return nodeInfo{};
    case YAML_SCALAR_EVENT: {
      nodeInfo n = infoOf(p.ev);
      std::size_t nodes;
      // A scalar key is a single event, so build leaves the current event on it.
      p.lastKey = p.build(nodes);
      return n;
    }
    case YAML_ALIAS_EVENT: {
      nodeInfo n = infoOf(p.ev);
      std::size_t nodes;
      p.lastKey = p.aliasValue(nodes);
      if (!p.lastKey && p.lastKey.error().is(errYamlSyntax)) return fail(p.lastKey.error());
      return n;
    }
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      // A collection key is not read, and its start event stays current for skipNode(true) to read
      // past.
      p.lastKey = fail("yaml: mapping key is not a scalar");
      return infoOf(p.ev);
    }
    default:
      return fail(syntaxError(strf("yaml: line %lld: unexpected event", lineOf(p.ev))));
  }
}

// Returns what the last nextKey stored; calling it again gives the same result.
Result<yamlValue> yamlReader::keyValue() { return p_->lastKey; }

// Pulls the value's first event, then builds the whole value.
Result<yamlValue> yamlReader::readValue() {
  impl& p = *p_;
  if (Error e = p.pull()) return fail(e);
  std::size_t nodes;
  return p.build(nodes);
}

// started says the node's first event is already current; otherwise it is pulled first. Anchors
// met are built when the reader materializes.
Error yamlReader::skipNode(bool started) {
  impl& p = *p_;
  if (!started) {
    if (Error e = p.pull()) return e;
  }
  return p.skipFrom(true);
}

// ---------------------------------------------------------------------------

Result<std::string> decodeString(const yamlValue& v) {
  // A null gives an empty string. Any scalar gives its source text rather than a re-rendered
  // value, so 1e3 stays "1e3".
  if (v.isNull()) return std::string();
  if (v.isScalar()) return v.text;
  return fail(strf("yaml: line %d: cannot decode %s into a string", v.line, kindTag(v.k)));
}

Error decodeMapping(yamlValue& v) {
  if (v.isNull()) return {};
  if (!v.isMapping()) {
    if (v.isScalar()) {
      return Error(strf("yaml: line %d: cannot decode %s `%s` into a mapping", v.line, kindTag(v.k), v.text.c_str()));
    }
    return Error(strf("yaml: line %d: cannot decode %s into a mapping", v.line, kindTag(v.k)));
  }
  // Keys of the outer mapping are decoded as strings: a scalar key is its
  // text. Two keys that only now read the same are a repeated key.
  bool allStrings = true;
  // Two keys can clash only when some key is not a string: integer key 1 and string key "1" were
  // distinct when read but share text now. The error gives the mapping's line.
  for (const auto& e : v.entries) allStrings = allStrings && e.keyIsString;
  if (allStrings) return {};
  std::unordered_map<std::string, int> seen;
  for (auto& e : v.entries) {
    e.keyIsString = true;
    if (!seen.emplace(e.key, 0).second) {
      return Error(strf("yaml: line %d: mapping key %s already defined", v.line, quote(e.key).c_str()));
    }
  }
  return {};
}

Result<std::vector<yamlValue>> decodeMappingList(yamlValue v) {
  // A null list gives no items, and null items pass decodeMapping unchanged.
  if (v.isNull()) return std::vector<yamlValue>{};
  if (!v.isList()) {
    if (v.isScalar()) {
      return fail(strf("yaml: line %d: cannot decode %s `%s` into a list of mappings", v.line, kindTag(v.k),
                       v.text.c_str()));
    }
    return fail(strf("yaml: line %d: cannot decode %s into a list of mappings", v.line, kindTag(v.k)));
  }
  for (auto& item : v.items) {
    if (Error e = decodeMapping(item)) return fail(e);
  }
  return std::move(v.items);
}

Result<bool> decodeBool(const yamlValue& v) {
  if (v.isNull()) return false;
  if (v.k == yamlValue::kind::boolean) return v.b;
  // Unquoted scalars typed as strings are also accepted in these spellings, but a quoted "yes" is
  // refused.
  if (v.isString() && v.plain) {
    static const std::string_view yes[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static const std::string_view no[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    for (auto t : yes) {
      if (v.text == t) return true;
    }
    for (auto t : no) {
      if (v.text == t) return false;
    }
  }
  if (v.isScalar()) {
    return fail(strf("yaml: line %d: cannot decode %s `%s` into a boolean", v.line, kindTag(v.k), v.text.c_str()));
  }
  return fail(strf("yaml: line %d: cannot decode %s into a boolean", v.line, kindTag(v.k)));
}

}  // namespace quillon
