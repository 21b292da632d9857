// Allocation-failure injection for tests: replaces the global operator new so that, once
// armed, either the n-th allocation after arming throws std::bad_alloc (once, with later ones
// succeeding, or from then on), or every allocation from a given size on does, as when one large request finds
// memory exhausted while small ones still succeed.
// The replacements are ordinary definitions: include this header in exactly one source file
// of a test program. The interpreter's own allocations do not go through operator new, so an
// embedded Python is not disturbed.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tarvik::testing {

struct AllocFault {
  long countdown = -1;  // allocations still to pass before the failing one; -1: disarmed
  bool sticky = false;  // once the countdown fails one, every later allocation fails too
  std::size_t failing_size = 0;  // allocations of at least this size fail; 0: none
  bool fired = false;   // an armed failure happened
  long counted = 0;     // allocations seen while counting
  bool counting = false;
};

inline AllocFault& alloc_fault() {
  static AllocFault state;
  return state;
}

// Arms the failure of the allocation that follows `n` successful ones.
inline void fail_allocation_after(long n) {
  alloc_fault().countdown = n;
  alloc_fault().sticky = false;
  alloc_fault().fired = false;
}

// Arms the failure of every allocation after `n` successful ones, as when memory is exhausted
// for good: cleanup that needs memory then fails too.
inline void fail_allocations_after(long n) {
  fail_allocation_after(n);
  alloc_fault().sticky = true;
}

// Arms the failure of every allocation of at least `size` bytes.
inline void fail_allocations_from(std::size_t size) {
  alloc_fault().failing_size = size;
  alloc_fault().fired = false;
}

// Disarms; returns whether an armed failure happened.
inline bool stop_failing() {
  alloc_fault().countdown = -1;
  alloc_fault().sticky = false;
  alloc_fault().failing_size = 0;
  return alloc_fault().fired;
}

inline void start_counting() {
  alloc_fault().counted = 0;
  alloc_fault().counting = true;
}

// Stops counting; returns the number of allocations since start_counting().
inline long stop_counting() {
  alloc_fault().counting = false;
  return alloc_fault().counted;
}

inline void* checked_allocation(std::size_t size) {
  AllocFault& state = alloc_fault();
  if (state.counting) ++state.counted;
  if (state.countdown == 0 || (state.failing_size != 0 && size >= state.failing_size)) {
    if (!state.sticky) state.countdown = -1;
    state.fired = true;
    throw std::bad_alloc();
  }
  if (state.countdown > 0) --state.countdown;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace tarvik::testing

void* operator new(std::size_t size) { return tarvik::testing::checked_allocation(size); }
void* operator new[](std::size_t size) { return tarvik::testing::checked_allocation(size); }
// The nothrow forms are left out of the injection: their callers (a sort's scratch buffer) are
// made to cope with NULL and carry on, so a failure there is no failure of the call.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
