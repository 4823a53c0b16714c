// Every run of the CUDA runtime tests gets its own temporary directory and, in it, a fresh
// kernel cache (WELKOR_CACHE_DIR); the directory is removed when the run ends.
#include "support.hpp"

namespace welkor::cuda::test {
namespace {

class RunDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!in_child()) setenv("WELKOR_CACHE_DIR", (run_dir() / "cache").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    if (!in_child()) fs::remove_all(run_dir(), ec);
  }
};

::testing::Environment* const kRunDirectory = ::testing::AddGlobalTestEnvironment(new RunDirectory);

}  // namespace
}  // namespace welkor::cuda::test
