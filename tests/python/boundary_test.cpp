// The module's boundary pieces tested inside an embedded interpreter: the guard that turns
// a C++ exception into the internal-failure exception, and the borrow rules.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "tarvik/python_ffi/object.h"

namespace tarvik::python_ffi {
namespace {

class InterpreterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Py_InitializeEx(0); }
  void TearDown() override { Py_FinalizeEx(); }
};

const ::testing::Environment* const INTERPRETER =
    ::testing::AddGlobalTestEnvironment(new InterpreterEnvironment);

// Holds the pending exception's class, as an owned reference, and its str() text.
struct Raised {
  Ref type;
  std::string message;
};

// PyErr_Fetch hands over three references and clears the error indicator. The Refs release them on
// return. The UTF-8 text is copied into the std::string while `text` still owns it, and the
// message is empty when there is no value or str() fails.
Raised fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  Ref value_ref(value);
  Ref traceback_ref(traceback);
  Ref text(value != nullptr ? PyObject_Str(value) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  return Raised{Ref(type), utf8 != nullptr ? utf8 : ""};
}

TEST(Guard, CppExceptionBecomesTheInternalFailure) {
  // The message of a std::exception becomes the message of the internal-failure exception.
  PyObject* result = guarded([]() -> PyObject* { throw std::logic_error("broken invariant"); });
  EXPECT_EQ(result, nullptr);
  Raised first = fetch();
  ASSERT_TRUE(first.type);
  auto* type = reinterpret_cast<PyTypeObject*>(first.type.get());
  EXPECT_EQ(first.message, "broken invariant");
  // Derived directly from BaseException, so `except Exception` does not swallow it.
  EXPECT_EQ(type->tp_base, reinterpret_cast<PyTypeObject*>(PyExc_BaseException));
  // PyErr_GivenExceptionMatches also accepts subclasses, so this rules out any descent from
  // Exception.
  EXPECT_FALSE(PyErr_GivenExceptionMatches(first.type.get(), PyExc_Exception));

  EXPECT_EQ(guarded([]() -> PyObject* { throw 42; }), nullptr);
  Raised second = fetch();
  EXPECT_EQ(second.type.get(), first.type.get()) << "the class is created once";
  EXPECT_EQ(second.message, "unknown error");

  EXPECT_EQ(guarded([]() -> PyObject* { throw std::runtime_error("bad \xff byte"); }), nullptr);
  // The 0xff byte is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(fetch().message, "bad \xef\xbf\xbd byte");
}

TEST(Guard, ExhaustedMemoryBecomesMemoryError) {
  // std::bad_alloc is mapped to the built-in MemoryError, not to the internal-failure class.
  EXPECT_EQ(guarded([]() -> PyObject* { throw std::bad_alloc(); }), nullptr);
  Raised raised = fetch();
  EXPECT_EQ(raised.type.get(), PyExc_MemoryError);
}

TEST(Guard, PassesResultsAndPythonErrorsThrough) {
  PyObject* value = guarded([] { return PyLong_FromLong(7); });
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(PyLong_AsLong(value), 7);
  Py_DECREF(value);

  // When the callable returns nullptr with a Python error already set, the guard passes that error
  // on unchanged.
  EXPECT_EQ(guarded([]() -> PyObject* {
              PyErr_SetString(PyExc_ValueError, "from Python");
              return nullptr;
            }),
            nullptr);
  Raised raised = fetch();
  EXPECT_EQ(raised.type.get(), PyExc_ValueError);
  EXPECT_EQ(raised.message, "from Python");
}

// Only two shared borrows may coexist. A refused acquire returns false, sets a RuntimeError
// mentioning "already borrowed", and leaves the count as it was.
TEST(Borrow, ConflictsFailAtOnceAndChangeNothing) {
  struct Case {
    const char* name;
    Borrow::Kind held;
    Borrow::Kind wanted;
    bool granted;
  };
  const Case cases[] = {
      {"shared beside shared", Borrow::Kind::Shared, Borrow::Kind::Shared, true},
      {"exclusive beside shared", Borrow::Kind::Shared, Borrow::Kind::Exclusive, false},
      {"shared beside exclusive", Borrow::Kind::Exclusive, Borrow::Kind::Shared, false},
      {"exclusive beside exclusive", Borrow::Kind::Exclusive, Borrow::Kind::Exclusive, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BorrowState state;
    {
      Borrow held(state, c.held);
      ASSERT_TRUE(held.acquire("T"));
      // The count is recorded after the first borrow is taken, so the checks below measure only
      // the second one.
      const Py_ssize_t before = state.count;
      {
        Borrow wanted(state, c.wanted);
        EXPECT_EQ(wanted.acquire("T"), c.granted);
        if (!c.granted) {
          EXPECT_EQ(state.count, before);
          Raised raised = fetch();
          EXPECT_EQ(raised.type.get(), PyExc_RuntimeError);
          EXPECT_NE(raised.message.find("already borrowed"), std::string::npos);
        }
      }
      // Once `wanted` is destroyed, the count is back to its earlier value, whether that borrow
      // was granted or refused.
      EXPECT_EQ(state.count, before);
    }
    // Once `held` is destroyed too, no borrow remains.
    EXPECT_EQ(state.count, 0);
  }
}

}  // namespace
}  // namespace tarvik::python_ffi
