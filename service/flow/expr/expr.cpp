/*
 * Turns a template text into a tree of expressions that can be called, with the syntax left to the
 * registered visitors. Parse runs four steps that depend on each other's order: scanStarts finds
 * the start markers, matchEnds gives each its end, buildTree has the visitors build the
 * expressions from the innermost out, and handleConsts fills the gaps between the outermost ones
 * with constants. All positions are byte offsets into the text, with ends exclusive. A failure in
 * any step throws, so no partial tree is returned.
 */
#include "service/flow/expr/expr.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <utility>

#include "service/errors/errors.h"
#include "service/fmtx/fmtx.h"

namespace service::flow::expr {

namespace {

// One shared empty list, since Children returns a reference and a constant has no list of its own.
const std::vector<ExprPtr> kNoChildren;

// The result of Parse: the literal parts and outermost expressions in order.
class ExecutableExpr final : public Expr {
 public:
  ExecutableExpr(std::string content, std::vector<ExprPtr> parts)
      : content_(std::move(content)), parts_(std::move(parts)) {}

  json::Value Call(const context::Context& ctx) const override {
    if (parts_.empty()) return "";
    // A lone part keeps its JSON type: a text that is just one expression yielding a number gives
    // that number, while any text around it makes the result a string.
    if (parts_.size() == 1) return parts_.front()->Call(ctx);
    std::vector<json::Value> values;
    values.reserve(parts_.size());
    for (const ExprPtr& part : parts_) values.push_back(part->Call(ctx));
    std::string out;
    for (const json::Value& v : values) out += fmtx::Sprint(v);
    return out;
  }
  const std::vector<ExprPtr>& Children() const override { return parts_; }
  const std::string& Content() const override { return content_; }
  std::int64_t End() const override { return static_cast<std::int64_t>(content_.size()); }
  std::int64_t Start() const override { return 0; }
  std::string Variable() const override { return {}; }

 private:
  std::string content_;
  std::vector<ExprPtr> parts_;
};

// An expression found while parsing; end is -1 while open.
struct Element {
  std::int64_t start;
  // The offset just after the start marker.
  std::int64_t next;
  std::int64_t end;
  const Visitor* visitor;
};

// What one kind reported at the last scan; valid for every later scan
// position up to its start (the first marker after p is the first after any
// later p that does not pass it).
struct Found {
  bool asked = false;
  StartMatch at;  // absolute positions when exist
};

// Collects the start markers from left to right, nested ones included, as the scan resumes right
// after each marker and not after the expression's end. Each kind's last answer is cached: it is
// asked again only when its match now lies behind p, and a kind that found nothing is not asked
// again.
std::vector<Element> scanStarts(std::string_view text, const std::vector<VisitorPtr>& visitors) {
  const auto size = static_cast<std::int64_t>(text.size());
  std::vector<Element> elements;
  std::vector<Found> found(visitors.size());
  std::int64_t p = 0;
  while (p <= size) {
    std::size_t best = visitors.size();
    for (std::size_t i = 0; i < visitors.size(); ++i) {
      Found& f = found[i];
      if (!f.asked || (f.at.exist && f.at.startIndex < p)) {
        StartMatch m = visitors[i]->FindStart(text.substr(static_cast<std::size_t>(p)));
        if (m.exist) {
          // A marker must have at least one byte. That makes p grow each round, so the loop ends.
          if (m.startIndex < 0 || m.nextIndex <= m.startIndex || m.nextIndex > size - p) {
            throw std::runtime_error(fmtx::Sprintf(
                "expression kind reported the start %d-%d outside the text of %d bytes", m.startIndex,
                m.nextIndex, size - p));
          }
          // FindStart counts from p: with p at 10, a reported 3-5 becomes 13-15.
          m.startIndex += p;
          m.nextIndex += p;
        }
        f = Found{true, m};
      }
      if (!f.at.exist) continue;
      if (best == visitors.size()) {
        best = i;
        continue;
      }
      const StartMatch& b = found[best].at;
      // The earliest start wins and, at the same start, the longer marker: 4-7 beats 4-6, so a
      // kind whose marker extends another's is preferred.
      if (f.at.startIndex < b.startIndex || (f.at.startIndex == b.startIndex && f.at.nextIndex > b.nextIndex)) {
        best = i;
      }
    }
    if (best == visitors.size()) break;
    // Two kinds that claim the same marker at the same place cannot be told apart.
    for (std::size_t i = 0; i < visitors.size(); ++i) {
      for (std::size_t j = i + 1; j < visitors.size() && found[i].at.exist; ++j) {
        const StartMatch& a = found[i].at;
        const StartMatch& b = found[j].at;
        if (b.exist && a.startIndex == b.startIndex && a.nextIndex == b.nextIndex) {
          throw std::runtime_error(
              fmtx::Sprintf("conflict: more than one expr have same prefix at position %d '%s'", a.startIndex - p,
                            text.substr(static_cast<std::size_t>(a.startIndex),
                                        static_cast<std::size_t>(a.nextIndex - a.startIndex))));
        }
      }
    }
    const StartMatch win = found[best].at;
    elements.push_back(Element{win.startIndex, win.nextIndex, -1, visitors[best].get()});
    p = win.nextIndex;
  }
  return elements;
}

// Matches every element's end; nested elements close first, and an enclosing
// one seeks its end anew after the last of them.
void matchEnds(std::string_view text, std::vector<Element>& elements) {
  if (elements.empty()) return;
  const auto size = static_cast<std::int64_t>(text.size());
  const auto n = static_cast<std::int64_t>(elements.size());
  // The open list as links between element indexes (-1: none).
  std::vector<std::int64_t> prev(elements.size()), next(elements.size());
  for (std::int64_t i = 0; i < n; ++i) {
    prev[i] = i - 1;
    next[i] = i + 1 < n ? i + 1 : -1;
  }
  std::int64_t cur = 0;
  std::int64_t s = elements[0].next;
  for (;;) {
    Element& e = elements[static_cast<std::size_t>(cur)];
    const std::int64_t endIndex = e.visitor->FindEnd(text.substr(static_cast<std::size_t>(s)));
    if (endIndex < 0 || endIndex > size - s) {
      throw std::runtime_error(
          fmtx::Sprintf("expression kind reported the end %d outside the text of %d bytes", endIndex, size - s));
    }
    const std::int64_t tentative = s + endIndex;
    const std::int64_t after = next[cur];
    // The next open element starts inside the range just found, so this end may belong to it. The
    // current element stays open and is taken up again later.
    if (after >= 0 && elements[static_cast<std::size_t>(after)].start < tentative) {
      cur = after;
      s = elements[static_cast<std::size_t>(after)].start;
      continue;
    }
    if (tentative <= e.start) {
      throw std::runtime_error(fmtx::Sprintf("expression at position %d ends at %d, before its start", e.start, tentative));
    }
    e.end = tentative;
    const std::int64_t before = prev[cur];
    // Unlinks the closed element, so that the enclosing one is next compared with the element that
    // follows it.
    if (before >= 0) next[before] = after;
    if (after >= 0) prev[after] = before;
    // An element still open before this one encloses it, because the walk moves past an open
    // element only to something nested in it. Searching on from e.end keeps the inner end marker
    // from being used twice.
    if (before >= 0) {
      cur = before;
      s = e.end;
    } else if (after >= 0) {
      cur = after;
      s = elements[static_cast<std::size_t>(after)].start;
    } else {
      return;
    }
  }
}

// Builds the expressions from the last to the first, each handed to the
// nearest element before it that encloses it; gives the outermost ones.
std::vector<ExprPtr> buildTree(std::string_view text, std::vector<Element>& elements) {
  std::stable_sort(elements.begin(), elements.end(),
                   [](const Element& a, const Element& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < elements.size(); ++i) {
    if (elements[i].start == elements[i - 1].start) {
      throw std::runtime_error(fmtx::Sprintf("find more than one expression at same position %d", elements[i].start));
    }
  }
  std::vector<Node> nodes(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Element& e = elements[i];
    nodes[i].start = e.start;
    nodes[i].end = e.end;
    nodes[i].content = std::string(text.substr(static_cast<std::size_t>(e.start), static_cast<std::size_t>(e.end - e.start)));
    nodes[i].originExpression = text;
  }
  std::deque<ExprPtr> outermost;
  for (std::size_t i = elements.size(); i-- > 0;) {
    ExprPtr built;
    try {
      built = elements[i].visitor->Visit(nodes[i]);
      // Thrown inside the try so that an empty result is reported with the expression's text like
      // any other failure.
      if (!built) throw std::runtime_error("the expression kind built nothing");
    } catch (const std::exception& e) {
      errors::Error cause = errors::CurrentError();
      throw errors::WrapError(fmtx::Sprintf("parse expr '%s' failed, %s", nodes[i].content, e.what()), cause);
    }
    bool enclosed = false;
    // Searching backwards meets the innermost enclosing element first, as it has the latest start.
    for (std::size_t j = i; j-- > 0;) {
      if (elements[j].start <= elements[i].start && elements[j].end >= elements[i].end) {
        nodes[j].children.push_back(std::move(built));
        enclosed = true;
        break;
      }
    }
    // Added at the front because the loop runs backwards; handleConsts needs the expressions in
    // text order.
    if (!enclosed) outermost.push_front(std::move(built));
  }
  return {outermost.begin(), outermost.end()};
}

// For a text of 12 bytes with one expression at 3-8 the parts are the constant 0-3, the expression
// and the constant 8-12. Adjacent expressions get no empty constant between them, and an empty
// text gives no parts. The positions come from the built expressions, so a visitor's Start and End
// must match its node.
std::vector<ExprPtr> handleConsts(std::string_view text, const std::vector<ExprPtr>& outermost) {
  std::vector<ExprPtr> parts;
  parts.reserve(2 * outermost.size() + 1);
  std::int64_t prevIndex = 0;
  for (const ExprPtr& e : outermost) {
    if (e->Start() > prevIndex) {
      parts.push_back(newConstExpr(
          std::string(text.substr(static_cast<std::size_t>(prevIndex), static_cast<std::size_t>(e->Start() - prevIndex))),
          prevIndex));
    }
    parts.push_back(e);
    prevIndex = e->End();
  }
  if (prevIndex != static_cast<std::int64_t>(text.size())) {
    parts.push_back(newConstExpr(std::string(text.substr(static_cast<std::size_t>(prevIndex))), prevIndex));
  }
  return parts;
}

// Created on first use, so a visitor can be registered during static initialisation whatever the
// order of the files. Nothing locks the list: registration must be over before other threads
// parse.
std::vector<VisitorPtr>& registry() {
  static std::vector<VisitorPtr> visitors = [] {
    std::vector<VisitorPtr> v;
    v.reserve(8);
    return v;
  }();
  return visitors;
}

}  // namespace

std::string Node::String() const {
  std::string out = fmtx::Sprintf("{start: %d, end: %d, content: %s, children: [", start, end, content);
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0) out += ", ";
    out += children[i]->Content();
  }
  return out + "]}";
}

json::Value ConstExpr::Call(const context::Context&) const { return content_; }

const std::vector<ExprPtr>& ConstExpr::Children() const { return kNoChildren; }

ExprPtr newConstExpr(std::string content, std::int64_t startIndex) {
  return std::make_shared<const ConstExpr>(std::move(content), startIndex);
}

void Register(VisitorPtr visitor) { registry().push_back(std::move(visitor)); }

const std::vector<VisitorPtr>& Visitors() { return registry(); }

ExprPtr Parse(std::string_view text) { return Parse(text, Visitors()); }

// The elements point to the visitors without owning them, so the visitors must stay alive and the
// list unchanged until this returns.
ExprPtr Parse(std::string_view text, const std::vector<VisitorPtr>& visitors) {
  std::vector<Element> elements = scanStarts(text, visitors);
  matchEnds(text, elements);
  std::vector<ExprPtr> outermost = buildTree(text, elements);
  return std::make_shared<const ExecutableExpr>(std::string(text), handleConsts(text, outermost));
}

}  // namespace service::flow::expr
