#pragma once
// Whether the fatal-error record in a log names a real place in the sources
// ("PANIC: file:line:column"): the file, relative to the top of the tree,
// exists, and that line of it calls log_panic.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace qarn::testing {

inline ::testing::AssertionResult names_a_log_panic_call(const std::string& log) {
  static const std::regex record("PANIC: ([^:\n]+):([0-9]+):([0-9]+)");
  std::smatch m;
  if (!std::regex_search(log, m, record)) return ::testing::AssertionFailure() << "no place in: " << log;
  const std::filesystem::path file = m[1].str();
  if (file.is_absolute()) return ::testing::AssertionFailure() << file << " is not relative to the tree";
  std::ifstream in(std::filesystem::path(QARN_SOURCE_DIR) / file);
  if (!in) return ::testing::AssertionFailure() << file << " is not in the tree";
  std::string line;
  for (int n = std::stoi(m[2].str()); n > 0 && std::getline(in, line); --n) {}
  const auto column = std::stoul(m[3].str());
  if (line.find("log_panic") == std::string::npos || column < 1 || column > line.size())
    return ::testing::AssertionFailure() << m[0].str() << " is not a call of log_panic: " << line;
  return ::testing::AssertionSuccess();
}

}  // namespace qarn::testing
