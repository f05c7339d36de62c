// A tree of domain labels, last label first, mapping patterns (example.com, *.example.com,
// .example.com, +.example.com) to values and answering the most specific pattern for a name.
// Filled by one task, then read by any number of tasks without locks.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/component/trie/domain.h"
#include "engine/component/trie/domain_set.h"

namespace veyra::component::trie {

template <class T>
class DomainTrie;

template <class T>
class Node {
 public:
  // Whether a pattern ends here; Data() means nothing otherwise.
  bool Inited() const { return inited_; }
  const T& Data() const { return data_; }

 private:
  friend class DomainTrie<T>;
  struct LabelHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using ChildMap =
      std::unordered_map<std::string, std::unique_ptr<Node>, LabelHash, std::equal_to<>>;

  const Node* Child(std::string_view label) const {
    if (childMap_) {
      auto it = childMap_->find(label);
      return it == childMap_->end() ? nullptr : it->second.get();
    }
    return childNode_ && childStr_ == label ? childNode_.get() : nullptr;
  }

  // Most nodes have one child, so a map is made only for the second.
  Node* GetOrNewChild(std::string_view label) {
    if (auto* c = const_cast<Node*>(Child(label))) return c;
    NoteChild(label);
    auto fresh = std::make_unique<Node>();
    Node* raw = fresh.get();
    if (!childMap_ && !childNode_) {
      childStr_ = label;
      childNode_ = std::move(fresh);
      return raw;
    }
    if (!childMap_) {
      childMap_ = std::make_unique<ChildMap>();
      childMap_->emplace(std::move(childStr_), std::move(childNode_));
      childStr_.clear();
    }
    childMap_->emplace(std::string(label), std::move(fresh));
    return raw;
  }

  // The wildcard children are looked up at every level a search passes; the flags spare the
  // lookups where they cannot succeed.
  void NoteChild(std::string_view label) {
    hasStar_ |= label == "*";
    hasDot_ |= label.empty();
  }
  const Node* Star() const { return hasStar_ ? Child("*") : nullptr; }
  const Node* Dot() const { return hasDot_ ? Child("") : nullptr; }

  bool HasChildren() const { return childNode_ || (childMap_ && !childMap_->empty()); }

  std::unique_ptr<ChildMap> childMap_;
  std::unique_ptr<Node> childNode_;
  std::string childStr_;
  bool inited_ = false;
  bool hasStar_ = false;
  bool hasDot_ = false;
  T data_{};
};

template <class T>
class DomainTrie {
 public:
  using NodeType = Node<T>;
  static constexpr std::size_t kMaxLabels = 128;

  DomainTrie() = default;

  // "invalid domain" for a pattern ValidAndSplitDomain refuses or one of more than kMaxLabels
  // labels; a repeated pattern takes the new value. "+.x" stores x and .x.
  Result<> Insert(std::string_view domain, T value) {
    auto labels = ValidAndSplitDomain(domain);
    // No DNS name has more labels; the limit bounds the depth of every walk over the tree.
    if (!labels || labels->size() > kMaxLabels) return Unexpected("invalid domain");
    if ((*labels)[0] == "+") {
      std::vector<std::string_view> bare(labels->begin() + 1, labels->end());
      InsertLabels(bare, value);
      (*labels)[0].clear();
    }
    std::vector<std::string_view> all(labels->begin(), labels->end());
    InsertLabels(all, std::move(value));
    return {};
  }

  // The node of the best pattern covering `domain`, or null. At each level an exact label beats
  // "*", which beats the dot wildcard; a failure below falls back to the wildcards above.
  const NodeType* Search(std::string_view domain) const {
    if (!detail::ValidQuery(domain)) return nullptr;
    detail::QueryBuffer buf;
    const NodeType* n = Step(&root_, detail::Lower(domain, buf));
    return n && n->inited_ ? n : nullptr;
  }

  // Calls visitor(pattern, value) for every pattern until it returns false; a dot wildcard is
  // reported as "+.x". The order is unspecified.
  template <class F>
  requires std::predicate<F&, std::string_view, const T&>
  void Foreach(F&& visitor) const {
    std::vector<std::string_view> path;
    std::string text;
    Walk(root_, path, text, visitor);
  }

  // Turns maps of one child back into the single slot and shrinks the others; Search results
  // stay the same.
  void Optimize() { Compact(root_); }

  bool IsEmpty() const { return !root_.HasChildren(); }

  // The compact set of the stored patterns, or null when there is none.
  std::shared_ptr<const DomainSet> NewDomainSet() const requires std::same_as<T, std::monostate> {
    std::vector<std::string> patterns;
    Foreach([&](std::string_view p, const T&) {
      patterns.emplace_back(p);
      return true;
    });
    return DomainSet::FromPatterns(std::move(patterns));
  }

 private:
  void InsertLabels(const std::vector<std::string_view>& labels, T value) {
    NodeType* n = &root_;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) n = n->GetOrNewChild(*it);
    n->data_ = std::move(value);
    n->inited_ = true;
  }

  // `rest` holds the labels not yet matched; valid queries have no empty label, so an empty
  // rest means none are left.
  static const NodeType* Step(const NodeType* node, std::string_view rest) {
    if (rest.empty()) return node;
    std::size_t dot = rest.rfind('.');
    std::string_view label = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    std::string_view next =
        dot == std::string_view::npos ? std::string_view() : rest.substr(0, dot);
    if (const NodeType* c = node->Child(label)) {
      if (const NodeType* r = Step(c, next); r && r->inited_) return r;
    }
    if (const NodeType* c = node->Star()) {
      if (const NodeType* r = Step(c, next); r && r->inited_) return r;
    }
    return node->Dot();
  }

  template <class F>
  static bool Walk(const NodeType& n, std::vector<std::string_view>& path, std::string& text,
                   F& visitor) {
    if (n.inited_) {
      text.clear();
      for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (it != path.rbegin()) text += '.';
        text += *it;
      }
      if (!text.empty() && text[0] == '.') text.insert(0, "+");
      if (!visitor(std::string_view(text), n.data_)) return false;
    }
    auto visit = [&](std::string_view label, const NodeType& child) {
      path.push_back(label);
      bool more = Walk(child, path, text, visitor);
      path.pop_back();
      return more;
    };
    if (n.childMap_) {
      for (const auto& [label, child] : *n.childMap_)
        if (child && !visit(label, *child)) return false;
    } else if (n.childNode_) {
      return visit(n.childStr_, *n.childNode_);
    }
    return true;
  }

  static void Compact(NodeType& n) {
    if (n.childNode_) Compact(*n.childNode_);
    if (!n.childMap_) return;
    std::size_t live = 0;
    for (const auto& [label, child] : *n.childMap_) live += child != nullptr;
    if (live == 0) {
      n.childMap_.reset();
    } else if (live == 1) {
      for (auto& [label, child] : *n.childMap_) {
        if (!child) continue;
        n.childStr_ = label;
        n.childNode_ = std::move(child);
      }
      n.childMap_.reset();
      Compact(n);
    } else {
      auto sized = std::make_unique<typename NodeType::ChildMap>(live);
      for (auto& [label, child] : *n.childMap_)
        if (child) sized->emplace(label, std::move(child));
      n.childMap_ = std::move(sized);
      for (auto& [label, child] : *n.childMap_) Compact(*child);
    }
  }

  NodeType root_;
};

}  // namespace veyra::component::trie
