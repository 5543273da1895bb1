#pragma once
// A unified diff of two texts, line by line, as diff -u prints it (three
// lines of context, "\ No newline at end of file" where a text ends without
// one). For the validator scripts of two packages, which are short: a pair
// whose lines, after the common start and end, would take more than
// kMaxDiffCells comparisons gets no diff.
#include <cstddef>
#include <string>

namespace qv::udpack {

constexpr size_t kMaxDiffCells = 16 * 1024 * 1024;

// Appends the hunks (no "---"/"+++" lines) to `out`. False, with nothing
// appended, when the texts are too long to compare.
bool UnifiedDiff(const std::string& a, const std::string& b, std::string& out);

}  // namespace qv::udpack
