/*
 * Turns expression trees over bytes into one deterministic automaton that runs several
 * alternatives at once. The builder functions return shared nodes that are read-only from then on.
 * BuildDfa lays the trees into one Nfa behind a common start node, groups the 256 byte values into
 * classes, and then numbers sets of nodes as states until no new set turns up.
 */
#include "pkg/regexext/dateparse/automaton.h"

#include <algorithm>
#include <map>
#include <utility>

namespace mv::dateparse::internal {

ReP Bytes(const ByteSet& set, uint8_t tag) {
  auto re = std::make_shared<Re>();
  re->kind = Re::Kind::kBytes;
  re->bytes = set;
  re->tag = tag;
  return re;
}

ReP Chars(std::string_view chars, uint8_t tag) {
  ByteSet set;
  // The cast matters where char is signed: a byte of 0x80 or above would otherwise become a huge
  // index and make set throw.
  for (char c : chars) set.set(static_cast<unsigned char>(c));
  return Bytes(set, tag);
}

ReP Range(char lo, char hi, uint8_t tag) {
  ByteSet set;
  // The counter is an int so that the loop ends when hi is 0xFF; an unsigned char would wrap to 0.
  // With lo above hi the set stays empty and the step matches nothing.
  for (int c = static_cast<unsigned char>(lo); c <= static_cast<unsigned char>(hi); ++c) set.set(c);
  return Bytes(set, tag);
}

ReP Str(std::string_view s) {
  std::vector<ReP> subs;
  // The view of the loop variable may be short-lived because Chars copies the byte into a set
  // before it returns.
  for (char c : s) subs.push_back(Chars(std::string_view(&c, 1)));
  return Seq(std::move(subs));
}

ReP Seq(std::vector<ReP> subs) {
  auto re = std::make_shared<Re>();
  re->kind = Re::Kind::kSeq;
  re->subs = std::move(subs);
  return re;
}

ReP Alt(std::vector<ReP> subs) {
  auto re = std::make_shared<Re>();
  re->kind = Re::Kind::kAlt;
  re->subs = std::move(subs);
  return re;
}

ReP Star(ReP sub) {
  auto re = std::make_shared<Re>();
  re->kind = Re::Kind::kStar;
  re->subs = {std::move(sub)};
  return re;
}

// Both uses share one subtree, which is fine because Nfa::Add makes fresh nodes on each visit.
ReP Plus(ReP sub) { return Seq({sub, Star(sub)}); }
ReP Opt(ReP sub) { return Alt({std::move(sub), Empty()}); }
// A sequence without parts adds no nodes, so it matches without consuming a byte.
ReP Empty() { return Seq({}); }

namespace {

struct Edge {
  ByteSet on;
  int to;
  uint8_t tag;
};

// Thompson construction: every node has byte edges and empty edges.
struct Nfa {
  std::vector<std::vector<Edge>> edges;
  std::vector<std::vector<int>> eps;
  std::vector<int> accept;  // rank or -1

  // Grows the three vectors together, so one index is valid in all of them. References into them
  // do not survive this call, which is why Add works with indices.
  int AddNode() {
    edges.emplace_back();
    eps.emplace_back();
    accept.push_back(-1);
    return static_cast<int>(accept.size()) - 1;
  }

  // Adds re starting at node `from`; returns the node where it ends.
  int Add(const Re& re, int from) {
    switch (re.kind) {
      case Re::Kind::kBytes: {
        int to = AddNode();
        edges[from].push_back({re.bytes, to, re.tag});
        return to;
      }
      case Re::Kind::kSeq: {
        int at = from;
        for (const ReP& sub : re.subs) at = Add(*sub, at);
        return at;
      }
      case Re::Kind::kAlt: {
        int end = AddNode();
        for (const ReP& sub : re.subs) {
          int begin = AddNode();
          eps[from].push_back(begin);
          eps[Add(*sub, begin)].push_back(end);
        }
        return end;
      }
      case Re::Kind::kStar: {
        // A loop node of its own keeps the loop from leaking into what precedes it.
        int loop = AddNode();
        eps[from].push_back(loop);
        // The way back to the loop node allows another pass; returning that same node allows zero
        // passes.
        eps[Add(*re.subs[0], loop)].push_back(loop);
        return loop;
      }
    }
    return from;
  }

  // Marks of the closure in progress: a node is in it when its mark equals `generation`, so the
  // marks need no clearing between closures.
  std::vector<uint32_t> mark;
  // Raised before each use, so marks freshly set to 0 never count as current.
  uint32_t generation = 0;
  std::vector<int> stack;

  void Close(std::vector<int>& set) {
    if (mark.size() != accept.size()) mark.assign(accept.size(), 0);
    ++generation;
    stack.assign(set.begin(), set.end());
    for (int n : set) mark[n] = generation;
    while (!stack.empty()) {
      int n = stack.back();
      stack.pop_back();
      for (int m : eps[n]) {
        if (mark[m] != generation) {
          mark[m] = generation;
          set.push_back(m);
          stack.push_back(m);
        }
      }
    }
    // Only nodes with byte edges or an accepting role matter for the state's identity.
    std::erase_if(set, [&](int n) { return edges[n].empty() && accept[n] < 0; });
    std::sort(set.begin(), set.end());
  }
};

}  // namespace

Dfa BuildDfa(const std::vector<ReP>& alternatives) {
  Nfa nfa;
  int start = nfa.AddNode();
  for (size_t i = 0; i < alternatives.size(); ++i) {
    int begin = nfa.AddNode();
    nfa.eps[start].push_back(begin);
    // Each alternative starts at a node of its own, so no two share an end node and a rank is
    // never overwritten.
    nfa.accept[nfa.Add(*alternatives[i], begin)] = static_cast<int>(i);
  }

  // Bytes that no edge tells apart share a class.
  Dfa dfa;
  {
    std::vector<ByteSet> sets;
    for (const auto& list : nfa.edges) {
      for (const Edge& e : list) sets.push_back(e.on);
    }
    // The key holds one bit per edge: whether that edge takes the byte. The map's size is read
    // before the insertion, so classes are numbered 0, 1, 2 and so on, at most 256 of them, and
    // the index fits a uint8_t.
    std::map<std::vector<bool>, int> signature_class;
    for (int b = 0; b < 256; ++b) {
      std::vector<bool> sig;
      sig.reserve(sets.size());
      for (const ByteSet& s : sets) sig.push_back(s.test(b));
      auto [it, inserted] =
          signature_class.emplace(std::move(sig), static_cast<int>(signature_class.size()));
      dfa.byte_class[b] = static_cast<uint8_t>(it->second);
    }
    dfa.num_classes = static_cast<int>(signature_class.size());
  }
  std::vector<int> class_byte(dfa.num_classes);
  // One byte can stand for its whole class, as every edge treats them alike. Counting down leaves
  // the lowest one.
  for (int b = 255; b >= 0; --b) class_byte[dfa.byte_class[b]] = b;

  std::map<std::vector<int>, uint32_t> state_of;
  std::vector<std::vector<int>> sets;
  // Returns the number of a node set, adding a state when the set is new. The set must be closed,
  // sorted and without duplicates, or equal states would get different numbers. Among several
  // accepting nodes the lowest rank wins: ranks 5 and 2 give 2.
  auto intern = [&](std::vector<int> set) -> uint32_t {
    auto [it, inserted] = state_of.emplace(set, static_cast<uint32_t>(sets.size()));
    if (inserted) {
      int16_t rank = -1;
      for (int n : set) {
        if (nfa.accept[n] >= 0 && (rank < 0 || nfa.accept[n] < rank)) {
          rank = static_cast<int16_t>(nfa.accept[n]);
        }
      }
      dfa.accept.push_back(rank);
      sets.push_back(std::move(set));
    }
    return it->second;
  };
  // Must come first, so that the empty set gets number 0.
  intern({});  // the dead state
  std::vector<int> first{start};
  nfa.Close(first);
  dfa.start = intern(std::move(first));

  // The list grows while it is walked, and the loop ends once every state has been expanded. Rows
  // are appended in state and class order, which gives the index state * num_classes + class.
  for (size_t s = 0; s < sets.size(); ++s) {
    for (int c = 0; c < dfa.num_classes; ++c) {
      int b = class_byte[c];
      std::vector<int> target;
      uint8_t tag = 0;
      for (int n : sets[s]) {
        for (const Edge& e : nfa.edges[n]) {
          if (e.on.test(b)) {
            target.push_back(e.to);
            // Tags of all edges that take the byte are merged, even from alternatives that fail
            // later: tags 1 and 2 give 3.
            tag |= e.tag;
          }
        }
      }
      nfa.Close(target);  // also drops duplicates: a marked node is not added twice
      // Duplicates present on entry survive Close, but its sorting puts them side by side for
      // unique to remove.
      target.erase(std::unique(target.begin(), target.end()), target.end());
      uint32_t t = target.empty() ? 0 : intern(std::move(target));
      dfa.next.push_back(t);
      dfa.tags.push_back(t == 0 ? 0 : tag);
    }
  }
  return dfa;
}

}  // namespace mv::dateparse::internal
