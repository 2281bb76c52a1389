// The file Python loads as `radiredide`.
//
// The module's code, and with it Kokkos and the OpenMP runtime, lives in a
// library of its own, radiredide.libs/libradiredide_kernels.so beside this
// file, which this entry loads and hands the import to.  The reason is GNU
// libgomp: it reads its settings from the environment once, when it is
// loaded, and a library linked to the module would be loaded, and read the
// environment, before any code of the module runs.
//
// By default libgomp's idle threads spin for about 300 000 pause
// instructions (some milliseconds) before they sleep.  On a machine where
// other processes run, a spinning thread keeps its CPU busy, so a thread of
// the team that shares a CPU with another process cannot move to one of
// them, and every launch waits for that thread's next time slice.  Unless the
// user has chosen a wait policy (OMP_WAIT_POLICY or GOMP_SPINCOUNT set, to
// any value), the entry sets a short spin before libgomp loads: a team that
// runs launches back to back still finds its threads awake, and threads that
// wait longer sleep and leave their CPU to whoever needs it.  When libgomp is
// already loaded (another library of the process brought it), it is too late
// for that, and the entry sets nothing.
#include <Python.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// libgomp's spin count for waiting threads, in pause instructions: 0.25 ms
// on an AMD EPYC whose pause takes 25 ns; a pause takes from a few to some
// tens of nanoseconds, by processor.
constexpr const char* kSpinCount = "10000";

void set_wait_policy_default() {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) return;
  if (void* loaded = dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(loaded);
    return;
  }
  setenv("GOMP_SPINCOUNT", kSpinCount, 0);
}

constexpr const char* kKernels = "radiredide.libs/libradiredide_kernels.so";

// `kKernels` in the directory of the file at `path`.
std::string beside(std::string path) {
  const auto slash = path.rfind('/');
  path.erase(slash == std::string::npos ? 0 : slash + 1);
  return path + kKernels;
}

// radiredide.libs/libradiredide_kernels.so in this file's directory.  Python
// names the file by the path it found it under, which may be a symbolic link
// in another directory (a Spack view, a conda environment of links): the
// library is looked for beside the file the links lead to, then beside the
// name Python used.
std::string kernels_path() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&set_wait_policy_default), &info) == 0 ||
      info.dli_fname == nullptr)
    return {};
  const std::string named = beside(info.dli_fname);
  char* real = realpath(info.dli_fname, nullptr);
  if (real == nullptr) return named;
  const std::string resolved = beside(real);
  std::free(real);
  if (resolved == named || access(resolved.c_str(), F_OK) == 0 || access(named.c_str(), F_OK) != 0)
    return resolved;
  return named;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_radiredide() {
  set_wait_policy_default();
  const std::string path = kernels_path();
  void* kernels = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (kernels == nullptr) {
    const char* why = dlerror();
    PyErr_Format(PyExc_ImportError, "radiredide: cannot load the module's library %s: %s",
                 path.empty() ? kKernels : path.c_str(),
                 why != nullptr ? why : "its path is unknown");
    return nullptr;
  }
  using Init = PyObject* (*)();
  auto init = reinterpret_cast<Init>(dlsym(kernels, "PyInit_radiredide"));
  if (init == nullptr) {
    PyErr_Format(PyExc_ImportError, "radiredide: %s has no module entry", path.c_str());
    return nullptr;
  }
  return init();
}
