// A CPU stand-in for the CUDA driver library (libcuda.so.1) for tests on machines without a GPU.
// It exports the driver calls under the names cuda.h maps them to; "device" memory is host
// memory, streams run synchronously, and kernels are the text of the module image built for the
// host and run with one fiber per thread.
#include <cuda.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driver/calls.hpp"
#include "driver/config.hpp"
#include "driver/host_build.hpp"
#include "driver/kernel_scan.hpp"
#include "driver/launch_pool.hpp"
#include "welkor_emu/image.hpp"

// The handle types cuda.h declares.
struct CUctx_st {
  int device;
  // Retains not yet released; at zero, cuCtxSetCurrent refuses the context, but the object
  // remains.
  int retains;
};

struct CUmod_st {
  int device;
  void* handle;
  // Cleared by cuModuleUnload, after which lookups and launches through the module fail although
  // the object still exists.
  bool loaded;
};

struct CUfunc_st {
  CUmod_st* module;
  std::string name;
  welkor::emu::KernelEntry entry;
  // Thread limit per block, read from the built module; 0 means no limit.
  unsigned bound;
  // Starts at kStaticSmemLimit; cuFuncSetAttribute can raise it up to the configured opt-in size,
  // or lower it.
  int max_dyn_smem;
};

struct CUstream_st {
  int device;
};

struct CUevent_st {
  bool recorded;
  // Has a meaning only once recorded is true.
  std::chrono::steady_clock::time_point at;
};

namespace {

using namespace welkor::emu;

constexpr int kStaticSmemLimit = 49152;  // dynamic shared memory a kernel gets without opting in
constexpr std::size_t kAllocAlign = 256;

// Everything the handles refer to, guarded by mu. The sets hold the live handles: entry points
// look a pointer up by its value before they read through it, so a handle that is not registered
// is rejected without being dereferenced.
struct State {
  // Recursive, so a thread that already holds it can enter another driver call without
  // deadlocking.
  std::recursive_mutex mu;
  CallTable calls;
  Config cfg;
  bool initialised = false;
  std::vector<std::unique_ptr<CUctx_st>> contexts;  // the primary context of each device
  std::set<CUmod_st*> modules;
  std::set<CUfunc_st*> functions;
  // Makes repeated lookups of a kernel return the same object, so an attribute set through one
  // handle is seen through the other.
  std::map<std::pair<CUmod_st*, std::string>, CUfunc_st*> function_by_name;
  std::set<CUstream_st*> streams;
  std::set<CUevent_st*> events;
  // Ordered by address, which lets device_range find the allocation that starts at or before a
  // pointer.
  std::map<std::uintptr_t, std::size_t> allocations;  // base -> bytes
  std::string last_error;
  std::unique_ptr<HostBuilder> builder;
};

State& state() {
  // Created on first use and not destroyed, so driver calls made from destructors at process exit
  // still find it. The failure plan is read here, before cuInit, so that even the first cuInit can
  // be made to fail.
  static State* s = [] {
    auto* st = new State;
    st->calls.reset(std::getenv("WELKOR_EMU_FAIL"));
    return st;
  }();
  return *s;
}

thread_local CUctx_st* t_current = nullptr;

// The caller must hold S.mu, because last_error is written here without taking the lock.
void report(const std::string& msg) {
  State& s = state();
  s.last_error = msg;
  std::fprintf(stderr, "welkor-emu: %s\n", msg.c_str());
}

// Every entry point starts here: the call is counted, and an injected failure is returned.
#define EMU_ENTER(name)                                                   \
  State& S = state();                                                     \
  std::lock_guard<std::recursive_mutex> emu_lock(S.mu);                   \
  if (int injected = S.calls.enter(name)) return CUresult(injected)

// Uses the S that EMU_ENTER declares, so it has to come after it in the same function. That order
// also means a call is counted even when it is rejected here.
#define EMU_REQUIRE_INIT() \
  if (!S.initialised) return CUDA_ERROR_NOT_INITIALIZED

// Initialisation is tested first because a thread can still have a current context from before a
// reset.
#define EMU_REQUIRE_CONTEXT()                     \
  EMU_REQUIRE_INIT();                             \
  if (!t_current) return CUDA_ERROR_INVALID_CONTEXT

// Compares with the configured count, not with contexts.size(): contexts of an earlier
// configuration with more devices are kept.
bool valid_device(const State& s, CUdevice d) { return s.initialised && d >= 0 && d < s.cfg.devices; }

// The null handle and the two predefined ones name default streams, which are not created and so
// are not in the set.
bool valid_stream(const State& s, CUstream h) {
  return h == nullptr || h == CU_STREAM_LEGACY || h == CU_STREAM_PER_THREAD || s.streams.count(h);
}

// True when [p, p + bytes) lies inside one allocation.
bool device_range(const State& s, CUdeviceptr p, std::size_t bytes) {
  // upper_bound finds the first allocation that starts after p, so the one before it is the only
  // candidate.
  auto it = s.allocations.upper_bound(p);
  if (it == s.allocations.begin()) return false;
  --it;
  // Compares against the space left instead of forming p + bytes, which could wrap around. At
  // offset 192 of a 256-byte allocation 64 bytes pass and 65 fail. A range of zero bytes may start
  // exactly at the end.
  return p >= it->first && p - it->first <= it->second && bytes <= it->second - (p - it->first);
}

void* host_ptr(CUdeviceptr p) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(p)); }

struct ErrorText {
  CUresult code;
  const char* name;
  const char* text;
};
constexpr ErrorText kErrors[] = {
    {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
    {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {CUDA_ERROR_DEINITIALIZED, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {CUDA_ERROR_INVALID_IMAGE, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {CUDA_ERROR_NO_BINARY_FOR_GPU, "CUDA_ERROR_NO_BINARY_FOR_GPU",
     "no kernel image is available for execution on the device"},
    {CUDA_ERROR_INVALID_SOURCE, "CUDA_ERROR_INVALID_SOURCE", "device kernel image is invalid"},
    {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {CUDA_ERROR_NOT_READY, "CUDA_ERROR_NOT_READY", "device not ready"},
    {CUDA_ERROR_ILLEGAL_ADDRESS, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES",
     "too many resources requested for launch"},
    {CUDA_ERROR_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

// Gives null for a code that is not in the table, which the two public lookups turn into
// CUDA_ERROR_INVALID_VALUE.
const ErrorText* find_error(CUresult e) {
  for (const ErrorText& t : kErrors)
    if (t.code == e) return &t;
  return nullptr;
}

// Byte copy between any mix of host and device sides; device sides must lie in allocations.
CUresult checked_copy(const State& s, void* dst, bool dst_dev, const void* src, bool src_dev, std::size_t bytes) {
  // Both sides are checked before any byte moves, so a rejected copy leaves the destination as it
  // was.
  if (dst_dev && !device_range(s, reinterpret_cast<std::uintptr_t>(dst), bytes)) return CUDA_ERROR_INVALID_VALUE;
  if (src_dev && !device_range(s, reinterpret_cast<std::uintptr_t>(src), bytes)) return CUDA_ERROR_INVALID_VALUE;
  // memmove, because source and destination may overlap within one allocation.
  if (bytes) std::memmove(dst, src, bytes);
  return CUDA_SUCCESS;
}

template <class T>
CUresult fill(const State& s, CUdeviceptr p, T value, std::size_t count) {
  // count is in elements, not bytes: 10 values of a 32-bit fill cover 40 bytes. The address must
  // be a multiple of the element size.
  if (p % sizeof(T) || !device_range(s, p, count * sizeof(T))) return CUDA_ERROR_INVALID_VALUE;
  T* q = static_cast<T*>(host_ptr(p));
  for (std::size_t i = 0; i < count; ++i) q[i] = value;
  return CUDA_SUCCESS;
}

CUresult copy_2d(const State& s, const CUDA_MEMCPY2D* c) {
  // A null descriptor is an error, but an empty rectangle succeeds at once, before its memory
  // types or pointers are looked at.
  if (!c || !c->WidthInBytes || !c->Height) return c ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
  struct Side {
    char* base;
    bool dev;
    std::size_t pitch;
  };
  // Reduces one side of the copy to a start address, a pitch and whether it needs a range check.
  // Memory types other than host, device and unified give false and make the whole copy invalid;
  // unified addresses are treated as device addresses.
  auto side = [](CUmemorytype t, const void* host, CUdeviceptr dev, std::size_t x, std::size_t y, std::size_t pitch,
                 Side& out) {
    if (t == CU_MEMORYTYPE_HOST) out = {const_cast<char*>(static_cast<const char*>(host)), false, pitch};
    else if (t == CU_MEMORYTYPE_DEVICE || t == CU_MEMORYTYPE_UNIFIED) out = {static_cast<char*>(host_ptr(dev)), true, pitch};
    else return false;
    // x counts bytes and y counts rows: with a pitch of 256, x = 16 and y = 2 start 528 bytes in.
    out.base += y * pitch + x;
    return true;
  };
  Side src, dst;
  if (!side(c->srcMemoryType, c->srcHost, c->srcDevice, c->srcXInBytes, c->srcY, c->srcPitch, src) ||
      !side(c->dstMemoryType, c->dstHost, c->dstDevice, c->dstXInBytes, c->dstY, c->dstPitch, dst))
    return CUDA_ERROR_INVALID_VALUE;
  // A pitch below the width would make rows overlap. With a single row the pitch is not used to
  // step, so any value is accepted.
  if (c->Height > 1 && (src.pitch < c->WidthInBytes || dst.pitch < c->WidthInBytes)) return CUDA_ERROR_INVALID_VALUE;
  // The last row needs only its width, not a full pitch: 3 rows of 100 bytes at pitch 256 span 612
  // bytes, not 768. A rectangle that ends at the end of its allocation therefore passes.
  auto span = [&](const Side& sd) { return (c->Height - 1) * sd.pitch + c->WidthInBytes; };
  if ((src.dev && !device_range(s, reinterpret_cast<std::uintptr_t>(src.base), span(src))) ||
      (dst.dev && !device_range(s, reinterpret_cast<std::uintptr_t>(dst.base), span(dst))))
    return CUDA_ERROR_INVALID_VALUE;
  // Copies row by row, so the padding between the destination's rows keeps its contents.
  for (std::size_t r = 0; r < c->Height; ++r)
    std::memmove(dst.base + r * dst.pitch, src.base + r * src.pitch, c->WidthInBytes);
  return CUDA_SUCCESS;
}

}  // namespace

extern "C" {

// ---- initialisation, devices, contexts ---------------------------------------------------------

CUresult cuInit(unsigned int flags) {
  EMU_ENTER("cuInit");
  if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
  // Later calls keep the configuration read by the first; changed environment variables take
  // effect only after welkor_emu_reset.
  if (S.initialised) return CUDA_SUCCESS;
  S.cfg = read_config();
  if (!S.cfg.error.empty()) {
    report(S.cfg.error);
    return CUDA_ERROR_INVALID_VALUE;
  }
  // Returns with initialised still false, so the calls that require initialisation keep failing,
  // as they do after a bad configuration.
  if (S.cfg.devices == 0) return CUDA_ERROR_NO_DEVICE;
  // Contexts outlive a reset of the test layer: a thread may still hold one as its current.
  for (int d = int(S.contexts.size()); d < S.cfg.devices; ++d)
    S.contexts.push_back(std::make_unique<CUctx_st>(CUctx_st{d, 0}));
  // The builder is kept across resets, unlike the configuration.
  if (!S.builder) S.builder = std::make_unique<HostBuilder>();
  S.initialised = true;
  return CUDA_SUCCESS;
}

CUresult cuDriverGetVersion(int* version) {
  // There is no initialisation check here, so the version can be asked for before cuInit.
  EMU_ENTER("cuDriverGetVersion");
  if (!version) return CUDA_ERROR_INVALID_VALUE;
  *version = CUDA_VERSION;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetCount(int* count) {
  EMU_ENTER("cuDeviceGetCount");
  EMU_REQUIRE_INIT();
  if (!count) return CUDA_ERROR_INVALID_VALUE;
  *count = S.cfg.devices;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  EMU_ENTER("cuDeviceGet");
  EMU_REQUIRE_INIT();
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(S, ordinal)) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attrib, CUdevice dev) {
  EMU_ENTER("cuDeviceGetAttribute");
  EMU_REQUIRE_INIT();
  if (!value) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(S, dev)) return CUDA_ERROR_INVALID_DEVICE;
  const Config& c = S.cfg;
  switch (attrib) {
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: *value = c.cc_major; break;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: *value = c.cc_minor; break;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN: *value = c.smem_optin; break;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK: *value = kStaticSmemLimit; break;
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK: *value = int(kMaxBlockThreads); break;
    // The block and grid limits reported here are the ones cuLaunchKernel enforces, so the two
    // places must change together.
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X:
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y: *value = int(kMaxBlockThreads); break;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z: *value = 64; break;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X: *value = 2147483647; break;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y:
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z: *value = 65535; break;
    case CU_DEVICE_ATTRIBUTE_WARP_SIZE: *value = int(kWarpSize); break;
    // The number of OS threads that run blocks stands for the multiprocessor count.
    case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT: *value = int(c.workers); break;
    // The attribute is an int while the setting is 64 bits wide, so larger sizes are capped: 4 GiB
    // is reported as 2147483647.
    case CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE: *value = int(std::min<long long>(c.l2_bytes, 0x7fffffff)); break;
    default: return CUDA_ERROR_INVALID_VALUE;
  }
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice dev) {
  EMU_ENTER("cuDevicePrimaryCtxRetain");
  EMU_REQUIRE_INIT();
  if (!ctx) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(S, dev)) return CUDA_ERROR_INVALID_DEVICE;
  // Each device has one context, so repeated retains hand out the same pointer and raise its
  // count.
  CUctx_st* c = S.contexts[std::size_t(dev)].get();
  ++c->retains;
  *ctx = c;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
  EMU_ENTER("cuDevicePrimaryCtxRelease");
  EMU_REQUIRE_INIT();
  if (!valid_device(S, dev)) return CUDA_ERROR_INVALID_DEVICE;
  CUctx_st* c = S.contexts[std::size_t(dev)].get();
  // Refuses a release without a matching retain, which would take the count below zero.
  if (c->retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
  --c->retains;
  return CUDA_SUCCESS;
}

CUresult cuCtxSetCurrent(CUcontext ctx) {
  EMU_ENTER("cuCtxSetCurrent");
  EMU_REQUIRE_INIT();
  // A null context is allowed and leaves the thread without a current one.
  if (ctx) {
    bool known = false;
    for (auto& c : S.contexts) known = known || c.get() == ctx;
    // ctx is read only once the search has found it. The device test rejects contexts kept from a
    // configuration with more devices than the present one.
    if (!known || ctx->device >= S.cfg.devices || ctx->retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
  }
  t_current = ctx;
  return CUDA_SUCCESS;
}

CUresult cuCtxGetCurrent(CUcontext* ctx) {
  EMU_ENTER("cuCtxGetCurrent");
  EMU_REQUIRE_INIT();
  if (!ctx) return CUDA_ERROR_INVALID_VALUE;
  *ctx = t_current;
  return CUDA_SUCCESS;
}

CUresult cuCtxGetDevice(CUdevice* device) {
  EMU_ENTER("cuCtxGetDevice");
  EMU_REQUIRE_CONTEXT();
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  *device = t_current->device;
  return CUDA_SUCCESS;
}

// There is nothing to wait for, since copies, fills and launches finish before their calls return.
CUresult cuCtxSynchronize(void) {
  EMU_ENTER("cuCtxSynchronize");
  EMU_REQUIRE_CONTEXT();
  return CUDA_SUCCESS;
}

// ---- modules and functions ----------------------------------------------------------------------

CUresult cuModuleLoadData(CUmodule* module, const void* image) {
  EMU_ENTER("cuModuleLoadData");
  EMU_REQUIRE_CONTEXT();
  if (!module || !image) return CUDA_ERROR_INVALID_VALUE;
  unsigned arch = 0;
  std::string text;
  if (!parse_image(image, arch, text)) return CUDA_ERROR_INVALID_IMAGE;
  // A cubin runs on its own major architecture at the same or a later minor revision.
  if (int(arch / 10) != S.cfg.cc_major || int(arch % 10) > S.cfg.cc_minor) return CUDA_ERROR_NO_BINARY_FOR_GPU;
  bool built = false;
  std::string err;
  void* handle = S.builder->load(scan_kernel_text(text).host_text, built, err);
  // built tells whether this load ran the host compiler. Only the count matters here: the status
  // returned by enter is dropped, so a failure planned for this name has no effect.
  if (built) S.calls.enter("host_compile");
  if (!handle) {
    // The compiler's message would not fit in the status code, so it is kept for
    // welkor_emu_last_error.
    report("host build of a module failed: " + err);
    return CUDA_ERROR_NOT_SUPPORTED;
  }
  auto* m = new CUmod_st{t_current->device, handle, true};
  S.modules.insert(m);
  *module = m;
  return CUDA_SUCCESS;
}

CUresult cuModuleUnload(CUmodule module) {
  EMU_ENTER("cuModuleUnload");
  EMU_REQUIRE_CONTEXT();
  // The set is searched before the flag is read, so an unknown pointer is not dereferenced. A
  // second unload of the same module is an invalid handle.
  if (!S.modules.count(module) || !module->loaded) return CUDA_ERROR_INVALID_HANDLE;
  module->loaded = false;  // the object stays mapped: kernels may still be referenced by a caller
  return CUDA_SUCCESS;
}

CUresult cuModuleGetFunction(CUfunction* fn, CUmodule module, const char* name) {
  EMU_ENTER("cuModuleGetFunction");
  EMU_REQUIRE_CONTEXT();
  if (!fn || !name) return CUDA_ERROR_INVALID_VALUE;
  if (!S.modules.count(module) || !module->loaded) return CUDA_ERROR_INVALID_HANDLE;
  auto key = std::make_pair(module, std::string(name));
  // A hit returns the existing object with its shared memory setting intact; a new one would start
  // from the default again.
  if (auto it = S.function_by_name.find(key); it != S.function_by_name.end()) {
    *fn = it->second;
    return CUDA_SUCCESS;
  }
  auto entry = reinterpret_cast<KernelEntry>(dlsym(module->handle, (kEntryPrefix + key.second).c_str()));
  auto* bound = static_cast<const unsigned*>(dlsym(module->handle, (kBoundsPrefix + key.second).c_str()));
  // The built module must export both an entry and a bound for the name; a kernel lacking either
  // is reported as not found.
  if (!entry || !bound) return CUDA_ERROR_NOT_FOUND;
  auto* f = new CUfunc_st{module, key.second, entry, *bound, kStaticSmemLimit};
  S.functions.insert(f);
  S.function_by_name[key] = f;
  *fn = f;
  return CUDA_SUCCESS;
}

CUresult cuFuncSetAttribute(CUfunction fn, CUfunction_attribute attrib, int value) {
  EMU_ENTER("cuFuncSetAttribute");
  EMU_REQUIRE_CONTEXT();
  if (!S.functions.count(fn)) return CUDA_ERROR_INVALID_HANDLE;
  if (attrib != CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES) return CUDA_ERROR_NOT_SUPPORTED;
  // The ceiling is the configured opt-in size: with the 8.6 default of 101376 bytes, that value is
  // accepted and 101377 is not.
  if (value < 0 || value > S.cfg.smem_optin) return CUDA_ERROR_INVALID_VALUE;
  fn->max_dyn_smem = value;
  return CUDA_SUCCESS;
}

CUresult cuLaunchKernel(CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                        unsigned shared, CUstream stream, void** params, void** extra) {
  EMU_ENTER("cuLaunchKernel");
  EMU_REQUIRE_CONTEXT();
  // The function must also belong to the device of the calling thread's current context, not just
  // be loaded.
  if (!S.functions.count(f) || !f->module->loaded || f->module->device != t_current->device)
    return CUDA_ERROR_INVALID_HANDLE;
  if (!valid_stream(S, stream)) return CUDA_ERROR_INVALID_HANDLE;
  if (extra) return CUDA_ERROR_NOT_SUPPORTED;
  // 1ull makes the product 64 bits wide; in 32 bits 65536 * 65536 * 1 would wrap to 0. The limits
  // per axis below catch sizes large enough to wrap even this product.
  const unsigned long long threads = 1ull * bx * by * bz;
  if (!gx || !gy || !gz || !threads || bx > kMaxBlockThreads || by > kMaxBlockThreads || bz > 64 ||
      threads > kMaxBlockThreads || gx > 0x7fffffffu || gy > 65535 || gz > 65535)
    return CUDA_ERROR_INVALID_VALUE;
  // The kernel's own limit has its own status: 512 threads for a bound of 256 end here, although
  // the device would allow that block size.
  if (f->bound && threads > f->bound) return CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES;
  // Sizes above 2147483647 turn negative in the cast and are rejected by the first test.
  if (int(shared) < 0 || int(shared) > f->max_dyn_smem) return CUDA_ERROR_INVALID_VALUE;

  // params is passed on as a pointer, not copied; that suffices because the launch is over before
  // the caller gets control back.
  const LaunchShape shape{f->entry, params, Dim{gx, gy, gz}, Dim{bx, by, bz}, shared, S.cfg.order, S.cfg.seed};
  // Runs with S.mu held, so launches from several host threads take place one after another and no
  // other entry point can free memory or unload the module meanwhile.
  std::string err = launch_pool(S.cfg.workers).run(shape);
  if (!err.empty()) {
    report(f->name + ": " + err);
    return CUDA_ERROR_LAUNCH_FAILED;
  }
  return CUDA_SUCCESS;
}

// ---- memory -------------------------------------------------------------------------------------

CUresult cuMemAlloc(CUdeviceptr* dptr, size_t bytes) {
  EMU_ENTER("cuMemAlloc");
  EMU_REQUIRE_CONTEXT();
  if (!dptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  void* p = nullptr;
  if (posix_memalign(&p, kAllocAlign, bytes) != 0) return CUDA_ERROR_OUT_OF_MEMORY;
  // Records the size asked for, without alignment padding, so a copy that runs even one byte past
  // it is refused.
  S.allocations[reinterpret_cast<std::uintptr_t>(p)] = bytes;
  *dptr = reinterpret_cast<std::uintptr_t>(p);
  return CUDA_SUCCESS;
}

CUresult cuMemFree(CUdeviceptr p) {
  EMU_ENTER("cuMemFree");
  EMU_REQUIRE_CONTEXT();
  if (p == 0) return CUDA_SUCCESS;
  // Only the base address of an allocation matches; a pointer into its middle is an invalid value.
  // Freeing the same address twice fails here too, as long as it has not been handed out again.
  auto it = S.allocations.find(p);
  if (it == S.allocations.end()) return CUDA_ERROR_INVALID_VALUE;
  S.allocations.erase(it);
  std::free(host_ptr(p));
  return CUDA_SUCCESS;
}

CUresult cuMemcpyHtoD(CUdeviceptr dst, const void* src, size_t bytes) {
  EMU_ENTER("cuMemcpyHtoD");
  EMU_REQUIRE_CONTEXT();
  return checked_copy(S, host_ptr(dst), true, src, false, bytes);
}

CUresult cuMemcpyDtoH(void* dst, CUdeviceptr src, size_t bytes) {
  EMU_ENTER("cuMemcpyDtoH");
  EMU_REQUIRE_CONTEXT();
  return checked_copy(S, dst, false, host_ptr(src), true, bytes);
}

CUresult cuMemcpyDtoD(CUdeviceptr dst, CUdeviceptr src, size_t bytes) {
  EMU_ENTER("cuMemcpyDtoD");
  EMU_REQUIRE_CONTEXT();
  return checked_copy(S, host_ptr(dst), true, host_ptr(src), true, bytes);
}

CUresult cuMemcpyHtoDAsync(CUdeviceptr dst, const void* src, size_t bytes, CUstream stream) {
  EMU_ENTER("cuMemcpyHtoDAsync");
  EMU_REQUIRE_CONTEXT();
  // Apart from this check and the name it is counted under, the call equals the synchronous one:
  // the bytes have moved on return, so the host buffer can be reused at once.
  if (!valid_stream(S, stream)) return CUDA_ERROR_INVALID_HANDLE;
  return checked_copy(S, host_ptr(dst), true, src, false, bytes);
}

CUresult cuMemcpyDtoHAsync(void* dst, CUdeviceptr src, size_t bytes, CUstream stream) {
  EMU_ENTER("cuMemcpyDtoHAsync");
  EMU_REQUIRE_CONTEXT();
  if (!valid_stream(S, stream)) return CUDA_ERROR_INVALID_HANDLE;
  return checked_copy(S, dst, false, host_ptr(src), true, bytes);
}

CUresult cuMemcpyDtoDAsync(CUdeviceptr dst, CUdeviceptr src, size_t bytes, CUstream stream) {
  EMU_ENTER("cuMemcpyDtoDAsync");
  EMU_REQUIRE_CONTEXT();
  if (!valid_stream(S, stream)) return CUDA_ERROR_INVALID_HANDLE;
  return checked_copy(S, host_ptr(dst), true, host_ptr(src), true, bytes);
}

CUresult cuMemcpy2D(const CUDA_MEMCPY2D* copy) {
  EMU_ENTER("cuMemcpy2D");
  EMU_REQUIRE_CONTEXT();
  return copy_2d(S, copy);
}

CUresult cuMemcpy2DAsync(const CUDA_MEMCPY2D* copy, CUstream stream) {
  EMU_ENTER("cuMemcpy2DAsync");
  EMU_REQUIRE_CONTEXT();
  if (!valid_stream(S, stream)) return CUDA_ERROR_INVALID_HANDLE;
  return copy_2d(S, copy);
}

// Defines a fill and its stream variant. On its own, fn goes through the renaming in cuda.h and
// becomes, for example, cuMemsetD8_v2, while fn##Async pastes the name as written and gives
// cuMemsetD8Async. The two are counted under separate names, so a failure can be planned for one
// of them alone.
#define EMU_MEMSET(fn, T, name)                                                          \
  CUresult fn(CUdeviceptr p, T value, size_t count) {                                   \
    EMU_ENTER(name);                                                                     \
    EMU_REQUIRE_CONTEXT();                                                               \
    return fill<T>(S, p, value, count);                                                  \
  }                                                                                      \
  CUresult fn##Async(CUdeviceptr p, T value, size_t count, CUstream stream) {            \
    EMU_ENTER(name "Async");                                                             \
    EMU_REQUIRE_CONTEXT();                                                               \
    if (!valid_stream(S, stream)) return CUDA_ERROR_INVALID_HANDLE;                      \
    return fill<T>(S, p, value, count);                                                  \
  }
EMU_MEMSET(cuMemsetD8, unsigned char, "cuMemsetD8")
EMU_MEMSET(cuMemsetD16, unsigned short, "cuMemsetD16")
EMU_MEMSET(cuMemsetD32, unsigned int, "cuMemsetD32")
#undef EMU_MEMSET

// ---- streams and events -------------------------------------------------------------------------

CUresult cuStreamCreate(CUstream* stream, unsigned int flags) {
  EMU_ENTER("cuStreamCreate");
  EMU_REQUIRE_CONTEXT();
  // Accepts no flag other than CU_STREAM_NON_BLOCKING, which changes nothing here.
  if (!stream || (flags & ~unsigned(CU_STREAM_NON_BLOCKING))) return CUDA_ERROR_INVALID_VALUE;
  auto* s = new CUstream_st{t_current->device};
  S.streams.insert(s);
  *stream = s;
  return CUDA_SUCCESS;
}

CUresult cuStreamDestroy(CUstream stream) {
  EMU_ENTER("cuStreamDestroy");
  EMU_REQUIRE_CONTEXT();
  // erase reports whether the handle was registered, so a second destroy does not reach the
  // delete, and the default streams, which are not in the set, cannot be destroyed.
  if (!S.streams.erase(stream)) return CUDA_ERROR_INVALID_HANDLE;
  delete stream;
  return CUDA_SUCCESS;
}

CUresult cuStreamSynchronize(CUstream stream) {
  EMU_ENTER("cuStreamSynchronize");
  EMU_REQUIRE_CONTEXT();
  return valid_stream(S, stream) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuEventCreate(CUevent* event, unsigned int flags) {
  EMU_ENTER("cuEventCreate");
  EMU_REQUIRE_CONTEXT();
  if (!event) return CUDA_ERROR_INVALID_VALUE;
  (void)flags;
  auto* e = new CUevent_st{false, {}};
  S.events.insert(e);
  *event = e;
  return CUDA_SUCCESS;
}

CUresult cuEventDestroy(CUevent event) {
  EMU_ENTER("cuEventDestroy");
  EMU_REQUIRE_CONTEXT();
  if (!S.events.erase(event)) return CUDA_ERROR_INVALID_HANDLE;
  delete event;
  return CUDA_SUCCESS;
}

CUresult cuEventRecord(CUevent event, CUstream stream) {
  EMU_ENTER("cuEventRecord");
  EMU_REQUIRE_CONTEXT();
  if (!S.events.count(event) || !valid_stream(S, stream)) return CUDA_ERROR_INVALID_HANDLE;
  event->recorded = true;
  // Earlier work on the stream has already finished, so the present moment is when the event would
  // complete. Recording again overwrites the previous time.
  event->at = std::chrono::steady_clock::now();
  return CUDA_SUCCESS;
}

CUresult cuEventSynchronize(CUevent event) {
  EMU_ENTER("cuEventSynchronize");
  EMU_REQUIRE_CONTEXT();
  // An event that has not been recorded also succeeds, since there is no work to wait for.
  return S.events.count(event) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuEventElapsedTime(float* ms, CUevent start, CUevent end) {
  EMU_ENTER("cuEventElapsedTime");
  EMU_REQUIRE_CONTEXT();
  if (!ms) return CUDA_ERROR_INVALID_VALUE;
  // Both events need a recorded time. Their order is not checked: if end was recorded before
  // start, the result is negative.
  if (!S.events.count(start) || !S.events.count(end) || !start->recorded || !end->recorded)
    return CUDA_ERROR_INVALID_HANDLE;
  *ms = std::chrono::duration<float, std::milli>(end->at - start->at).count();
  return CUDA_SUCCESS;
}

// Private tables of the real driver, asked for by other toolkit libraries (NVRTC probes for one
// when it finds a driver); there are none here, and they fall back as on a machine without one.
CUresult cuGetExportTable(const void** table, const CUuuid* id) {
  EMU_ENTER("cuGetExportTable");
  if (!table || !id) return CUDA_ERROR_INVALID_VALUE;
  *table = nullptr;
  return CUDA_ERROR_NOT_SUPPORTED;
}

// ---- errors -------------------------------------------------------------------------------------

CUresult cuGetErrorString(CUresult error, const char** text) {
  EMU_ENTER("cuGetErrorString");
  if (!text) return CUDA_ERROR_INVALID_VALUE;
  // Needs neither initialisation nor a context, so a failed cuInit can still be described. For an
  // unknown code the output is set to null as well as an error being returned.
  const ErrorText* t = find_error(error);
  *text = t ? t->text : nullptr;
  return t ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGetErrorName(CUresult error, const char** name) {
  EMU_ENTER("cuGetErrorName");
  if (!name) return CUDA_ERROR_INVALID_VALUE;
  const ErrorText* t = find_error(error);
  *name = t ? t->name : nullptr;
  return t ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

// ---- test layer ---------------------------------------------------------------------------------

// Calls of `name` since the last reset (counted before any check, injected failures included);
// "host_compile" counts the host compiler runs of module loads.
unsigned long long welkor_emu_call_count(const char* name) { return state().calls.count(name); }

// Forgets initialisation and the current context of the calling thread, zeroes the counters and
// re-reads the environment, so one process can test several configurations. Memory, modules,
// streams and events stay valid.
int welkor_emu_reset(void) {
  State& S = state();
  std::lock_guard<std::recursive_mutex> g(S.mu);
  S.initialised = false;
  // t_current is thread-local, so other threads keep their current context; their calls fail until
  // cuInit runs again.
  t_current = nullptr;
  // A malformed plan gives -1, but the rest of the reset has taken place by then.
  return S.calls.reset(std::getenv("WELKOR_EMU_FAIL")) ? 0 : -1;
}

// The description of the last failed launch or module build.
const char* welkor_emu_last_error(void) {
  // The text is copied per thread, so the returned pointer stays valid until the same thread asks
  // again, even if another thread reports a new error in between.
  static thread_local std::string copy;
  State& S = state();
  std::lock_guard<std::recursive_mutex> g(S.mu);
  copy = S.last_error;
  return copy.c_str();
}

}  // extern "C"

// The per-thread-default-stream builds of cuda.h map these calls to _ptds/_ptsz names; every
// stream here is synchronous, so they share one implementation.
#define EMU_ALIAS(name, target) extern "C" __attribute__((alias(#target))) decltype(target) name;
// An alias is a second symbol for the same code, so these calls are counted, and made to fail,
// under the plain name: cuLaunchKernel_ptsz counts as cuLaunchKernel. The target must be defined
// in this translation unit, which is why the list stands at the end.
EMU_ALIAS(cuLaunchKernel_ptsz, cuLaunchKernel)
EMU_ALIAS(cuMemcpyHtoD_v2_ptds, cuMemcpyHtoD_v2)
EMU_ALIAS(cuMemcpyDtoH_v2_ptds, cuMemcpyDtoH_v2)
EMU_ALIAS(cuMemcpyDtoD_v2_ptds, cuMemcpyDtoD_v2)
EMU_ALIAS(cuMemcpyHtoDAsync_v2_ptsz, cuMemcpyHtoDAsync_v2)
EMU_ALIAS(cuMemcpyDtoHAsync_v2_ptsz, cuMemcpyDtoHAsync_v2)
EMU_ALIAS(cuMemcpyDtoDAsync_v2_ptsz, cuMemcpyDtoDAsync_v2)
EMU_ALIAS(cuMemcpy2D_v2_ptds, cuMemcpy2D_v2)
EMU_ALIAS(cuMemcpy2DAsync_v2_ptsz, cuMemcpy2DAsync_v2)
EMU_ALIAS(cuMemsetD8_v2_ptds, cuMemsetD8_v2)
EMU_ALIAS(cuMemsetD16_v2_ptds, cuMemsetD16_v2)
EMU_ALIAS(cuMemsetD32_v2_ptds, cuMemsetD32_v2)
EMU_ALIAS(cuMemsetD8Async_ptsz, cuMemsetD8Async)
EMU_ALIAS(cuMemsetD16Async_ptsz, cuMemsetD16Async)
EMU_ALIAS(cuMemsetD32Async_ptsz, cuMemsetD32Async)
EMU_ALIAS(cuStreamSynchronize_ptsz, cuStreamSynchronize)
EMU_ALIAS(cuEventRecord_ptsz, cuEventRecord)
// The pre-13 name of the elapsed-time call.
#undef cuEventElapsedTime
EMU_ALIAS(cuEventElapsedTime, cuEventElapsedTime_v2)
