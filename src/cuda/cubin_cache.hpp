#pragma once
// The on-disk cubin cache shared by every process of the user. Whatever is found there is
// loaded and run as GPU code, and the default root lies in the system's temporary directory,
// where other users can create files: the root and its cubin directory are used only when they
// are real directories (not links) owned by the effective user and writable by no one else, and
// a file is read only when it is a regular file under the same rule. Files are published whole
// or not at all (private temporary file, checked writes, one rename).
//
// Layout: <root>/kernels/<16 hex digits of the text hash>_sm<major><minor>.cubin holding the raw
// cubin; root = WELKOR_CACHE_DIR when set (empty: the current directory), else
// <temporary directory>/welkor_cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace welkor::cuda {

inline std::filesystem::path cache_root() {
  if (const char* v = std::getenv("WELKOR_CACHE_DIR")) return v;
  return std::filesystem::temp_directory_path() / "welkor_cache";
}

inline std::string cubin_file_name(std::uint64_t key, int major, int minor) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016llx_sm%d%d.cubin", static_cast<unsigned long long>(key), major, minor);
  return buf;
}

namespace detail {

inline bool private_to_us(const struct stat& st) {
  return st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// Opens directory `name` relative to `at`, creating it with mode 0700 when missing; -1 unless it
// is a real directory private to us. The checks are made on the opened directory, so a link
// swapped in after them is never followed.
inline int open_private_dir(int at, const char* name) {
  mkdirat(at, name, 0700);
  const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !private_to_us(st)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace detail

// The cubin directory of the current root, opened for one request. An unusable one (unsafe or
// not creatable) misses on every read and stores nothing; kernels compile and run all the same.
class CubinDir {
 public:
  static CubinDir open() {
    std::filesystem::path root = cache_root();
    std::string r = root.empty() ? std::string(".") : root.string();
    while (r.size() > 1 && r.back() == '/') r.pop_back();  // a trailing slash would follow a link
    // Missing parents are created private too.
    for (std::size_t i = r.find('/', 1); i != std::string::npos; i = r.find('/', i + 1))
      mkdir(r.substr(0, i).c_str(), 0700);
    CubinDir d;
    const int root_fd = detail::open_private_dir(AT_FDCWD, r.c_str());
    if (root_fd < 0) return d;
    d.fd_ = detail::open_private_dir(root_fd, "kernels");
    close(root_fd);
    return d;
  }

  CubinDir(CubinDir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  CubinDir& operator=(CubinDir&&) = delete;
  ~CubinDir() {
    if (fd_ >= 0) close(fd_);
  }

  bool usable() const { return fd_ >= 0; }

  // The whole file `name`, or nothing when it is missing, unreadable, not a regular file (a
  // link, a pipe, ...), not ours or writable by others.
  std::vector<char> read(const std::string& name) const {
    std::vector<char> bytes;
    if (fd_ < 0) return bytes;
    const int fd = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && detail::private_to_us(st)) {
      bytes.resize(std::size_t(st.st_size));
      std::size_t got = 0;
      for (;;) {
        if (got == bytes.size()) bytes.resize(got + 4096);  // the file may have grown
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) got = 0;
        if (n <= 0) break;
        got += std::size_t(n);
      }
      bytes.resize(got);
    }
    close(fd);
    return bytes;
  }

  // Publishes `n` bytes as `name`, replacing what was there: written to a new private temporary
  // file beside it and renamed only when every write and the close succeeded; on any failure the
  // temporary file is removed and false returned.
  bool write(const std::string& name, const void* data, std::size_t n) const {
    if (fd_ < 0) return false;
    static std::atomic<int> ctr{0};
    const std::string tmp = name + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(ctr.fetch_add(1));
    const int fd = openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    bool ok = true;
    for (std::size_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(fd, p + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += std::size_t(w);
    }
    ok = (close(fd) == 0) && ok;
    ok = ok && renameat(fd_, tmp.c_str(), fd_, name.c_str()) == 0;
    if (!ok) unlinkat(fd_, tmp.c_str(), 0);
    return ok;
  }

 private:
  CubinDir() = default;
  int fd_ = -1;
};

// Full path of the cache file for a text hash and a compute capability; creates the cache
// directories (private) when missing.
inline std::string kernel_cache_path(std::uint64_t key, int major, int minor) {
  CubinDir::open();
  return (cache_root() / "kernels" / cubin_file_name(key, major, minor)).string();
}

}  // namespace welkor::cuda
