// What the tests of both forms of qelhost-install read their results with.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace installtest {

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline Json::Value parseJson(const std::string& text) {
  Json::Value v;
  std::istringstream in(text);
  std::string errs;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errs)) << errs << "\n" << text;
  return v;
}

// Every path below root, folders with a trailing slash.
inline std::set<std::string> treeOf(const std::filesystem::path& root) {
  std::set<std::string> tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    tree.insert(std::filesystem::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  return tree;
}

// A run of the command: exit status, standard output, standard error.
struct Result {
  int code;
  std::string out, err;
};

// A refused command line: exit status 2, the reason and the pointer to --help
// on standard error, nothing on standard output.
inline void expectUsageError(const Result& r, const std::string& message) {
  EXPECT_EQ(2, r.code);
  EXPECT_NE(std::string::npos, r.err.find(message)) << r.err;
  EXPECT_EQ(0u, r.err.rfind("qelhost-install: ", 0)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Try 'qelhost-install --help'.")) << r.err;
  EXPECT_EQ("", r.out);
}

}  // namespace installtest
