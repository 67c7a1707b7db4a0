#pragma once

// Replaces the global operator new of the one test program that includes this header, so a test
// can measure what an input costs: `bytes_allocated_by(f)` runs f and returns the bytes it asked
// for. Include it from exactly one file of a test program.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace quillmere::test::detail {
inline bool counting = false;
inline std::size_t allocated = 0;
}  // namespace quillmere::test::detail

// The replacement pairs malloc with free throughout; GCC cannot see that across inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (quillmere::test::detail::counting) quillmere::test::detail::allocated += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quillmere::test {

template <class F>
std::size_t bytes_allocated_by(F&& f) {
  detail::allocated = 0;
  detail::counting = true;
  f();
  detail::counting = false;
  return detail::allocated;
}

}  // namespace quillmere::test
