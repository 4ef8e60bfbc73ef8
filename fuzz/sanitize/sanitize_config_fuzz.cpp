// Fuzzes sanitizeConfig and checks the safety property on every input it
// accepts: the output, read again by libyaml's own document loader (a
// reader independent of the filter's), names none of the nine dropped keys,
// no true write-to-system, only gvisor (or empty) tun stacks, and no tun
// listener that would need fixing, also through merge keys.
#include <yaml.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sanitize/casefold.h"
#include "sanitize/sanitize.h"

namespace {

using quillon::equalFold;

[[noreturn]] void unsafe(const char* what, std::string_view out) {
  std::fprintf(stderr, "UNSAFE OUTPUT: %s\n---\n%.*s\n---\n", what, static_cast<int>(out.size()), out.data());
  std::abort();
}

struct oracle {
  yaml_document_t* doc;
  std::string_view out;
  int budget = 100000;  // nodes visited, so aliases cannot make this slow

  yaml_node_t* node(int id) { return id ? yaml_document_get_node(doc, id) : nullptr; }

  static std::string_view text(yaml_node_t* n) {
    if (!n || n->type != YAML_SCALAR_NODE) return {};
    return {reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length};
  }
  static bool isNullText(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }
  static bool plain(yaml_node_t* n) { return n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE; }
  static bool isMergeKey(yaml_node_t* k) { return k && k->type == YAML_SCALAR_NODE && text(k) == "<<"; }

  // Calls fn(key, value) for each pair of a mapping, including the pairs
  // that merge keys bring in.
  template <class Fn>
  void pairs(yaml_node_t* m, Fn&& fn, int depth = 0) {
    if (!m || m->type != YAML_MAPPING_NODE || depth > 50 || --budget < 0) return;
    for (auto* p = m->data.mapping.pairs.start; p < m->data.mapping.pairs.top; ++p) {
      yaml_node_t* k = node(p->key);
      yaml_node_t* v = node(p->value);
      if (isMergeKey(k)) {
        if (v && v->type == YAML_MAPPING_NODE) pairs(v, fn, depth + 1);
        if (v && v->type == YAML_SEQUENCE_NODE) {
          for (auto* it = v->data.sequence.items.start; it < v->data.sequence.items.top; ++it) pairs(node(*it), fn, depth + 1);
        }
        continue;
      }
      fn(k, v);
    }
  }

  void checkTopLevel(yaml_node_t* root) {
    pairs(root, [&](yaml_node_t* k, yaml_node_t* v) {
      const std::string_view key = text(k);
      if (quillon::isDroppedKey(key) && v && !(v->type == YAML_SCALAR_NODE && (text(v).empty() || (plain(v) && isNullText(text(v)))))) {
        unsafe("a dropped key is still set", out);
      }
      if (key == "ntp") {
        pairs(v, [&](yaml_node_t* nk, yaml_node_t* nv) {
          if (text(nk) != "write-to-system" || !nv || nv->type != YAML_SCALAR_NODE || !plain(nv)) return;
          static const std::string_view yes[] = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
          for (auto y : yes) {
            if (text(nv) == y) unsafe("write-to-system is true", out);
          }
        });
      }
      if (key == "tun") {
        pairs(v, [&](yaml_node_t* tk, yaml_node_t* tv) {
          if (text(tk) != "stack" || !tv) return;
          if (tv->type != YAML_SCALAR_NODE) unsafe("tun stack is not a string", out);
          const std::string_view s = text(tv);
          if (!s.empty() && !(plain(tv) && isNullText(s)) && !equalFold(s, "gvisor")) unsafe("tun stack is not gvisor", out);
        });
      }
      if (key == "listeners" && v && v->type == YAML_SEQUENCE_NODE) {
        for (auto* it = v->data.sequence.items.start; it < v->data.sequence.items.top; ++it) {
          yaml_node_t* l = node(*it);
          bool isTun = false;
          pairs(l, [&](yaml_node_t* lk, yaml_node_t* lv) {
            if (text(lk) == "type" && lv && lv->type == YAML_SCALAR_NODE && text(lv) == "tun") isTun = true;
          });
          if (!isTun) continue;
          pairs(l, [&](yaml_node_t* lk, yaml_node_t* lv) {
            if (!lk || lk->type != YAML_SCALAR_NODE || !equalFold(text(lk), "stack")) return;
            if (text(lk) != "stack" || !lv || lv->type != YAML_SCALAR_NODE || !equalFold(text(lv), "gvisor")) {
              unsafe("a tun listener still needs fixing", out);
            }
          });
        }
      }
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = quillon::sanitizeConfig(in);
  if (!r) {
    if (r.error().message().rfind("config: ", 0) != 0) std::abort();
    return 0;
  }
  const std::string_view out = r->bytes(in);
  if (r->unchanged && out.data() != in.data()) std::abort();
  if (quillon::Error e = quillon::verifySanitized(out)) unsafe("the output fails the check", out);

  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(out.data()), out.size());
  yaml_document_t doc;
  if (yaml_parser_load(&parser, &doc)) {
    if (yaml_node_t* root = yaml_document_get_root_node(&doc)) {
      oracle o{&doc, out};
      o.checkTopLevel(root);
    }
    yaml_document_delete(&doc);
  }
  yaml_parser_delete(&parser);
  return 0;
}
