#pragma once
// Call counters and failure injection for error-path tests. WELKOR_EMU_FAIL holds entries
// "name:status[:after[:times]]" separated by commas: the call `name` (the driver function's
// name without version suffix, e.g. cuMemAlloc) returns `status` once `after` calls of it have
// succeeded, `times` times (every time when omitted or negative).
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace welkor::emu {

class CallTable {
 public:
  // Counts the call; returns the status to fail it with, or 0 to go on.
  int enter(const char* name) {
    std::lock_guard<std::mutex> g(mu_);
    Entry& e = entries_[name];
    const long long n = e.calls++;
    if (!e.status || n < e.after || (e.times >= 0 && n >= e.after + e.times)) return 0;
    return e.status;
  }

  unsigned long long count(const char* name) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(name);
    return it == entries_.end() ? 0 : (unsigned long long)it->second.calls;
  }

  // Zeroes the counters and re-reads the injection plan; false when it is malformed (no call
  // then fails).
  bool reset(const char* plan) {
    std::lock_guard<std::mutex> g(mu_);
    entries_.clear();
    std::istringstream in(plan ? plan : "");
    for (std::string item; std::getline(in, item, ',');) {
      if (item.empty()) continue;
      std::istringstream f(item);
      std::string name, status, after = "0", times = "-1";
      std::getline(f, name, ':');
      std::getline(f, status, ':');
      std::getline(f, after, ':');
      std::getline(f, times, ':');
      char* end1 = nullptr;
      char* end2 = nullptr;
      char* end3 = nullptr;
      Entry e;
      e.status = int(std::strtol(status.c_str(), &end1, 10));
      e.after = std::strtoll(after.c_str(), &end2, 10);
      e.times = std::strtoll(times.c_str(), &end3, 10);
      if (name.empty() || status.empty() || *end1 || *end2 || *end3 || e.after < 0) {
        entries_.clear();
        return false;
      }
      entries_[name] = e;
    }
    return true;
  }

 private:
  struct Entry {
    long long calls = 0;
    int status = 0;
    long long after = 0;
    long long times = -1;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace welkor::emu
