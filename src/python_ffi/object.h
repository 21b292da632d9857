// Building blocks of the module's classes: owned references, the per-instance borrow state,
// the instance layout, cached heap types and the guard that turns C++ exceptions into the
// internal-failure exception.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <new>
#include <utility>

#include "tarvik/python_ffi/python.h"

namespace tarvik::python_ffi {

// An owned (strong) reference, released on scope exit unless handed on with release().
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : ptr_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : ptr_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    Py_XSETREF(ptr_, other.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(ptr_); }

  PyObject* get() const { return ptr_; }
  PyObject* release() { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  PyObject* ptr_ = nullptr;
};

// Shared borrows are counted; an exclusive borrow is marked as -1. The interpreter lock
// is held whenever the state is touched, so a plain integer suffices.
struct BorrowState {
  Py_ssize_t count = 0;
};

// Layout of every instance: the object header, the borrow state and the one C++ value.
template <typename T>
struct Instance {
  PyObject ob_base;
  BorrowState borrow;
  T value;
};

template <typename T>
Instance<T>* as_instance(PyObject* obj) {
  return reinterpret_cast<Instance<T>*>(obj);
}

// Holds a borrow of one instance for a scope. acquire() fails with RuntimeError set when
// the borrow conflicts with one already held; nothing is changed then.
class Borrow {
 public:
  enum class Kind { Shared, Exclusive };

  Borrow(BorrowState& state, Kind kind) : state_(state), kind_(kind) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() {
    if (held_) {
      if (kind_ == Kind::Exclusive) {
        state_.count = 0;
      } else {
        --state_.count;
      }
    }
  }

  bool acquire(const char* type_name) {
    if (kind_ == Kind::Exclusive) {
      if (state_.count != 0) {
        PyErr_Format(PyExc_RuntimeError, "%s object is already borrowed", type_name);
        return false;
      }
      state_.count = -1;
    } else {
      if (state_.count < 0) {
        PyErr_Format(PyExc_RuntimeError, "%s object is already borrowed exclusively", type_name);
        return false;
      }
      ++state_.count;
    }
    held_ = true;
    return true;
  }

 private:
  BorrowState& state_;
  Kind kind_;
  bool held_ = false;
};

// Returns the type object kept in `slot` (an entry of the module state), creating it from
// `spec` on first use. The spec's name is "vantor_tarvik.<Class>"; the type's own name is the
// bare class name.
PyTypeObject* cached_type(std::atomic<PyObject*>& slot, PyType_Spec& spec);

// Creates an instance of `type` holding `value` (moved or copied in); a new reference or
// nullptr with the interpreter's MemoryError set. Should copying the value throw, the half-made
// object is freed and the exception goes on.
template <typename T>
PyObject* new_instance(PyTypeObject* type, T&& value) {
  using V = std::decay_t<T>;
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) {
    return nullptr;
  }
  auto* inst = as_instance<V>(obj);
  new (&inst->borrow) BorrowState{};
  try {
    new (&inst->value) V(std::forward<T>(value));
  } catch (...) {
    // The value never existed, so tp_dealloc (which destroys it) must not run.
    type->tp_free(obj);
    Py_DECREF(type);
    throw;
  }
  return obj;
}

// tp_dealloc of every class: destroys the value, frees the object and drops the reference
// that each instance of a heap type holds on its type.
template <typename T>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_instance<T>(self)->value.~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// Raises the internal-failure exception with `message`.
void raise_internal_failure(const char* message);

// Makes sure the calling thread's C++ exception state exists before any work that can fail.
// The runtime keeps it in thread-local storage of its own library, which, loaded at run time
// with this module, may get a thread's block only on first use; were that first use the
// throw of exhausted memory, the block could not be allocated and the C library would end
// the process (exit status 127). So the first call on each thread asks for the state, and a
// flag of the thread's own says it was done. The flag lives in the static thread-local block
// that every thread has from its start (initial-exec), so reading it is one load and can
// never need an allocation, which a lazily allocated block of this module's own could.
inline void prepare_thread_exceptions() noexcept {
  [[gnu::tls_model("initial-exec")]] static thread_local bool prepared = false;
  if (!prepared) [[unlikely]] {
    [[maybe_unused]] abi::__cxa_eh_globals* volatile state = abi::__cxa_get_globals();
    prepared = true;
  }
}

// Runs `body` (returning a new reference or nullptr with an exception set) and turns any
// C++ exception that escapes it into a Python exception: exhausted memory into the
// interpreter's MemoryError, anything else into the internal-failure exception.
template <typename F>
PyObject* guarded(F&& body) noexcept {
  prepare_thread_exceptions();
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("unknown error");
  }
  return nullptr;
}

// Casts any C function to the pointer types of the interpreter's tables.
template <typename F>
void* slot_fn(F* fn) {
  return reinterpret_cast<void*>(fn);
}

template <typename F>
PyCFunction method_fn(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace tarvik::python_ffi
