// Exhausted memory never ends the interpreter: every entry point of the module, run inside an
// embedded interpreter with its C++ allocations made to fail, raises MemoryError (and only
// then), never the internal-failure exception, and never terminates the process.
#include <gtest/gtest.h>

#include <string>

#include "tarvik/python_ffi/python.h"
#include "support/alloc_fault.h"

extern "C" PyObject* PyInit_vantor_tarvik();

namespace {

using namespace tarvik::testing;

// The module `alloc_fault` that the Python side of the test drives the injection with.
PyObject* py_fail_after(PyObject*, PyObject* arg) {
  // PyLong_AsLong reports a non-integer or out-of-range argument by returning -1 with an error
  // set, and -1 leaves the countdown disarmed; returning nullptr in that case makes the Python
  // call raise that error.
  fail_allocation_after(PyLong_AsLong(arg));
  return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
}
PyObject* py_fail_from(PyObject*, PyObject* arg) {
  // PyLong_AsSize_t reports failure through the error indicator, so the function returns nullptr
  // whenever the conversion left an error pending.
  fail_allocations_from(PyLong_AsSize_t(arg));
  return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
}
// This is the `failed` callback that check() and the rendering loop pass around. It disarms every
// kind of injection and tells Python, as a bool, whether an armed failure fired.
PyObject* py_stop(PyObject*, PyObject*) { return PyBool_FromLong(stop_failing() ? 1 : 0); }
PyObject* py_start_counting(PyObject*, PyObject*) {
  start_counting();
  return Py_NewRef(Py_None);
}
PyObject* py_stop_counting(PyObject*, PyObject*) { return PyLong_FromLong(stop_counting()); }

// METH_O functions receive their single argument directly, and METH_NOARGS functions receive
// nullptr as their second parameter. The all-null entry ends the table.
PyMethodDef ALLOC_FAULT_METHODS[] = {
    {"fail_after", py_fail_after, METH_O, nullptr},
    {"fail_from", py_fail_from, METH_O, nullptr},
    {"stop", py_stop, METH_NOARGS, nullptr},
    {"start_counting", py_start_counting, METH_NOARGS, nullptr},
    {"stop_counting", py_stop_counting, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef ALLOC_FAULT_MODULE = {PyModuleDef_HEAD_INIT, "alloc_fault", nullptr, -1,
                                  ALLOC_FAULT_METHODS, nullptr, nullptr, nullptr, nullptr};

PyObject* init_alloc_fault() { return PyModule_Create(&ALLOC_FAULT_MODULE); }

class InterpreterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Inittab entries must be added before Py_InitializeEx. They let `import vantor_tarvik` and
    // `import alloc_fault` resolve to the functions linked into this program, with no shared
    // library to load.
    PyImport_AppendInittab("vantor_tarvik", &PyInit_vantor_tarvik);
    PyImport_AppendInittab("alloc_fault", &init_alloc_fault);
    // Passing 0 keeps Python from installing its own signal handlers in the test process.
    Py_InitializeEx(0);
  }
  void TearDown() override { Py_FinalizeEx(); }
};

// Registering during static initialisation means the interpreter is up before the first test runs;
// gtest owns the environment object and calls TearDown after the last test.
const ::testing::Environment* const INTERPRETER =
    ::testing::AddGlobalTestEnvironment(new InterpreterEnvironment);

// Runs `code` in a fresh namespace; it leaves the list `failures` of what went wrong.
void run_python(const char* code) {
  // Each run gets a fresh namespace, so names such as `failures` never carry over from one test to
  // the next.
  PyObject* globals = PyDict_New();
  ASSERT_NE(globals, nullptr);
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  // Py_file_input runs the text as module statements. A nullptr result means an exception escaped
  // the Python side.
  PyObject* result = PyRun_String(code, Py_file_input, globals, globals);
  if (result == nullptr) {
    // PyErr_Print prints the traceback and also clears the pending error, so later tests start
    // with none set.
    PyErr_Print();
    ADD_FAILURE() << "the Python side raised";
  } else {
    Py_DECREF(result);
    // PyDict_GetItemString returns a borrowed reference, so `failures` is not released here.
    PyObject* failures = PyDict_GetItemString(globals, "failures");
    ASSERT_NE(failures, nullptr);
    for (Py_ssize_t i = 0; i < PyList_Size(failures); ++i) {
      // Each recorded entry becomes its own gtest failure, carrying the case name and the
      // allocation number.
      ADD_FAILURE() << PyUnicode_AsUTF8(PyList_GetItem(failures, i));
    }
  }
  Py_DECREF(globals);
}

// This shared prelude defines the token streams, stream() and read_all(). It also defines check(),
// which requires a call to raise MemoryError exactly when an injected failure fired. Because
// `failed` is alloc_fault.stop, injection is disarmed after every checked call, whether the call
// raised or not.
const char* const COMMON = R"py(
import alloc_fault
from vantor_tarvik import PyFilter, PyFilterOptions, render_qnr3, render_qnr4

failures = []

QNR3 = ["<|START_THINKING|>", "Let me ", "look.", "<|END_THINKING|>", "<|START_ACTION|>",
        '[{"tool_call_id": "0", "tool_name": "search", "parameters": {"q": "x"}}]',
        "<|END_ACTION|>", "<|START_RESPONSE|>", "Hello <co>wor", "ld</co: 0:[1,2]>", " again",
        "<|END_RESPONSE|>"]
SEARCH = ["Search: a|||b", "\nc"]
OPTIONS = PyFilterOptions().qnr3().stream_tool_actions().stream_processed_params()


def stream(options, tokens):
    f = PyFilter(options)
    results = [f.write_decoded(t) for t in tokens]
    results.append(f.flush_partials())
    return results


def read_all(r):
    return (r.content, r.reasoning,
            [(c.index, c.id, c.name, c.arguments, [(p.name, p.value_delta) for p in c.processed_params])
             for c in r.tool_calls],
            [(c.start_index, c.end_index, c.text, c.is_thinking,
              [(s.tool_call_index, s.tool_result_indices) for s in c.sources]) for c in r.citations],
            [(q.index, q.text) for q in r.search_queries])


def check(name, call, failed):
    try:
        call()
    except MemoryError:
        if not failed():
            failures.append(f"{name}: MemoryError though no allocation failed")
    else:
        if failed():
            failures.append(f"{name}: an allocation failed but the call succeeded")
)py";

// Each case is run once to count its C++ allocations, then rerun once per allocation with only
// that one failing. fail_after(n) fails the allocation that follows n successful ones, so a total
// of 3 reruns the case failing allocation 0, then 1, then 2. Later allocations succeed, so cleanup
// is not disturbed.
TEST(PythonAllocFailure, EveryFilterEntryPointRaisesMemoryError) {
  // The temporary std::string lives until run_python returns, which keeps the c_str() pointer
  // valid throughout the call.
  run_python((std::string(COMMON) + R"py(
RESULTS = stream(OPTIONS, QNR3) + stream(PyFilterOptions().search_query(), SEARCH)

CASES = {
    "PyFilterOptions and its builders": lambda: (
        PyFilterOptions().qnr3().qnr4().rag().multi_hop().search_query().with_chunk_size(3)
        .with_left_trimmed().with_right_trimmed().with_inclusive_stops(["a"])
        .with_exclusive_stops(["b"]).stream_tool_actions().stream_processed_params()
        .stream_non_grounded_answer().no_tools().remove_token("<|START_TEXT|>")),
    "PyFilter and its factories": lambda: (
        PyFilter(OPTIONS), PyFilter.qnr3(2), PyFilter.qnr4(), repr(PyFilter.qnr3())),
    "write_decoded and flush_partials": lambda: (
        stream(OPTIONS, QNR3), stream(PyFilterOptions().search_query(), SEARCH)),
    "process_full": lambda: PyFilter(OPTIONS).process_full(QNR3),
    "process_full_text": lambda: PyFilter(OPTIONS).process_full_text("".join(QNR3)),
    "classify_content_chunks": lambda: PyFilter(OPTIONS).classify_content_chunks(QNR3),
}

# Elements read from a result are views of its records: reading allocates Python objects only.
alloc_fault.start_counting()
read_all_results = [read_all(r) for r in RESULTS]
if alloc_fault.stop_counting() != 0:
    failures.append("result attributes: reading allocated in C++")

for name, call in CASES.items():
    alloc_fault.start_counting()
    call()
    total = alloc_fault.stop_counting()
    if total == 0:
        failures.append(f"{name}: no allocation to fail")
    for n in range(total):
        alloc_fault.fail_after(n)
        check(f"{name}, allocation {n} of {total}", call, alloc_fault.stop)
)py").c_str());
}

// Rendering meets exhausted memory as a large request failing while small ones succeed
// (failing a small allocation inside a JSON value's destructor would end the process):
// every allocation from a size on fails, for sizes that reach each stage of the call.
TEST(PythonAllocFailure, RenderingRaisesMemoryError) {
  // Every allocation of at least `size` bytes fails, with size doubling from 1024 up to 8 ×
  // len(prompt). For a prompt of 300,000 characters, that tries 12 sizes, from 1024 to 2,097,152.
  // Each render must either return the unchanged prompt with nothing fired, or raise MemoryError
  // with a failure fired. At least one size per renderer and engine must fail.
  run_python((std::string(COMMON) + R"py(
LONG = "x" * 100000
CONFIG = {
    "messages": [
        {"role": "user", "content": [{"type": "text", "text": LONG}]},
        {"role": "chatbot", "tool_calls": [{"id": "0", "name": "search", "parameters": '{"q": 1}'}]},
        {"role": "tool", "tool_call_id": "0", "content": [{"type": "text", "text": LONG}]},
    ],
    "available_tools": [{"name": "search", "description": "Searches.", "parameters": {"type": "object"}}],
    "documents": [{"title": "a", "text": LONG}],
}
for render in (render_qnr3, render_qnr4):
    for jinja in (False, True):
        config = dict(CONFIG, use_jinja=jinja)
        prompt = render(config)
        any_failed = False
        size = 1024
        while size <= 8 * len(prompt):
            alloc_fault.fail_from(size)
            try:
                same = render(config) == prompt
                failed = alloc_fault.stop()
                if failed or not same:
                    failures.append(f"{render.__name__}, jinja {jinja}, from {size} bytes: "
                                    "succeeded though an allocation failed or changed")
            except MemoryError:
                failed = alloc_fault.stop()
                any_failed = True
                if not failed:
                    failures.append(f"{render.__name__}: MemoryError though no allocation failed")
            size *= 2
        if not any_failed:
            failures.append(f"{render.__name__}, jinja {jinja}: no allocation was large enough")
)py").c_str());
}

}  // namespace
