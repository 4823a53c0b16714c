#pragma once
// Builds kernel text into a shared object with the host compiler and loads it. The compiler is
// started with an argument vector (no shell); objects are cached by a hash of the text and the
// build settings in a private directory (or the test layer's cache directory when it is a
// directory of ours that nobody else can write).
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "welkor_emu/image.hpp"

extern char** environ;

namespace welkor::emu {

#ifndef WELKOR_EMU_INCLUDE_DIR
#error "WELKOR_EMU_INCLUDE_DIR must name the directory of the device-language header"
#endif
#ifndef WELKOR_EMU_CUDA_INCLUDE
#error "WELKOR_EMU_CUDA_INCLUDE must name the toolkit's include directory"
#endif

namespace host_build_detail {

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::vector<std::string> split_words(const char* s) {
  std::vector<std::string> out;
  std::istringstream in(s ? s : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A directory we may load code from: ours, a directory, and writable by nobody else.
inline bool private_dir(const std::string& dir) {
  struct stat st;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct CacheDir {
  std::string path;
  pid_t owner = 0;  // the process that created a private directory removes it at exit
};

inline CacheDir& cache_dir() {
  static CacheDir dir = [] {
    CacheDir d;
    if (const char* env = std::getenv("WELKOR_EMU_CACHE_DIR"); env && *env) {
      mkdir(env, 0700);
      if (private_dir(env)) {
        d.path = env;
        return d;
      }
      std::fprintf(stderr, "welkor-emu: ignoring WELKOR_EMU_CACHE_DIR=%s (not a private directory of this user)\n", env);
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "welkor-emu-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return d;
    d.path = tmpl;
    d.owner = getpid();
    std::atexit([] {
      CacheDir& c = cache_dir();
      std::error_code ec;
      if (c.owner == getpid()) std::filesystem::remove_all(c.path, ec);
    });
    return d;
  }();
  return dir;
}

}  // namespace host_build_detail

class HostBuilder {
 public:
  HostBuilder() {
    using namespace host_build_detail;
    const char* cxx = std::getenv("WELKOR_EMU_CXX");
    compiler_ = cxx && *cxx ? cxx : "g++";
    std::vector<std::string> opt = split_words(std::getenv("WELKOR_EMU_CXXFLAGS"));
    if (opt.empty()) opt = {"-O2"};
    flags_ = {"-std=c++17", "-fPIC", "-shared", "-fno-strict-aliasing", "-w",
              "-I" WELKOR_EMU_INCLUDE_DIR, "-I" WELKOR_EMU_CUDA_INCLUDE, "-include", "welkor_emu/device.hpp"};
    flags_.insert(flags_.end(), opt.begin(), opt.end());
    // Objects built against an older device header must not be reused.
    stamp_ = compiler_;
    for (const std::string& f : flags_) stamp_ += "\x01" + f;
    for (const char* h : {"device.hpp", "abi.hpp"})
      stamp_ += read_file(std::string(WELKOR_EMU_INCLUDE_DIR) + "/welkor_emu/" + h);
  }

  // Returns a dlopen handle of the built text, or null with the reason in `err`; `built` tells
  // whether the compiler ran (a cache miss).
  void* load(const std::string& host_text, bool& built, std::string& err) {
    using namespace host_build_detail;
    std::lock_guard<std::mutex> g(mu_);
    const std::string& dir = cache_dir().path;
    if (dir.empty()) {
      err = "no private directory for kernel objects";
      return nullptr;
    }
    const std::uint64_t h = fnv1a64(host_text.data(), host_text.size(), fnv1a64(stamp_.data(), stamp_.size()));
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    const std::string obj = dir + "/" + hex + ".so";
    built = access(obj.c_str(), R_OK) != 0;
    if (built) {
      if (!build(dir, hex, host_text, obj, err)) return nullptr;
    }
    void* handle = dlopen(obj.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) err = std::string("dlopen: ") + dlerror();
    return handle;
  }

 private:
  bool build(const std::string& dir, const std::string& hex, const std::string& text, const std::string& obj,
             std::string& err) {
    const std::string tag = dir + "/" + hex + "." + std::to_string(getpid()) + "." + std::to_string(counter_++);
    const std::string src = tag + ".cpp", out = tag + ".so", log = tag + ".log";
    {
      std::ofstream f(src, std::ios::binary);
      f << text;
      if (!f) {
        err = "cannot write " + src;
        return false;
      }
    }
    std::vector<std::string> words{compiler_};
    words.insert(words.end(), flags_.begin(), flags_.end());
    words.insert(words.end(), {"-o", out, src});
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    int rc = posix_spawnp(&pid, compiler_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc == 0)
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    const bool ok = rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ok) std::rename(out.c_str(), obj.c_str());
    else err = "host compiler " + compiler_ + (rc ? " could not be started" : " failed:\n" + host_build_detail::read_file(log));
    std::remove(src.c_str());
    std::remove(log.c_str());
    std::remove(out.c_str());
    return ok;
  }

  std::mutex mu_;
  std::string compiler_;
  std::vector<std::string> flags_;
  std::string stamp_;
  std::atomic<unsigned> counter_{0};
};

}  // namespace welkor::emu
