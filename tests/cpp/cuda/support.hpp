#pragma once
// Shared pieces of the CUDA runtime tests: a fresh cache directory per run, child processes
// (state that is probed once per process, or a process without NVRTC), failure injection into the
// device stand-in, and small kernels.
#include <cuda.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test/emu_session.hpp"

extern char** environ;

namespace welkor::cuda::test {

namespace fs = std::filesystem;

inline bool in_child() { return std::getenv("WELKOR_TEST_CHILD") != nullptr; }

// The run's own temporary directory (also WELKOR_CACHE_DIR's default value in the run); a child
// shares its parent's.
inline const fs::path& run_dir() {
  static const fs::path dir = [] {
    if (const char* d = std::getenv("WELKOR_TEST_RUN_DIR")) return fs::path(d);
    std::string tmpl = (fs::temp_directory_path() / "welkor_cuda_test.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    setenv("WELKOR_TEST_RUN_DIR", tmpl.c_str(), 1);
    return fs::path(tmpl);
  }();
  return dir;
}

// A fresh directory under the run directory.
inline fs::path fresh_dir(const std::string& tag) {
  static int n = 0;
  fs::path d = run_dir() / (tag + "_" + std::to_string(getpid()) + "_" + std::to_string(n++));
  fs::create_directories(d);
  return d;
}

struct ChildResult {
  int status = -1;
  std::string output;
  bool passed() const { return status == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos; }
};

// Runs the test InChild.<name> of this executable in a new process with `env` changes applied
// (a null value unsets). With `only_libs` set, the loader searches that directory alone: no
// cache, no run path, so NVRTC is found only if the directory holds it.
inline ChildResult run_child(const std::string& name,
                             const std::vector<std::pair<std::string, const char*>>& env = {},
                             const std::string& only_libs = "") {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  auto set = [&vars](const std::string& key, const char* value) {
    for (auto it = vars.begin(); it != vars.end();)
      it = it->compare(0, key.size() + 1, key + "=") == 0 ? vars.erase(it) : it + 1;
    if (value) vars.push_back(key + "=" + value);
  };
  set("WELKOR_TEST_CHILD", "1");
  set("WELKOR_TEST_RUN_DIR", run_dir().c_str());
  for (const auto& [k, v] : env) set(k, v);
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args;
  if (!only_libs.empty()) args = {"/lib64/ld-linux-x86-64.so.2", "--inhibit-cache", "--library-path", only_libs};
  args.push_back(exe);
  args.push_back("--gtest_filter=InChild." + name);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  ChildResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (err == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.output.append(buf, size_t(n));
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  close(fds[0]);
  return r;
}

#define EXPECT_CHILD_PASSES(...)                             \
  do {                                                       \
    const auto child_result = run_child(__VA_ARGS__);        \
    EXPECT_TRUE(child_result.passed()) << child_result.output; \
  } while (0)

// A test body that runs only in a child started by run_child.
#define CHILD_TEST(name)                                                 \
  void child_body_##name();                                              \
  TEST(InChild, name) {                                                  \
    if (!::welkor::cuda::test::in_child()) GTEST_SKIP() << "child only"; \
    child_body_##name();                                                 \
  }                                                                      \
  void child_body_##name()

// A directory whose only libraries are the stand-in driver (and NVRTC's builtins): a process searching it alone has no
// NVRTC until the test adds one.
inline fs::path driver_only_libs() {
  fs::path d = fresh_dir("libs");
  fs::create_symlink(fs::path(WELKOR_TEST_EMU_LIB_DIR) / "libcuda.so.1", d / "libcuda.so.1");
  // The real NVRTC behind the stand-in's shim loads its builtins library by name.
  for (const auto& e : fs::directory_iterator(WELKOR_TEST_REAL_NVRTC_DIR))
    if (e.path().filename().string().rfind("libnvrtc-builtins.so", 0) == 0)
      fs::create_symlink(e.path(), d / e.path().filename());
  return d;
}

// Replaces the stand-in's failure plan (null: none) and initialises it again; counters restart.
inline void inject(const char* plan) {
  if (plan) setenv("WELKOR_EMU_FAIL", plan, 1);
  else unsetenv("WELKOR_EMU_FAIL");
  ASSERT_EQ(welkor_emu_reset(), 0);
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
}

inline unsigned long long calls(const char* name) { return welkor_emu_call_count(name); }

// One-kernel text: every thread of a one-dimensional grid of `gx` blocks stores `value` in its
// slot; blocks of row y write row y. The tag makes texts distinct for the caches.
inline std::string store_kernel(const std::string& name, int value, const std::string& tag = "") {
  return "// " + tag + "\nextern \"C\" __global__ void " + name +
         "(int* out) {\n"
         "  out[(blockIdx.y * gridDim.x + blockIdx.x) * blockDim.x + threadIdx.x] = " +
         std::to_string(value) + ";\n}\n";
}

// Device ints, freed at scope exit (in whatever context is current).
struct DeviceInts {
  CUdeviceptr p = 0;
  size_t n;
  explicit DeviceInts(size_t count) : n(count) {
    EXPECT_EQ(cuMemAlloc(&p, n * sizeof(int)), CUDA_SUCCESS);
    EXPECT_EQ(cuMemsetD32(p, 0, n), CUDA_SUCCESS);
  }
  ~DeviceInts() { cuMemFree(p); }
  std::vector<int> read() const {
    std::vector<int> h(n);
    EXPECT_EQ(cuMemcpyDtoH(h.data(), p, n * sizeof(int)), CUDA_SUCCESS);
    return h;
  }
};

// Catches the std::runtime_error (or other type E) that `f` throws and returns its message.
template <class E = std::runtime_error, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception";
  return "";
}

}  // namespace welkor::cuda::test
