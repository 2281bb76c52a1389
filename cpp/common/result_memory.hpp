#pragma once
// The memory of large result arrays.
//
// A result array is new memory in every call.  The C library gives a freed
// buffer of a few hundred KiB or more back to the system, so the next call's
// result of the same size faults its pages in again: a fifth of a pass of the
// demo on one thread, and far more when a team of threads faults in pages of
// one result at once.  A large result therefore takes its memory from NumPy
// allocator hooks of the module's own, set only while the module creates it:
// a mapping from a small process-wide cache (common/workspace.hpp), which
// takes the mapping back when NumPy frees the array.  The array is an
// ordinary NumPy array that owns its data; NumPy calls the same hooks for
// everything it does with that data later (a resize, the free).
#include <Python.h>

#include <cstddef>
#include <vector>

namespace radiredide::result_memory {

// Looks NumPy's allocator hooks up.  Called once, by the importing thread,
// with the interpreter lock; where NumPy has no hooks, results stay NumPy's.
void install();

// Whether a result of `bytes` takes its memory from the cache: from kMapFrom
// (common/workspace.hpp) on, where the hooks are installed, up to what the
// cache can keep.  Other results are NumPy's as before: a larger one would be
// given back when it is freed, and a result that NumPy zero-fills (as
// scatterc64's largest do) then faults in only the pages that are written.
bool wanted(std::size_t bytes);

// While it lives, the arrays that NumPy creates in the calling thread's
// context take their memory from the module's hooks, where a result of
// `bytes` is wanted (else it does nothing).  With the interpreter lock.
class Scope {
 public:
  explicit Scope(std::size_t bytes);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  PyObject* previous_ = nullptr;
};

// The bytes of a C-order array of `shape` with elements of `item` bytes; 0
// when a dimension is negative or the product overflows.
std::size_t array_bytes(const std::vector<Py_ssize_t>& shape, std::size_t item);

}  // namespace radiredide::result_memory
