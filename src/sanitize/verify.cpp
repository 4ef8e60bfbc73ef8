// The check after filtering: the filtered bytes are read back the way the
// core reads its configuration, and refused when anything the filter is
// meant to remove or neutralise is still visible.
#include <algorithm>

#include "common/format.h"
#include "sanitize/casefold.h"
#include "sanitize/reader.h"
#include "sanitize/sanitize.h"

namespace quillon {

namespace {

// Returned only by a first pass without anchor building, so that decodeSanitizedView reads again
// with anchors built.
const Error errNeedAnchors("yaml: aliases refer to anchors that were not built");

// The record's keys, in field order.
constexpr std::string_view viewKeys[] = {
    "external-controller", "external-controller-tls", "external-controller-unix", "external-controller-pipe",
    "external-ui",         "external-ui-url",         "external-ui-name",         "external-doh-server",
    "secret",              "ntp",                     "tun",                      "listeners",
};
constexpr int viewKeyCount = static_cast<int>(std::size(viewKeys));
// Positions of the three non-string keys in viewKeys; the first nine entries follow the order of
// the string fields that fillView and verifySanitized list.
constexpr int ntpIndex = 9, tunIndex = 10, listenersIndex = 11;

// Exact, case-sensitive match; -1 for keys the view does not read.
int viewKeyIndex(std::string_view key) {
  for (int i = 0; i < viewKeyCount; ++i) {
    if (viewKeys[i] == key) return i;
  }
  return -1;
}

// A value read for one view key; set tells a present key from an absent one, since a present key
// may hold null.
struct slot {
  bool set = false;
  yamlValue value;
};

// Decodes each present slot into its field, stopping at the first decoding error. A null ntp or
// tun value, or a mapping without write-to-system or stack, leaves the defaults.
Error fillView(sanitizedView& view, slot (&slots)[viewKeyCount]) {
  std::string* strings[] = {&view.ExternalController,     &view.ExternalControllerTLS, &view.ExternalControllerUnix,
                            &view.ExternalControllerPipe, &view.ExternalUI,            &view.ExternalUIURL,
                            &view.ExternalUIName,         &view.ExternalDohServer,     &view.Secret};
  for (int i = 0; i < 9; ++i) {
    if (!slots[i].set) continue;
    auto s = decodeString(slots[i].value);
    if (!s) return s.error();
    *strings[i] = std::move(*s);
  }
  if (slots[ntpIndex].set) {
    yamlValue& ntp = slots[ntpIndex].value;
    if (Error e = decodeMapping(ntp)) return e;
    if (const yamlValue* w = ntp.isNull() ? nullptr : ntp.find("write-to-system")) {
      auto b = decodeBool(*w);
      if (!b) return b.error();
      view.NTP.WriteToSystem = *b;
    }
  }
  if (slots[tunIndex].set) {
    yamlValue& tun = slots[tunIndex].value;
    if (Error e = decodeMapping(tun)) return e;
    if (const yamlValue* st = tun.isNull() ? nullptr : tun.find("stack")) {
      auto s = decodeString(*st);
      if (!s) return s.error();
      view.Tun.Stack = std::move(*s);
    }
  }
  if (slots[listenersIndex].set) {
    auto list = decodeMappingList(std::move(slots[listenersIndex].value));
    if (!list) return list.error();
    view.Listeners = std::move(*list);
  }
  return {};
}

Result<sanitizedView> decodeView(std::string_view bytes, bool materialize) {
  sanitizedView view;
  yamlReader rd(bytes, materialize);
  auto root = rd.openRoot();
  if (!root) return fail(root.error());
  switch (root->kind) {
    // No document at all decodes to an empty view, as does a null root scalar below.
    case nodeKind::none: return view;
    case nodeKind::scalar: {
      auto v = rd.rootScalarValue();
      if (!v) return fail(v.error());
      if (v->isNull()) return view;
      return fail(strf("yaml: line %d: cannot decode %s `%s` into the configuration", v->line, kindTag(v->k),
                       v->text.c_str()));
    }
    case nodeKind::sequence: {
      // The sequence is read through first, so that a syntax error inside it is reported in place
      // of the type error.
      if (Error e = rd.skipNode(true); e && e.is(errYamlSyntax)) return fail(e);
      return fail(strf("yaml: line %lld: cannot decode !!seq into the configuration", root->line));
    }
    case nodeKind::alias: return fail("yaml: the document is an alias");
    case nodeKind::mapping: break;
  }

  slot slots[viewKeyCount];
  std::vector<yamlValue> merges;
  Error firstErr;
  // Syntax errors abort the read at once; other errors are remembered only when they are the first
  // and reading goes on, so a later syntax error still takes precedence.
  auto keep = [&](const Error& e) -> Error {
    if (e && e.is(errYamlSyntax)) return e;
    if (e && !firstErr) firstErr = e;
    return {};
  };
  for (;;) {
    auto k = rd.nextKey();
    if (!k) return fail(k.error());
    if (k->kind == nodeKind::none) break;
    // A collection key: the first skip finishes the key, whose start nextKey has read, and the
    // second skips its value.
    if (k->kind == nodeKind::sequence || k->kind == nodeKind::mapping) {
      if (!firstErr) firstErr = Error(strf("yaml: line %lld: mapping key is not a scalar", k->line));
      if (Error e = keep(rd.skipNode(true))) return fail(e);
      if (Error e = keep(rd.skipNode())) return fail(e);
      continue;
    }
    auto key = rd.keyValue();
    // Once an error is pending, values are only skipped, not built; reading continues just to
    // catch syntax errors.
    if (firstErr || !key) {
      if (!key && !firstErr) firstErr = key.error();
      if (Error e = keep(rd.skipNode())) return fail(e);
      continue;
    }
    // Merge values are kept whole and applied after the loop, once every key written directly is
    // known.
    if (key->merge) {
      auto v = rd.readValue();
      if (!v) {
        if (Error e = keep(v.error())) return fail(e);
        continue;
      }
      if (v->isMapping()) {
        merges.push_back(std::move(*v));
      } else if (v->isList() && std::all_of(v->items.begin(), v->items.end(), [](const yamlValue& i) { return i.isMapping(); })) {
        for (auto& item : v->items) merges.push_back(std::move(item));
      } else {
        firstErr = Error(strf("yaml: line %lld: map merge requires map or sequence of maps as the value", k->line));
      }
      continue;
    }
    // A null key matches no view key, and a non-scalar key gives -1.
    const int idx = key->isScalar() ? viewKeyIndex(key->isNull() ? std::string_view() : key->text) : -1;
    if (idx < 0) {
      if (Error e = keep(rd.skipNode())) return fail(e);
      continue;
    }
    // A repeated view key is an error; repeats of keys the view ignores are not detected.
    if (slots[idx].set) {
      firstErr = Error(strf("yaml: line %lld: mapping key %s already defined", k->line, quote(key->text).c_str()));
      if (Error e = keep(rd.skipNode())) return fail(e);
      continue;
    }
    auto v = rd.readValue();
    if (!v) {
      if (Error e = keep(v.error())) return fail(e);
      continue;
    }
    slots[idx].set = true;
    slots[idx].value = std::move(*v);
  }
  // Checked before firstErr, so that a missing anchor leads to the second pass rather than to
  // reporting whatever error it caused.
  if (rd.missingAnchor() && !materialize) return fail(errNeedAnchors);
  if (firstErr) return fail(firstErr);
  // Keys written in the mapping win; then earlier merge sources over later.
  for (auto& m : merges) {
    for (auto& e : m.entries) {
      if (!e.keyIsString) continue;
      const int idx = viewKeyIndex(e.key);
      // The set flag lets the first source that supplies a key win: <<: [{secret: a}, {secret: b}]
      // yields a.
      if (idx < 0 || slots[idx].set) continue;
      slots[idx].set = true;
      slots[idx].value = std::move(e.value);
    }
  }
  if (Error e = fillView(view, slots)) return fail(e);
  return view;
}

}  // namespace

Result<sanitizedView> decodeSanitizedView(std::string_view bytes) {
  auto v = decodeView(bytes, false);
  // The second pass, which builds every anchored node, runs only when an alias pointed at an
  // anchor the first pass read without building.
  if (!v && v.error().is(errNeedAnchors)) v = decodeView(bytes, true);
  return v;
}

Error verifySanitized(std::string_view bytes) {
  auto view = decodeSanitizedView(bytes);
  if (!view) return Error::wrap("config: cannot be filtered safely: ", view.error());
  const sanitizedView& v = *view;
  const std::string* strings[] = {&v.ExternalController,     &v.ExternalControllerTLS, &v.ExternalControllerUnix,
                                  &v.ExternalControllerPipe, &v.ExternalUI,            &v.ExternalUIURL,
                                  &v.ExternalUIName,         &v.ExternalDohServer,     &v.Secret};
  bool unsafe = false;
  // Any of the nine controller, UI or secret settings still holding text makes the bytes unsafe.
  for (const auto* s : strings) unsafe = unsafe || !s->empty();
  unsafe = unsafe || v.NTP.WriteToSystem;
  // A tun stack other than gvisor, compared case-insensitively, is unsafe; an absent stack is not.
  unsafe = unsafe || (!v.Tun.Stack.empty() && !equalFold(v.Tun.Stack, "gvisor"));
  if (!unsafe) {
    // A copy, because fixTunListeners edits in place; if it would change any listener, a tun
    // listener still carries a stack setting the filter rewrites.
    std::vector<yamlValue> listeners = v.Listeners;
    unsafe = fixTunListeners(listeners);
  }
  if (unsafe) return Error("config: cannot be filtered safely");
  return {};
}

bool fixTunListeners(std::vector<yamlValue>& listeners) {
  bool any = false;
  for (auto& l : listeners) {
    if (!l.isMapping()) continue;
    const yamlValue* type = l.find("type");
    // Only listeners whose type is a string equal to tun exactly are considered.
    if (!type || !type->isString() || type->text != "tun") continue;
    bool changed = false;
    auto& entries = l.entries;
    for (std::size_t i = 0; i < entries.size();) {
      const yamlEntry& e = entries[i];
      // Every key equal to stack ignoring case is removed unless it is exactly stack with a string
      // value gvisor in any case; Stack: gvisor is removed and replaced, stack: GVISOR is kept.
      if (e.keyIsString && equalFold(e.key, "stack")) {
        const bool fine = e.key == "stack" && e.value.isString() && equalFold(e.value.text, "gvisor");
        if (!fine) {
          entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
          changed = true;
          // i is not advanced after an erase, because the next entry has moved into position i.
          continue;
        }
      }
      ++i;
    }
    // A tun listener with no stack key at all is left unchanged.
    if (changed) {
      l.set("stack", yamlValue::str("gvisor"));
      any = true;
    }
  }
  return any;
}

}  // namespace quillon
