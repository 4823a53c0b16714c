// Compilation, the on-disk cubin cache and its safety rules, and the compiled-kernel cache,
// against the device stand-in and the real NVRTC behind its shim.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <cstring>
#include <thread>

#include "cuda/compile.hpp"
#include "support.hpp"
#include "welkor_emu/image.hpp"

namespace welkor::cuda::test {
namespace {

// Both numbers feed the expected file names (suffix _sm86) and the architecture of planted images,
// 8 * 10 + 6 = 86. If they stop matching the device in use, the tests look at files that
// compile_source never reads or writes.
constexpr int kMajor = 8, kMinor = 6;  // the stand-in's default device

// Rebuilds the path that compile_source uses for this text and kernel name. The name is hashed
// along with the text, so two kernels in one source get two files. WELKOR_CACHE_DIR is consulted
// at the time of the call, so a test that moves the cache must set the variable first.
std::string cache_file(const std::string& text, const std::string& name) {
  return kernel_cache_path(fnv1a(text + "\n" + name), kMajor, kMinor);
}

// Runs a store kernel (one block of 32 threads) and returns what its first thread stored.
int run_store(CUfunction fn) {
  DeviceInts out(32);
  // The driver wants the address of each argument's value, hence the address of the device pointer
  // and not the pointer itself.
  void* args[] = {&out.p};
  launch(fn, 1, 1, 32, 0, args, "store", nullptr);
  return out.read()[0];
}

// Compiles `text`, runs it and returns its stored value.
int compile_and_run(const std::string& text, const std::string& name, int dev_id = 0) {
  // The context has to be current on this thread before compile_source loads a module into it and
  // run_store launches from it.
  const int dev = ensure_context(dev_id);
  return run_store(compile_source(dev, text, name));
}

std::string slurp(const std::string& path) {
  // A file that cannot be opened yields an empty string, which is_module_image then rejects.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void put(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
  // the file closed before its mode changes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  // An explicit chmod is needed because the umask filters the mode of a new file: under umask 022,
  // the group write bit of 0620 would be lost and that case would test nothing.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A module image that the stand-in loads and runs: a planted cubin storing `value`.
std::string planted(const std::string& name, int value) {
  // Tests plant the value 7 under a name whose source stores 42, so the number read back tells
  // whether the planted module or a fresh compile ran.
  return welkor::emu::make_image(store_kernel(name, value, "planted"), kMajor * 10 + kMinor);
}

// Compares the first 8 bytes as raw bytes, with an explicit length so that a zero byte would not
// end the comparison early. A file holding only those 8 bytes does not count as an image.
bool is_module_image(const std::string& bytes) {
  return bytes.size() > 8 && bytes.compare(0, 8, std::string(welkor::emu::kImageMagic, 8)) == 0;
}

// Uses lstat so that a symbolic link is described itself and not its target; with stat, a link
// left in place would pass for a regular file. The result starts zeroed, so after a failed call
// the callers' checks see zeros and not stray memory.
struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Giving a file to another user needs root, so cases that depend on chown are skipped for ordinary
// users.
bool is_root() { return geteuid() == 0; }
constexpr uid_t kOtherUser = 65534;

// Clears injected driver failures before ensure_context, which itself makes driver calls. The
// in-memory caches live as long as the process and are shared by all these tests, so a test that
// needs a real compile or disk lookup must use source text of its own, usually through the tag
// given to store_kernel.
class Compile : public ::testing::Test {
 protected:
  void SetUp() override {
    inject(nullptr);
    dev_ = ensure_context(0);
  }
  int dev_ = 0;
};

TEST_F(Compile, CubinLandsUnderTheCacheRootAndIsReusedInMemory) {
  const std::string text = store_kernel("k_disk", 42, "disk");
  EXPECT_EQ(compile_and_run(text, "k_disk"), 42);
  const std::string path = cache_file(text, "k_disk");
  // The variable must be set by whoever starts the tests: building a path from a null pointer is
  // undefined.
  const fs::path root = std::getenv("WELKOR_CACHE_DIR");
  EXPECT_EQ(fs::path(path).parent_path(), root / "kernels");
  const std::string file = fs::path(path).filename().string();  // 16 hex digits, then _sm86.cubin
  EXPECT_EQ(file.size(), 16 + std::strlen("_sm86.cubin"));
  // The first character outside the lowercase hex digits must be the underscore at index 16, which
  // proves that the 16 before it are all hash digits.
  EXPECT_EQ(file.find_first_not_of("0123456789abcdef"), 16u) << file;
  EXPECT_EQ(file.substr(16), "_sm86.cubin");
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
  // special bit fails the comparison too.
  EXPECT_EQ(lstat_of(path).st_mode & 07777, 0600u);
  EXPECT_EQ(lstat_of(root.string()).st_mode & 07777, 0700u);
  EXPECT_EQ(lstat_of((root / "kernels").string()).st_mode & 07777, 0700u);
  EXPECT_TRUE(is_module_image(slurp(path)));
  for (const auto& e : fs::directory_iterator(root / "kernels"))  // no temporary file is left
    EXPECT_EQ(e.path().extension(), ".cubin") << e.path();

  // A second request is a memory hit; the same text on a second device of the same capability
  // loads its own module from the same file, which is not written again.
  const auto loads = calls("cuModuleLoadData");
  EXPECT_EQ(compile_source(dev_, text, "k_disk"), compile_source(dev_, text, "k_disk"));
  EXPECT_EQ(calls("cuModuleLoadData"), loads);
  // Replacing the file by a rename would give the path a new inode, so an unchanged number shows
  // that the second device only read it.
  const ino_t inode = lstat_of(path).st_ino;
  // Modules load into the current context, so device 1 is made current first. The later lookup for
  // dev_ is a memory hit and loads nothing, whichever argument is evaluated first.
  const int dev1 = ensure_context(1);
  EXPECT_NE(compile_source(dev1, text, "k_disk"), compile_source(dev_, text, "k_disk"));
  EXPECT_EQ(calls("cuModuleLoadData"), loads + 1);
  EXPECT_EQ(lstat_of(path).st_ino, inode);
}

CHILD_TEST(DiskHitWithoutNvrtc) {
  // Name, value and tag must equal those of the parent test: the file is found by the hash of the
  // text, and there is no NVRTC here to compile a different one.
  EXPECT_EQ(compile_and_run(store_kernel("k_disk", 42, "disk"), "k_disk"), 42);
  EXPECT_FALSE(nvrtc_dl::available());
  EXPECT_EQ(calls("cuModuleLoadData"), 1u);
}

TEST_F(Compile, SecondProcessLoadsFromDiskWithoutNvrtc) {
  const std::string text = store_kernel("k_disk", 42, "disk");
  compile_source(dev_, text, "k_disk");
  // Stops here if the parent left no file, since the child would then fail for want of a compiler
  // and hide the real cause.
  ASSERT_TRUE(fs::exists(cache_file(text, "k_disk")));
  EXPECT_CHILD_PASSES("DiskHitWithoutNvrtc", {}, driver_only_libs().string());
}

TEST_F(Compile, EachKernelNameHasItsOwnFile) {
  // Both kernels sit in one text, so the name is all that tells the two cache keys apart.
  const std::string text = store_kernel("k_one", 1, "names") + store_kernel("k_two", 2);
  EXPECT_EQ(compile_and_run(text, "k_one"), 1);
  EXPECT_EQ(compile_and_run(text, "k_two"), 2);
  EXPECT_NE(cache_file(text, "k_one"), cache_file(text, "k_two"));
  EXPECT_TRUE(fs::exists(cache_file(text, "k_one")));
  EXPECT_TRUE(fs::exists(cache_file(text, "k_two")));
}

// Entries that must not be run are misses, and are replaced by a private regular file holding
// the fresh cubin; a link is replaced, never written through.
TEST_F(Compile, UnusableEntriesAreMissesAndReplacedSafely) {
  // The link's target lies outside the cache directory, so the test can check afterwards that
  // replacing the link did not change the file behind it.
  const fs::path outside = fresh_dir("outside") / "target";
  struct Case {
    const char* tag;
    std::function<void(const std::string& path)> make;
    bool needs_root;
  };
  const Case cases[] = {
      {"empty", [](const std::string& p) { put(p, ""); }, false},
      {"corrupt", [](const std::string& p) { put(p, "garbage, not a module"); }, false},
      {"other kernel", [](const std::string& p) { put(p, planted("k_other", 7)); }, false},
      {"group writable", [](const std::string& p) { put(p, planted("k_entry", 7), 0620); }, false},
      {"others writable", [](const std::string& p) { put(p, planted("k_entry", 7), 0602); }, false},
      {"foreign owner",
       [](const std::string& p) {
         // Content and mode are those of an acceptable entry, which leaves the owner as the sole
         // reason to refuse it.
         put(p, planted("k_entry", 7));
         ASSERT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       true},
      {"symlink",
       [&](const std::string& p) {
         // The target would be acceptable as an entry in its own right, so the case fails if the
         // link is followed when reading.
         put(outside.string(), planted("k_entry", 7));
         fs::create_symlink(outside, p);
       },
       false},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    if (c.needs_root && !is_root()) continue;
    // The tag changes the text and so the hash. Without it, the second case would be answered from
    // memory and its planted entry never looked at.
    const std::string text = store_kernel("k_entry", 42, c.tag);
    const std::string path = cache_file(text, "k_entry");
    c.make(path);
    // A result of 7 would mean that the planted module ran. The "other kernel" image loads but has
    // no k_entry, so a successful load alone must not count as a hit. The fifo has no writer, so a
    // plain blocking open of it would hang the test here.
    EXPECT_EQ(compile_and_run(text, "k_entry"), 42);
    const struct stat st = lstat_of(path);
    // POSIX rename refuses to put a regular file over a directory. The kernel must still run from
    // the fresh compile even though its cubin cannot be stored.
    if (std::string(c.tag) == "directory") {  // cannot be replaced by a rename: left as it is
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      continue;
    }
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_TRUE(is_module_image(slurp(path)));
  }
  EXPECT_EQ(slurp(outside.string()), planted("k_entry", 7));  // the link's target is untouched
  for (const auto& e : fs::directory_iterator(fs::path(std::getenv("WELKOR_CACHE_DIR")) / "kernels"))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();  // temporaries removed
}

// A cache directory that someone else could have written is not used at all: nothing planted
// there runs and nothing is stored there; kernels compile and run all the same.
TEST_F(Compile, UnsafeCacheDirectoriesAreNotUsed) {
  struct Case {
    const char* tag;
    std::function<void(const fs::path& root)> make;  // root/kernels holds a planted entry
    bool needs_root;
  };
  const Case cases[] = {
      {"root owned by another user", [](const fs::path& r) { ASSERT_EQ(chown(r.c_str(), kOtherUser, kOtherUser), 0); }, true},
      {"root group writable", [](const fs::path& r) { ASSERT_EQ(chmod(r.c_str(), 0770), 0); }, false},
      {"root others writable", [](const fs::path& r) { ASSERT_EQ(chmod(r.c_str(), 01777), 0); }, false},
      {"kernels owned by another user",
       [](const fs::path& r) { ASSERT_EQ(chown((r / "kernels").c_str(), kOtherUser, kOtherUser), 0); }, true},
      {"kernels others writable", [](const fs::path& r) { ASSERT_EQ(chmod((r / "kernels").c_str(), 0707), 0); }, false},
      {"kernels is a link",
       [](const fs::path& r) {
         // The link's target is relative and resolves from the directory holding the link, so it
         // reaches real_kernels beside it.
         fs::rename(r / "kernels", r / "real_kernels");
         fs::create_directory_symlink("real_kernels", r / "kernels");
       },
       false},
      {"root is a link",
       [](const fs::path& r) {
         fs::rename(r, r.string() + "_real");
         fs::create_directory_symlink(r.string() + "_real", r);
       },
       false},
  };
  const char* saved = std::getenv("WELKOR_CACHE_DIR");
  // Copied into a string because the pointer from getenv may not survive the setenv calls in the
  // loop.
  const std::string saved_root = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    if (c.needs_root && !is_root()) continue;
    const fs::path root = fresh_dir("unsafe");
    // Both directories start with mode 0700 whatever the umask, so the single change applied by
    // make is what disqualifies the cache.
    ASSERT_EQ(chmod(root.c_str(), 0700), 0);
    fs::create_directory(root / "kernels");
    ASSERT_EQ(chmod((root / "kernels").c_str(), 0700), 0);
    setenv("WELKOR_CACHE_DIR", root.c_str(), 1);
    const std::string text = store_kernel("k_dir", 42, c.tag);
    // Taken while the directories are still acceptable. The same path reaches the entry after make
    // has run, also in the link cases, because the links lead to the renamed directories.
    const std::string path = cache_file(text, "k_dir");
    put(path, planted("k_dir", 7));
    // Runs after the entry is in place. In the 01777 case the sticky bit does not excuse write
    // access for others.
    c.make(root);
    EXPECT_EQ(compile_and_run(text, "k_dir"), 42);
    // Identical bytes show that the fresh cubin was not stored; a store would have left the image
    // for 42 here.
    EXPECT_EQ(slurp(path), planted("k_dir", 7));  // not replaced either
  }
  setenv("WELKOR_CACHE_DIR", saved_root.c_str(), 1);
}

TEST_F(Compile, CacheRootLocations) {
  const char* saved = std::getenv("WELKOR_CACHE_DIR");
  const std::string saved_root = saved ? saved : "";
  // Missing directories are created private, parents included.
  const fs::path nested = fresh_dir("nested") / "a" / "b";
  setenv("WELKOR_CACHE_DIR", nested.c_str(), 1);
  const std::string text = store_kernel("k_loc", 42, "nested");
  EXPECT_EQ(compile_and_run(text, "k_loc"), 42);
  // Only the file name is taken from cache_file; the directory is spelled out so that the location
  // itself is checked.
  EXPECT_TRUE(fs::exists(nested / "kernels" / fs::path(cache_file(text, "k_loc")).filename()));
  for (const fs::path& d : {nested.parent_path(), nested, nested / "kernels"})
    EXPECT_EQ(lstat_of(d.string()).st_mode & 07777, 0700u) << d;

  // An empty value is the current directory.
  const fs::path cwd = fs::current_path();
  const fs::path here = fresh_dir("cwd");
  ASSERT_EQ(chmod(here.c_str(), 0700), 0);
  fs::current_path(here);
  setenv("WELKOR_CACHE_DIR", "", 1);
  // A new tag forces a compile; the text used above would come from memory and write no file under
  // the new root.
  const std::string text2 = store_kernel("k_loc", 42, "cwd");
  EXPECT_EQ(compile_and_run(text2, "k_loc"), 42);
  // Restored before the checks so that a failure in them cannot leave later tests in another
  // directory.
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(here / "kernels" / fs::path(cache_file(text2, "k_loc")).filename()));

  // Unset: <temporary directory>/welkor_cache.
  unsetenv("WELKOR_CACHE_DIR");
  const fs::path tmp = fresh_dir("tmpdir");
  setenv("TMPDIR", tmp.c_str(), 1);
  // The leading zero of the hash must survive: it is padded to 16 digits, not printed as a bare
  // number.
  EXPECT_EQ(kernel_cache_path(0x0123456789abcdefull, 8, 6),
            (tmp / "welkor_cache" / "kernels" / "0123456789abcdef_sm86.cubin").string());
  // Nothing was compiled for this root, so asking for the path is enough to create the private
  // directory.
  EXPECT_EQ(lstat_of((tmp / "welkor_cache").string()).st_mode & 07777, 0700u);
  unsetenv("TMPDIR");
  setenv("WELKOR_CACHE_DIR", saved_root.c_str(), 1);
}

TEST_F(Compile, CompileErrorsCarryTheLogAndAreNotCached) {
  const std::string text = "extern \"C\" __global__ void k_bad(int* out) { out[0] = undeclared_name; }\n";
  // The second attempt must reach the compiler again and give the same log, which shows that a
  // failure is not remembered in memory either.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string m = message_of([&] { compile_source(dev_, text, "k_bad"); });
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(m.rfind("welkor kernel compile failed:\n", 0), 0u) << m;
    EXPECT_NE(m.find("undeclared_name"), std::string::npos) << m;
    // NVRTC counts the terminating zero in its log size; it must be cut off before the log joins
    // the message.
    EXPECT_EQ(m.find('\0'), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(cache_file(text, "k_bad")));
}

// The fake NVRTC (version 12.4) in a process that has no other: option list, messages of failing
// calls, and a cubin the driver refuses, which must not be stored.
CHILD_TEST(FakeNvrtcPaths) {
  const int dev = ensure_context(0);
  const auto text = [](const char* tag) { return store_kernel("k_fake", 1, tag); };
  // This first compile also loads the library, so the two dlsym lookups below have to come after
  // it.
  std::string m = message_of([&] { compile_source(dev, text("load"), "k_fake"); });
  // Bound by the loader into the global scope by now.
  auto live = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "welkor_fake_nvrtc_live_programs"));
  auto options = reinterpret_cast<const char* (*)()>(dlsym(RTLD_DEFAULT, "welkor_fake_nvrtc_options"));
  EXPECT_EQ(m, "cuModuleLoadData failed for k_fake (19-byte cubin compiled for sm_86): device kernel image is invalid");
  // The file may be written only once the driver has accepted the cubin; otherwise a refused one
  // would be found again by later processes.
  EXPECT_FALSE(fs::exists(cache_file(text("load"), "k_fake")));
  ASSERT_TRUE(live && options);
  EXPECT_STREQ(options(), "--gpu-architecture=sm_86|--std=c++14|-I|");  // WELKOR_CUDA_INCLUDE is empty
  EXPECT_EQ(live(), 0);

  setenv("WELKOR_TEST_NVRTC_FAIL", "nvrtcCompileProgram", 1);
  EXPECT_EQ(message_of([&] { compile_source(dev, text("compile"), "k_fake"); }),
            "welkor kernel compile failed:\nfake log line\n");
  // Pairs the call made to fail with the expression quoted in the error. The text must match the
  // checked expression in the compile source character for character, so renaming a variable there
  // changes it here.
  struct Failing {
    const char* call;
    const char* expr;
  };
  for (const Failing& f : {Failing{"nvrtcCreateProgram",
                                   "nv.CreateProgram(&prog, source.c_str(), (name + \".cu\").c_str(), 0, nullptr, nullptr)"},
                           Failing{"nvrtcGetCUBINSize", "nv.GetCUBINSize(prog, &cubinSize)"},
                           Failing{"nvrtcGetCUBIN", "nv.GetCUBIN(prog, cubin.data())"}}) {
    setenv("WELKOR_TEST_NVRTC_FAIL", f.call, 1);
    m = message_of([&] { compile_source(dev, text(f.call), "k_fake"); });
    EXPECT_EQ(m.rfind("src/cuda/compile:", 0), 0u) << m;
    // The message holds a source line number between its prefix and this tail, so the two ends are
    // compared separately and edits to that source do not break the test.
    const std::string tail = std::string(": ") + f.expr + " failed: fake NVRTC error";
    // The size check keeps the unsigned subtraction from wrapping; a message shorter than the tail
    // is compared whole and shown in the failure.
    EXPECT_EQ(m.size() > tail.size() ? m.substr(m.size() - tail.size()) : m, tail);
  }
  EXPECT_EQ(live(), 0);  // every program destroyed on every way out
  EXPECT_TRUE(fs::is_empty(fs::path(std::getenv("WELKOR_CACHE_DIR")) / "kernels"));
}

// The toolkit header chain, driven by the fake's version 12.4.
CHILD_TEST(ToolkitIncludeChain) {
  ASSERT_TRUE(nvrtc_dl::available());
  // An installed 12.4 directory would be chosen ahead of the default path expected below.
  if (fs::exists("/usr/local/cuda-12.4/include")) GTEST_SKIP() << "a CUDA 12.4 toolkit is installed";
  // The chain is tested from its weakest source upwards. Each later setenv adds a stronger
  // variable while the weaker ones stay set, so each check proves precedence and not just that the
  // variable is read.
  for (const char* v : {"WELKOR_CUDA_INCLUDE", "CUDA_PATH_V12_4", "CUDA_PATH", "CUDA_HOME"}) unsetenv(v);
  EXPECT_EQ(cuda_toolkit_include(), "/usr/local/cuda/include");
  setenv("CUDA_HOME", "/home_dir", 1);
  EXPECT_EQ(cuda_toolkit_include(), "/home_dir/include");
  setenv("CUDA_PATH", "/path_dir", 1);
  EXPECT_EQ(cuda_toolkit_include(), "/path_dir/include");
  setenv("CUDA_PATH_V12_4", "/nowhere", 1);  // returned without looking at the disk
  EXPECT_EQ(cuda_toolkit_include(), "/nowhere/include");
  setenv("WELKOR_CUDA_INCLUDE", "", 1);
  EXPECT_EQ(cuda_toolkit_include(), "");
}

fs::path fake_nvrtc_libs(const char* fake) {
  // create_symlink throws if the name is taken, so each call relies on getting a directory without
  // a libnvrtc.so.13. The fake is linked under that name because the loader searches by it.
  fs::path d = driver_only_libs();
  fs::create_symlink(fs::path(WELKOR_TEST_FAKE_NVRTC_DIR) / fake, d / "libnvrtc.so.13");
  return d;
}

TEST(CompileChild, FakeNvrtc) {
  // The child needs a cache of its own because it ends by checking that its kernels directory is
  // empty.
  const fs::path root = fresh_dir("fake_cache");
  ASSERT_EQ(chmod(root.c_str(), 0700), 0);
  EXPECT_CHILD_PASSES("FakeNvrtcPaths", {{"WELKOR_CUDA_INCLUDE", ""}, {"WELKOR_CACHE_DIR", root.c_str()}},
                      fake_nvrtc_libs("libwelkor_test_nvrtc.so").string());
  EXPECT_CHILD_PASSES("ToolkitIncludeChain", {}, fake_nvrtc_libs("libwelkor_test_nvrtc.so").string());
}

TEST(ToolkitInclude, VersionedDirectoryOfTheLoadedNvrtc) {
  ASSERT_TRUE(nvrtc_dl::available());
  int maj = 0, min = 0;
  ASSERT_EQ(nvrtc_dl::api().Version(&maj, &min), NVRTC_SUCCESS);
  const std::string versioned = "/usr/local/cuda-" + std::to_string(maj) + "." + std::to_string(min) + "/include";
  // The variable outranks the versioned directory, so the check has meaning only when it is unset
  // and that directory exists.
  if (!fs::exists(versioned) || std::getenv("WELKOR_CUDA_INCLUDE")) GTEST_SKIP();
  EXPECT_EQ(cuda_toolkit_include(), versioned);
}

// ---- NVRTC loader ----------------------------------------------------------------------------

CHILD_TEST(NvrtcFoundOnceInstalled) {
  EXPECT_EQ(nvrtc_dl::try_load(), nullptr);
  EXPECT_FALSE(nvrtc_dl::available());
  const int dev = ensure_context(0);
  const std::string text = store_kernel("k_late", 42, "late");
  const std::string m = message_of([&] { compile_source(dev, text, "k_late"); });
  EXPECT_NE(m.find("NVRTC is not available"), std::string::npos) << m;
  // The library appears on the search path later in the process: the next attempt finds it.
  fs::create_symlink(fs::path(WELKOR_TEST_EMU_LIB_DIR) / "libnvrtc.so.13",
                     fs::path(std::getenv("WELKOR_TEST_LIBS")) / "libnvrtc.so.13");
  ASSERT_NE(nvrtc_dl::try_load(), nullptr);
  // The same text failed above for lack of NVRTC, so this also shows that the failure left nothing
  // behind in the compile cache.
  EXPECT_EQ(compile_and_run(text, "k_late"), 42);
}

// libnvrtc.so.13 lacks an entry point; libnvrtc.so.12 (the stand-in's NVRTC, version 13) is used.
CHILD_TEST(IncompleteLibraryIsPassedOver) {
  const nvrtc_dl::Api* a = nvrtc_dl::try_load();
  ASSERT_NE(a, nullptr);
  int maj = 0, min = 0;
  ASSERT_EQ(a->Version(&maj, &min), NVRTC_SUCCESS);
  EXPECT_EQ(maj, 13);
  EXPECT_EQ(compile_and_run(store_kernel("k_partial", 42, "partial"), "k_partial"), 42);
}

CHILD_TEST(IncompleteLibraryAloneIsNoNvrtc) { EXPECT_EQ(nvrtc_dl::try_load(), nullptr); }

// Loaded globally by someone else first: found in the process's symbols, no file opened by name.
CHILD_TEST(GlobalSymbolsAreUsed) {
  // RTLD_GLOBAL puts the symbols where a process-wide lookup finds them. The full path is needed
  // because the child's library directory has no NVRTC.
  ASSERT_NE(dlopen((fs::path(WELKOR_TEST_EMU_LIB_DIR) / "libnvrtc.so.13").c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr);
  EXPECT_NE(nvrtc_dl::try_load(), nullptr);
}

TEST(NvrtcLoader, ChildProcesses) {
  fs::path libs = driver_only_libs();
  // The directory is passed twice: as the child's search path, and in a variable so that the child
  // can add the library to it while running.
  EXPECT_CHILD_PASSES("NvrtcFoundOnceInstalled", {{"WELKOR_TEST_LIBS", libs.c_str()}}, libs.string());
  libs = fake_nvrtc_libs("libwelkor_test_nvrtc_partial.so");
  fs::create_symlink(fs::path(WELKOR_TEST_EMU_LIB_DIR) / "libnvrtc.so.13", libs / "libnvrtc.so.12");
  EXPECT_CHILD_PASSES("IncompleteLibraryIsPassedOver", {}, libs.string());
  EXPECT_CHILD_PASSES("IncompleteLibraryAloneIsNoNvrtc", {}, fake_nvrtc_libs("libwelkor_test_nvrtc_partial.so").string());
  EXPECT_CHILD_PASSES("GlobalSymbolsAreUsed", {}, driver_only_libs().string());
}

// ---- compiled-kernel cache -------------------------------------------------------------------

TEST_F(Compile, KernelCacheRunsTheFactoryOncePerKeyNameAndDevice) {
  // Counts factory runs through the test: k_a gives 1, its repeat stays at 1, k_b gives 2, device
  // 1 gives 3 and the second key gives 4.
  int emitted = 0;
  const std::string text = store_kernel("k_a", 1, "cached") + store_kernel("k_b", 2);
  const auto emit = [&] {
    ++emitted;
    return text;
  };
  const CUfunction a0 = cached_fn("cache_key", dev_, emit, "k_a");
  EXPECT_EQ(cached_fn("cache_key", dev_, emit, "k_a"), a0);
  EXPECT_EQ(emitted, 1);
  const CUfunction b0 = cached_fn("cache_key", dev_, emit, "k_b");
  EXPECT_NE(b0, a0);
  EXPECT_EQ(emitted, 2);
  EXPECT_EQ(run_store(a0), 1);
  EXPECT_EQ(run_store(b0), 2);
  const int dev1 = ensure_context(1);
  EXPECT_NE(cached_fn("cache_key", dev1, emit, "k_a"), a0);
  EXPECT_EQ(emitted, 3);
  // Another key with the same text shares the loaded module of the first.
  ensure_context(0);
  // The new key is a miss, so the factory runs, but compile_source then finds its text, name and
  // device in memory and returns the same function.
  EXPECT_EQ(cached_fn("other_key", dev_, emit, "k_a"), a0);
  EXPECT_EQ(emitted, 4);
}

TEST_F(Compile, ThrowingFactoryLeavesNoEntry) {
  int emitted = 0;
  // The return type is spelled out because a lambda that only throws would be deduced as void,
  // which cannot serve as a source factory.
  const auto failing = [&]() -> std::string {
    ++emitted;
    throw std::logic_error("codegen format: too few args: $");
  };
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(message_of<std::logic_error>([&] { cached_fn("throw_key", dev_, failing, "k_t"); }),
              "codegen format: too few args: $");
  EXPECT_EQ(emitted, 2);
  // Succeeds under the key that threw twice, so the failed attempts neither block the key nor
  // leave a half-made entry.
  const CUfunction fn = cached_fn("throw_key", dev_, [] { return store_kernel("k_t", 5, "throw"); }, "k_t");
  EXPECT_EQ(run_store(fn), 5);
}

TEST_F(Compile, ConcurrentMissesCompileOnce) {
  std::atomic<int> emitted{0};
  const auto emit = [&] {
    ++emitted;
    return store_kernel("k_conc", 9, "concurrent");
  };
  // Sized before the threads start, so the elements never move, and each thread writes only its
  // own slot.
  std::vector<CUfunction> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = cached_fn("conc_key", ensure_context(0), emit, "k_conc"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(emitted.load(), 1);
  for (CUfunction f : got) EXPECT_EQ(f, got[0]);
}

CHILD_TEST(RouteDebugLinePerMiss) {
  // Noted before the test sets the variable itself, since the expected output depends on its state
  // at process start.
  const bool set_at_start = std::getenv("WELKOR_ROUTE_DEBUG") != nullptr;
  const int dev = ensure_context(0);
  const auto emit = [] { return store_kernel("k_route", 3, "route"); };
  ::testing::internal::CaptureStderr();
  cached_fn("route_key", dev, emit, "k_route");
  // A hit, so it prints nothing; the two expected lines come from the misses of route_key and
  // route_key2.
  cached_fn("route_key", dev, emit, "k_route");
  setenv("WELKOR_ROUTE_DEBUG", "1", 1);  // read once, on the first miss: no effect from here on
  cached_fn("route_key2", dev, emit, "k_route");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, set_at_start ? "[welkor route] route_key#k_route#d0\n[welkor route] route_key2#k_route#d0\n" : "");
}

TEST(KernelCacheChild, RouteDebug) {
  // A child process is needed because the setting is read once per process. An empty value still
  // counts as set, so this run expects both lines.
  EXPECT_CHILD_PASSES("RouteDebugLinePerMiss", {{"WELKOR_ROUTE_DEBUG", ""}});
  EXPECT_CHILD_PASSES("RouteDebugLinePerMiss", {{"WELKOR_ROUTE_DEBUG", nullptr}});
}

}  // namespace
}  // namespace welkor::cuda::test
