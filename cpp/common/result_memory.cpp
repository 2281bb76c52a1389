#include "common/result_memory.hpp"

#include "common/workspace.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace radiredide::result_memory {
namespace {

// NumPy's allocator hooks (version 1 of its handler, as numpy/ndarraytypes.h
// lays it out since NumPy 1.22): the hooks, and a name that
// numpy._core.multiarray.get_handler_name reports for the arrays made with them.
struct Allocator {
  void* ctx;
  void* (*malloc)(void* ctx, std::size_t size);
  void* (*calloc)(void* ctx, std::size_t nelem, std::size_t elsize);
  void* (*realloc)(void* ctx, void* ptr, std::size_t new_size);
  void (*free)(void* ctx, void* ptr, std::size_t size);
};
struct Handler {
  char name[127];
  std::uint8_t version;
  Allocator allocator;
};

// Every block starts with a header of its own: the length of its mapping (0:
// the block is the C library's) and the bytes asked for.  NumPy passes a size
// to `free` too, but the header, not that size, says what to give back.
struct Header {
  std::size_t map_len;
  std::size_t size;
};
constexpr std::size_t kHeader = 64;  // keeps the data 64-byte aligned in a mapping
static_assert(sizeof(Header) <= kHeader);

Header* header_of(void* data) {
  return reinterpret_cast<Header*>(static_cast<char*>(data) - kHeader);
}

void* take(void*, std::size_t size) {
  if (size > SIZE_MAX - kHeader) return nullptr;
  std::size_t len = 0;
  void* base = size >= kMapFrom ? map_result(size + kHeader, &len) : nullptr;
  if (base == nullptr) {
    len = 0;
    base = std::malloc(size + kHeader);
    if (base == nullptr) return nullptr;
  }
  ::new (base) Header{len, size};
  return static_cast<char*>(base) + kHeader;
}

void give(void*, void* data, std::size_t) {
  if (data == nullptr) return;
  Header* h = header_of(data);
  if (h->map_len != 0)
    unmap_result(h, h->map_len);
  else
    std::free(h);
}

void* take_zeroed(void* ctx, std::size_t nelem, std::size_t elsize) {
  std::size_t size = 0;
  if (__builtin_mul_overflow(nelem, elsize, &size)) return nullptr;
  void* data = take(ctx, size);
  if (data != nullptr) std::memset(data, 0, size);  // a cached mapping holds old data
  return data;
}

void* retake(void* ctx, void* data, std::size_t size) {
  if (data == nullptr) return take(ctx, size);
  Header* h = header_of(data);
  if (h->map_len != 0 && size >= kMapFrom && size <= h->map_len - kHeader) {
    h->size = size;
    return data;
  }
  void* moved = take(ctx, size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, data, size < h->size ? size : h->size);
  give(ctx, data, h->size);
  return moved;
}

Handler g_handler{"radiredide", 1, {nullptr, &take, &take_zeroed, &retake, &give}};

// NumPy's PyDataMem_SetHandler, and the capsule of the module's handler; null
// where they are not installed.
using SetHandler = PyObject* (*)(PyObject*);
SetHandler g_set_handler = nullptr;
PyObject* g_capsule = nullptr;

// Slots of NumPy's C API table (numpy/__multiarray_api.h).
constexpr int kFeatureVersionSlot = 211;                 // PyArray_GetNDArrayCFeatureVersion
constexpr int kSetHandlerSlot = 304;                     // PyDataMem_SetHandler, from NumPy 1.22 on
constexpr unsigned kHandlerFeatureVersion = 0x0000000f;  // NumPy 1.22's C API

SetHandler look_up() {
  PyObject* mod = PyImport_ImportModule("numpy._core.multiarray");
  if (mod == nullptr) return nullptr;
  PyObject* cap = PyObject_GetAttrString(mod, "_ARRAY_API");
  Py_DECREF(mod);
  if (cap == nullptr) return nullptr;
  void** table = static_cast<void**>(PyCapsule_GetPointer(cap, nullptr));
  Py_DECREF(cap);  // the module keeps the capsule, and the table with it
  if (table == nullptr) return nullptr;
  const auto feature = reinterpret_cast<unsigned (*)()>(table[kFeatureVersionSlot]);
  if (feature() < kHandlerFeatureVersion) return nullptr;
  return reinterpret_cast<SetHandler>(table[kSetHandlerSlot]);
}

}  // namespace

void install() {
  if (!kMapLargeBuffers || g_set_handler != nullptr) return;
  const SetHandler set = look_up();
  PyObject* capsule = set != nullptr ? PyCapsule_New(&g_handler, "mem_handler", nullptr) : nullptr;
  if (capsule == nullptr) {
    PyErr_Clear();  // results stay NumPy's
    return;
  }
  g_capsule = capsule;  // kept for the life of the process
  g_set_handler = set;
}

bool wanted(std::size_t bytes) {
  return g_set_handler != nullptr && bytes >= kMapFrom && bytes <= kResultCacheBytes - kHeader;
}

Scope::Scope(std::size_t bytes) {
  if (!wanted(bytes)) return;
  previous_ = g_set_handler(g_capsule);
  if (previous_ == nullptr) PyErr_Clear();  // NumPy's own memory, as without the hooks
}

Scope::~Scope() {
  if (previous_ == nullptr) return;
  PyObject* mine = g_set_handler(previous_);
  if (mine == nullptr) PyErr_Clear();
  Py_XDECREF(mine);
  Py_DECREF(previous_);
}

std::size_t array_bytes(const std::vector<Py_ssize_t>& shape, std::size_t item) {
  std::size_t bytes = item;
  for (const Py_ssize_t n : shape) {
    if (n < 0 || __builtin_mul_overflow(bytes, static_cast<std::size_t>(n), &bytes)) return 0;
  }
  return bytes;
}

}  // namespace radiredide::result_memory
