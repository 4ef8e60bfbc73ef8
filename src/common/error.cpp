/*
 * Implements Error as a shared, immutable chain of nodes, each holding its full text and a pointer
 * to the node it wraps. Copies share the node, so is() compares identity by pointer, not by text.
 */
#include "common/error.h"

namespace quillon {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  if (!cause) return Error();
  std::string text(prefix);
  text += cause.message();
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

Error Error::withCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

// An empty target matches only an empty error; otherwise the chain is walked from this node
// through each cause, looking for the same node pointer.
bool Error::is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace quillon
