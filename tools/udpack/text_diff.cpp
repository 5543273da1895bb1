#include "tools/udpack/text_diff.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qv::udpack {

namespace {

// The lines of `text`, each with its line feed; the last may lack one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t eol = text.find('\n', at);
    const size_t end = eol == std::string::npos ? text.size() : eol + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

struct Edit {
  char kind;  // ' ', '-', '+'
  size_t a;   // line index in a (for ' ' and '-')
  size_t b;   // line index in b (for ' ' and '+')
};

void AppendLine(std::string& out, char kind, const std::string& line) {
  out += kind;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

// "@@ -START,COUNT +START,COUNT @@" as diff -u writes it: a range of one
// line has no count, an empty one starts at the line before it.
std::string Range(size_t first, size_t count) {
  const size_t start = count == 0 ? first : first + 1;
  return count == 1 ? std::to_string(start) : std::to_string(start) + "," + std::to_string(count);
}

}  // namespace

bool UnifiedDiff(const std::string& a, const std::string& b, std::string& out) {
  const std::vector<std::string> la = Lines(a), lb = Lines(b);
  size_t prefix = 0;
  while (prefix < la.size() && prefix < lb.size() && la[prefix] == lb[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < la.size() - prefix && suffix < lb.size() - prefix &&
         la[la.size() - 1 - suffix] == lb[lb.size() - 1 - suffix]) {
    ++suffix;
  }
  const size_t n = la.size() - prefix - suffix, m = lb.size() - prefix - suffix;
  if ((n + 1) * (m + 1) > kMaxDiffCells) return false;

  // Longest common subsequence of the middle parts, from the end.
  std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&lcs, m](size_t i, size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      at(i, j) = la[prefix + i] == lb[prefix + j] ? at(i + 1, j + 1) + 1
                                                  : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<Edit> edits;
  for (size_t i = 0; i < prefix; ++i) edits.push_back({' ', i, i});
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && la[prefix + i] == lb[prefix + j]) {
      edits.push_back({' ', prefix + i++, prefix + j++});
    } else if (j < m && (i == n || at(i, j + 1) >= at(i + 1, j))) {
      edits.push_back({'+', prefix + i, prefix + j++});
    } else {
      edits.push_back({'-', prefix + i++, prefix + j});
    }
  }
  for (size_t k = 0; k < suffix; ++k) {
    edits.push_back({' ', la.size() - suffix + k, lb.size() - suffix + k});
  }
  // Removals before additions within a change, as diff prints them.
  for (size_t k = 0; k < edits.size();) {
    size_t end = k;
    while (end < edits.size() && edits[end].kind != ' ') ++end;
    if (end > k) {
      // The first edit of a change knows where it starts in both texts.
      const size_t startA = edits[k].a, startB = edits[k].b;
      std::stable_partition(edits.begin() + static_cast<long>(k),
                            edits.begin() + static_cast<long>(end),
                            [](const Edit& e) { return e.kind == '-'; });
      size_t removed = 0;
      for (size_t e = k; e < end; ++e) {
        if (edits[e].kind == '-') {
          edits[e].b = startB;
          ++removed;
        } else {
          edits[e].a = startA + removed;
        }
      }
    }
    k = end == k ? k + 1 : end;
  }

  constexpr size_t kContext = 3;
  for (size_t k = 0; k < edits.size();) {
    if (edits[k].kind == ' ') {
      ++k;
      continue;
    }
    // A hunk: context before, changes joined while their gap is at most
    // twice the context, context after.
    const size_t first = k >= kContext ? k - kContext : 0;
    size_t last = k;
    for (size_t scan = k; scan < edits.size(); ++scan) {
      if (edits[scan].kind != ' ') {
        last = scan;
      } else if (scan - last > 2 * kContext) {
        break;
      }
    }
    const size_t end = std::min(edits.size(), last + 1 + kContext);
    size_t countA = 0, countB = 0;
    for (size_t e = first; e < end; ++e) {
      countA += edits[e].kind != '+';
      countB += edits[e].kind != '-';
    }
    out += "@@ -" + Range(edits[first].a, countA) + " +" + Range(edits[first].b, countB) + " @@\n";
    for (size_t e = first; e < end; ++e) {
      AppendLine(out, edits[e].kind, edits[e].kind == '+' ? lb[edits[e].b] : la[edits[e].a]);
    }
    k = end;
  }
  return true;
}

}  // namespace qv::udpack
