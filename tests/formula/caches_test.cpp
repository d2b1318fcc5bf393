// The caches of compiled formulas and of compiled REGEXMATCH patterns must
// answer exactly what parsing and compiling afresh would, across repeats,
// evictions, long texts and concurrent callers.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <thread>
#include <vector>

#include "formula/eval.h"
#include "formula/formula.h"
#include "formula/support/test_sheet.h"

namespace dbsheet::formula {
namespace {

using testing::show;
using testing::TestSheet;

// Gives 66 texts: 16 written out, mixing plain values, malformed formulas such as "=" and two very
// long ones, then 50 that differ only in a number.
std::vector<std::string> sampleFormulas() {
  std::vector<std::string> out = {
      "",
      "12",
      "=",
      " =1+2",
      "=1+2",
      "=A1*2",
      R"(=IF(qty1>100, "big", "small"))",
      R"(=IF((REGEXMATCH(note1, "e")), 1, 0))",
      R"(="a""b")",
      "=SUM(qty:qty)",
      "={1,2;3}",
      "=-3%",
      "=1E+3",
      "plain text",
      "=" + std::string(600, '1'),            // longer than what is kept
      "=\"" + std::string(2000, 'x') + "\"",  // longer still
  };
  for (int i = 0; i < 50; ++i) out.push_back("=total" + std::to_string(i) + "*2");
  return out;
}

TEST(CompileCache, SameTokensAsParsing) {
  for (int round = 0; round < 3; ++round) {
    for (const auto& f : sampleFormulas()) {
      auto shared = compileShared(f);
      // Malformed texts must give a non-null result too, since the next line dereferences it.
      ASSERT_NE(shared, nullptr);
      EXPECT_EQ(tokensOf(*shared), parseFormula(f)) << "formula: " << f;
    }
  }
}

TEST(CompileCache, ManyDistinctTextsThroughEviction) {
  // More distinct texts than the cache holds, then the first ones again.
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass compiles all 20000 texts; the second steps by 97 and asks again for 207 of
    // them, from total0 to total19982.
    for (int i = 0; i < 20000; i += (pass == 0 ? 1 : 97)) {
      std::string f = "=IF(total" + std::to_string(i) + ">100, \"big\", \"small\")";
      ASSERT_EQ(tokensOf(*compileShared(f)), parseFormula(f)) << "formula: " << f;
    }
  }
}

TEST(CompileCache, ConcurrentCallers) {
  const auto formulas = sampleFormulas();
  std::vector<std::thread> threads;
  // Each thread adds only to its own element, so the counts need no lock; they are read after
  // every thread has been joined.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // Two calls in three use a numbered name that wraps at 9000: in thread 0, i = 1 gives
        // =x7+1 and i = 1286 gives =x2+1.
        std::string f = i % 3 == 0 ? formulas[i % formulas.size()]
                                   : "=x" + std::to_string((i * 7 + t) % 9000) + "+1";
        if (tokensOf(*compileShared(f)) != parseFormula(f)) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// REGEXMATCH as a fresh RE2 would answer it.
std::string reference(const std::string& text, const std::string& pattern) {
  RE2::Options options;
  // Some patterns are broken on purpose, and RE2 would otherwise log each failed compile.
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) return "error: " + re.error();
  // The match is unanchored: "ship" is found in "shipped", while "p$" is not.
  return RE2::PartialMatch(text, re) ? "TRUE" : "FALSE";
}

// Writes a text as a formula literal by doubling its inner quotes, so a"b becomes "a""b".
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string viaFormula(const std::string& text, const std::string& pattern) {
  // A new sheet for every call means no state passes between calls through the sheet.
  TestSheet sheet;
  return show(evalTokens(
      sheet.data, parseFormula("=REGEXMATCH(" + quoted(text) + ", " + quoted(pattern) + ")")));
}

TEST(RegexCache, SameAnswersAsCompilingAfresh) {
  const std::vector<std::string> patterns = {
      "ship", "^s", "p$", "(", "[a-", "a{2,1}", "", "^$", "\\d+", "x*", std::string(1500, 'a')};
  const std::vector<std::string> texts = {
      "shipped", "", "pending", "aa", "a1", "(", std::string(1500, 'a')};
  for (int round = 0; round < 3; ++round) {
    for (const auto& p : patterns) {
      for (const auto& t : texts) {
        // For a pattern that does not compile, such as "[a-", both sides are error texts, so the
        // formula must report RE2's own message word for word.
        EXPECT_EQ(viaFormula(t, p), reference(t, p)) << "text " << t << ", pattern " << p;
      }
    }
  }
}

TEST(RegexCache, ManyPatternsAndConcurrentCallers) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) {
        // Every fifth pattern ends in an unclosed parenthesis, so threads mix failing and valid
        // compiles: in thread 0, i = 5 gives ^r65( and i = 1 gives ^r13$, which does not match r1.
        std::string pattern = "^r" + std::to_string((i * 13 + t) % 700) + (i % 5 ? "$" : "(");
        std::string text = "r" + std::to_string(i % 700);
        if (viaFormula(text, pattern) != reference(text, pattern)) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace dbsheet::formula
