// Replays the saved fuzz corpora (fuzz/corpus/<target>/) through the same
// entry functions the fuzz targets use, so every input that once found new
// behaviour keeps being checked by the ordinary (and sanitizer) builds. A
// fault aborts the process with the fuzz target's message; the file being
// replayed is printed first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#define DBSHEET_FUZZ_REPLAY
#include "../../fuzz/form_fuzz.cpp"
#include "../../fuzz/formula_eval_fuzz.cpp"
#include "../../fuzz/sql_builder_fuzz.cpp"
#undef DBSHEET_FUZZ_REPLAY
// The tokenizer target has no replay switch: its LLVMFuzzerTestOneInput is
// the only one in this program.
#include "../../fuzz/tokenizer_fuzz.cpp"

namespace {

namespace fs = std::filesystem;

int replay(const std::string& corpus, const std::function<int(const uint8_t*, size_t)>& entry) {
  const char* root = std::getenv("DBSHEET_ROOT");
  fs::path dir = fs::path(root ? root : ".") / "fuzz" / "corpus" / corpus;
  if (!fs::is_directory(dir)) return -1;
  int n = 0;
  for (auto& file : fs::directory_iterator(dir)) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replaying %s\n", file.path().c_str());
    entry(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++n;
  }
  std::printf("fuzz replay: %s, %d inputs\n", corpus.c_str(), n);
  return n;
}

TEST(FuzzReplay, SavedCorporaRunClean) {
  struct Case {
    const char* corpus;
    std::function<int(const uint8_t*, size_t)> entry;
  };
  for (auto& [corpus, entry] : std::vector<Case>{
           {"form", dbsheet_fuzz::formFields},
           {"formula_eval", dbsheet_fuzz::formulaEval},
           {"sql_builder", dbsheet_fuzz::sqlBuilder},
           {"formula", LLVMFuzzerTestOneInput},
       }) {
    EXPECT_GT(replay(corpus, entry), 0) << "no saved corpus for " << corpus;
  }
}

}  // namespace
