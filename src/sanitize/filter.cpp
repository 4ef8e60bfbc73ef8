// The top-level filter: one event-driven walk over the first document's
// top-level mapping decides, per key, whether its block is kept, cut, or
// cut and replaced; then one pass over the lines copies what is kept.
#include <cstring>

#include "common/format.h"
#include "common/utf.h"
#include "sanitize/casefold.h"
#include "sanitize/reader.h"
#include "sanitize/sanitize.h"

namespace quillon {

namespace {

// Only a plan made without materialized anchors returns this, when the reader saw an alias it
// could not resolve; sanitizeConfig catches it and plans again with materialize on.
const Error errNeedAnchors("config: aliases refer to anchors that were not built");

// UTF-8 validity with a fast path over ASCII, eight bytes at a time.
bool isUtf8(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Any byte with its high bit set in the eight-byte word sends this position to the
    // byte-by-byte path below; memcpy avoids an unaligned load.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    if (decodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

// spans holds 0-based line ranges to cut, in key order, and a span whose to is -1 runs through the
// end of the input; replacements are appended after all kept text, in the same order.
struct filterPlan {
  bool noDocument = false;
  std::vector<span> spans;
  std::vector<std::string> replacements;
  ctlRequest ctl;
};

Error configError(const Error& e) { return Error::wrap("config: ", e); }

Result<filterPlan> planFilter(std::string_view input, bool materialize) {
  filterPlan plan;
  yamlReader rd(input, materialize);
  auto root = rd.openRoot();
  if (!root) return fail(configError(root.error()));
  if (root->kind == nodeKind::none) {
    plan.noDocument = true;
    return plan;
  }
  // A flow-style or non-mapping root is refused, but the document is read through first, so a
  // syntax error, if there is one, is the failure reported.
  if (root->kind != nodeKind::mapping || root->flow) {
    // A syntax error anywhere in the document is reported first.
    if (root->kind == nodeKind::scalar) {
      auto v = rd.rootScalarValue();
      if (!v && v.error().is(errYamlSyntax)) return fail(configError(v.error()));
    } else if (root->kind != nodeKind::alias) {
      if (Error e = rd.skipNode(true); e && e.is(errYamlSyntax)) return fail(configError(e));
    }
    if (root->kind != nodeKind::mapping) return fail("config: top level is not a mapping");
    return fail("config: a single-line (flow style) top-level mapping is not supported");
  }

  Error firstErr;   // the first decoding failure; syntax errors still win
  bool openSpan = false;
  // Reads past a value; only a syntax error stops the walk.
  auto skip = [&](bool started = false) -> Error {
    Error e = rd.skipNode(started);
    if (e && e.is(errYamlSyntax)) return configError(e);
    if (e && !firstErr) firstErr = configError(e);
    return {};
  };
  for (;;) {
    auto k = rd.nextKey();
    if (!k) return fail(configError(k.error()));
    if (k->kind == nodeKind::none) break;
    if (openSpan) {
      plan.spans.back().to = k->line - 1;
      openSpan = false;
    }
    if (k->kind == nodeKind::sequence || k->kind == nodeKind::mapping) {
      if (!firstErr) firstErr = Error("config: non-scalar top-level key");
      if (Error e = skip(true)) return fail(e);
      if (Error e = skip()) return fail(e);
      continue;
    }
    // After the first failure no further key is examined; each value is only skipped, which still
    // catches a syntax error further down.
    if (firstErr) {
      if (Error e = skip()) return fail(e);
      continue;
    }
    if (k->kind != nodeKind::scalar) {
      firstErr = Error("config: non-scalar top-level key");
    } else if (k->text == "<<" || k->shortTag == "!!merge") {
      firstErr = Error("config: merge keys (<<) at the top level are not supported");
    } else if (k->shortTag != "!!str") {
      firstErr = Error(strf("config: top-level key %s is not a plain string", quote(k->text).c_str()));
    }
    if (firstErr) {
      if (Error e = skip()) return fail(e);
      continue;
    }

    const std::string& key = k->text;
    // Replacement lines start at the key's own 1-based column, so a key at column 1 gets no
    // indent.
    const std::string indent(static_cast<std::size_t>(k->column - 1), ' ');
    bool cut = false;
    std::string replacement;
    // Reads the value; a syntax error ends the walk, a decoding error is
    // kept as the first failure under the given prefix.
    auto read = [&](const char* prefix, Result<yamlValue>& out) -> Error {
      out = rd.readValue();
      if (!out) {
        if (out.error().is(errYamlSyntax)) return configError(out.error());
        if (prefix && !firstErr) firstErr = Error::wrap(prefix, out.error());
      }
      return {};
    };
    Result<yamlValue> v = yamlValue{};
    if (key == "tun") {
      if (Error e = read("config: tun: ", v)) return fail(e);
      if (!v) continue;
      if (Error e = decodeMapping(*v)) {
        if (!firstErr) firstErr = Error::wrap("config: tun: ", e);
        continue;
      }
      if (v->isNull()) continue;
      // The block is kept as written when tun is null, or when stack is absent, null, empty or
      // already gvisor in any case; otherwise the block is cut and written back as one JSON line
      // with stack set to gvisor.
      const yamlValue* stack = v->find("stack");
      if (!stack || stack->isNull() || (stack->isString() && (stack->text.empty() || equalFold(stack->text, "gvisor")))) {
        continue;
      }
      v->set("stack", yamlValue::str("gvisor"));
      auto json = encodeJson(*v);
      if (!json) {
        if (!firstErr) firstErr = Error::wrap("config: tun: ", json.error());
        continue;
      }
      cut = true;
      replacement = indent + "tun: " + *json + "\n";
    } else if (key == "listeners") {
      if (Error e = read("config: listeners: ", v)) return fail(e);
      if (!v) continue;
      auto list = decodeMappingList(std::move(*v));
      if (!list) {
        if (!firstErr) firstErr = Error::wrap("config: listeners: ", list.error());
        continue;
      }
      // When fixTunListeners returns false the block is kept as written; otherwise the whole list
      // is re-encoded as one JSON line.
      if (!fixTunListeners(*list)) continue;
      yamlValue all;
      all.k = yamlValue::kind::list;
      all.items = std::move(*list);
      auto json = encodeJson(all);
      if (!json) {
        if (!firstErr) firstErr = Error::wrap("config: listeners: ", json.error());
        continue;
      }
      cut = true;
      replacement = indent + "listeners: " + *json + "\n";
    } else if (key == "ntp") {
      cut = true;
      // The ntp block is always cut; it comes back only when it can be
      // written with write-to-system off.
      if (Error e = read(nullptr, v)) return fail(e);
      // decodeMapping returns an empty Error on success. A value that fails to decode or is null
      // leaves the ntp block cut with no replacement, and no error is recorded because read got no
      // prefix.
      if (v && !decodeMapping(*v) && !v->isNull()) {
        v->set("write-to-system", yamlValue::boolean_(false));
        if (auto json = encodeJson(*v)) replacement = indent + "ntp: " + *json + "\n";
      }
    } else if (key == "secret" || key == "external-controller") {
      // Both keys are cut from the output whatever their value; a string value is moved into the
      // control request returned with the result.
      cut = true;
      const bool isSecret = key == "secret";
      const char* prefix = isSecret ? "config: secret: " : "config: external-controller: ";
      if (Error e = read(prefix, v)) return fail(e);
      if (v) {
        auto s = decodeString(*v);
        if (!s) {
          if (!firstErr) firstErr = Error::wrap(prefix, s.error());
        } else {
          (isSecret ? plan.ctl.secret : plan.ctl.addr) = std::move(*s);
        }
      }
    } else if (isDroppedKey(key)) {
      cut = true;
      if (Error e = skip()) return fail(e);
    } else {
      if (Error e = skip()) return fail(e);
    }
    if (cut) {
      // The span opens at the key's 0-based line and stays open until the next key closes it, or
      // until the end of the walk.
      plan.spans.push_back(span{k->line - 1, -1});
      openSpan = true;
      if (!replacement.empty()) plan.replacements.push_back(std::move(replacement));
    }
  }
  // An unresolved alias fails only the pass without materialized anchors; the retry with
  // materialize on goes past this check.
  if (rd.missingAnchor() && !materialize) return fail(errNeedAnchors);
  if (firstErr) return fail(firstErr);
  return plan;
}

}  // namespace

bool isDroppedKey(std::string_view key) {
  for (auto k : droppedKeys) {
    if (k == key) return true;
  }
  return false;
}

std::vector<std::string_view> splitYAMLLines(std::string_view input) {
  std::vector<std::string_view> lines;
  forEachYAMLLine(input, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

Result<sanitizeResult> sanitizeConfig(std::string_view input) {
  if (!isUtf8(input)) return fail("config: not UTF-8");
  auto plan = planFilter(input, false);
  // The first pass runs without materialized anchors, and it is retried with them only when an
  // alias needs one.
  if (!plan && plan.error().is(errNeedAnchors)) plan = planFilter(input, true);
  if (!plan) return fail(plan.error());

  sanitizeResult res;
  res.ctl = std::move(plan->ctl);
  if (plan->noDocument) {
    res.unchanged = true;
    return res;
  }
  // When there is nothing to cut, the input is still verified and reported unchanged, and
  // rewritten is left empty.
  if (plan->spans.empty()) {
    if (Error e = verifySanitized(input)) return fail(e);
    res.unchanged = true;
    return res;
  }

  // Copy the kept lines in runs: a run ends where a cut block starts. Lines
  // are only walked up to the end of the last cut block; what follows it is
  // copied in one piece.
  std::string& out = res.rewritten;
  out.reserve(input.size() + 4096);
  const auto& spans = plan->spans;
  std::size_t si = 0;
  long long line = 0;
  std::size_t offset = 0;
  std::size_t runStart = 0;
  bool inRun = true;
  const std::size_t n = input.size();
  while (offset < n && si < spans.size()) {
    const bool cut = spans[si].contains(line);
    if (cut && inRun) {
      out.append(input.substr(runStart, offset - runStart));
      inRun = false;
    } else if (!cut && !inRun) {
      runStart = offset;
      inRun = true;
    }
    if (cut && spans[si].to < 0) {
      offset = n;  // the last block runs through the end
      break;
    }
    // Advance past this line.
    std::size_t i = offset;
    std::size_t len = 0;
    while (i < n) {
      // mayStartBreak is a cheap test before lineBreakAt measures the break; len is the byte
      // length of the break, so offset lands on the first byte of the next line.
      if (detail::mayStartBreak(static_cast<unsigned char>(input[i])) && (len = detail::lineBreakAt(input, i)) != 0) break;
      ++i;
    }
    offset = i < n ? i + len : n;
    ++line;
    while (si < spans.size() && spans[si].to >= 0 && line >= spans[si].to) ++si;
  }
  // Still being in a run means everything from runStart is kept. Otherwise what follows offset is
  // kept; offset is the start of the line after the last closed span.
  if (inRun) {
    out.append(input.substr(runStart));
  } else if (offset < n) {
    out.append(input.substr(offset));
  }

  if (!plan->replacements.empty()) {
    // A missing final line feed is added so that the first replacement starts on its own line.
    if (!out.empty() && out.back() != '\n') out += '\n';
    for (const auto& r : plan->replacements) out += r;
  }
  if (Error e = verifySanitized(out)) return fail(e);
  return res;
}

}  // namespace quillon
