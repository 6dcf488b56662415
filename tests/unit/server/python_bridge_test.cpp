// The Python bridge: settings conversion, error texts, the lock scope and NumPy hand-over.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "server/python/load_service.h"
#include "server/python/numpy_arrays.h"
#include "server/python/py_error.h"
#include "server/python/py_ref.h"
#include "server/python/toml_to_py.h"
#include "tests/unit/support/error_of.h"

namespace zorvi::server::python {
namespace {

// Runs Python statements in a fresh namespace and returns the value of `result`.
PyRef eval(const std::string& statements) {
  PyLockScope lock;
  PyRef globals = PyRef::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  // One dict serves as globals and locals, so functions and classes defined here find the other
  // top-level names, as they would in a module.
  PyRef done =
      PyRef::steal(PyRun_String(statements.c_str(), Py_file_input, globals.get(), globals.get()));
  if (!done) throw_script_error();
  // The dict lends its reference; borrow takes one of the caller's own, which outlives the
  // namespace.
  return PyRef::borrow(PyDict_GetItemString(globals.get(), "result"));
}

// Takes the lock itself, and scopes nest, so tests may call it with or without the lock held.
std::string repr(PyObject* object) {
  PyLockScope lock;
  PyRef text = PyRef::steal(PyObject_Repr(object));
  return PyUnicode_AsUTF8(text.get());
}

// The script-error text of the exception that `statements` raise.
std::string script_error_of(const std::string& statements) {
  return testing::error_of<Error>([&] { eval(statements); });
}

TomlValue v(auto x) {
  return TomlValue{x};
}

// The integer -9007199254740993 is -(2^53 + 1), which a double cannot hold, so a detour through
// float would show. Tables come out in key order by byte, whatever order they are written in: z, a
// becomes 'a', 'z', and 'B' precedes 'b'.
TEST(TomlToPy, ValuesBecomeTheirPythonTypes) {
  TomlTable nested{{"z", v(int64_t{1})}, {"a", v(std::string("x"))}};
  const struct {
    TomlValue value;
    std::string repr;
  } cases[] = {
      {v(std::string("text \"q\"")), "'text \"q\"'"},
      {v(int64_t{-9007199254740993}), "-9007199254740993"},
      {v(0.25), "0.25"},
      {v(true), "True"},
      {v(false), "False"},
      {v(TomlArray{v(1.5)}), "[1.5]"},
      {v(TomlArray{}), "[]"},
      {v(TomlArray{v(int64_t{1}), v(std::string("b")), v(TomlArray{v(false)})}),
       "[1, 'b', [False]]"},
      {v(nested), "{'a': 'x', 'z': 1}"},
      {v(TomlTable{{"b", v(nested)}, {"B", v(int64_t{2})}}), "{'B': 2, 'b': {'a': 'x', 'z': 1}}"},
  };
  for (const auto& c : cases) {
    PyLockScope lock;
    EXPECT_EQ(repr(toml_to_py(c.value).get()), c.repr);
  }
}

// The refusal must reach a date at any depth: bare, beside an integer in an array, and under two
// tables and two arrays.
TEST(TomlToPy, DateTimeAnywhereIsRefused) {
  const TomlValue date = v(TomlDateTime{"1979-05-27T07:32:00Z"});
  const TomlValue cases[] = {
      date,
      v(TomlArray{v(int64_t{1}), date}),
      v(TomlTable{{"a", v(TomlTable{{"b", v(TomlArray{v(TomlArray{date})})}})}}),
  };
  for (const auto& value : cases) {
    PyLockScope lock;
    EXPECT_EQ(testing::error_of<Error>([&] { toml_to_py(value); }),
              "unsupported value type DateTime");
    // The refusal is a C++ error alone; a Python exception left pending would surface in some
    // later, unrelated call.
    EXPECT_FALSE(PyErr_Occurred());
  }
}

TEST(TomlToPy, AbsentTableIsAnEmptyDict) {
  PyLockScope lock;
  EXPECT_EQ(repr(py_settings_dict(std::nullopt).get()), "{}");
  EXPECT_EQ(repr(py_settings_dict(TomlTable{{"k", v(int64_t{3})}}).get()), "{'k': 3}");
}

// The text has the exception line first, then Python's traceback, which ends with the same line
// again. Calling rfind with position 0 is a starts-with test, and 17 is the length of "ValueError:
// boom" with its newline.
TEST(PyErrors, ScriptErrorEndsWithTheExceptionLine) {
  const std::string text = script_error_of("def f():\n    raise ValueError('boom')\nf()\n");
  EXPECT_EQ(text.rfind("ValueError: boom\nTraceback (most recent call last):\n", 0), 0u) << text;
  EXPECT_NE(text.find("in f\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 17), "ValueError: boom\n") << text;
}

// Three ways to lose the traceback: format_exception returns a string instead of a list, raises,
// or returns a list with a number in it. The exception line survives each time. The first case
// also breaks str() and sets a qualified name, which appears in place of the class name.
TEST(PyErrors, FallbackTexts) {
  const struct {
    const char* statements;
    const char* expected;
  } cases[] = {
      {"class Odd(Exception):\n    def __str__(self):\n        raise RuntimeError()\n"
       "class Outer:\n    Odd = Odd\nOdd.__qualname__ = 'Outer.Odd'\n"
       "import traceback\ntraceback.format_exception = lambda *a: 'one string'\n"
       "raise Odd()\n",
       "Outer.Odd: <exception str() failed>\nno traceback"},
      {"import traceback\n"
       "def broken(*a):\n    raise TypeError('no')\n"
       "traceback.format_exception = broken\nraise KeyError('k')\n",
       "KeyError: 'k'\nno traceback"},
      {"import traceback\ntraceback.format_exception = lambda *a: ['a', 3]\n"
       "raise OSError('x')\n",
       "OSError: x\nno traceback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(script_error_of(c.statements), c.expected);
    // The cases patch the traceback module of the whole process; reloading it puts the real
    // format_exception back before the next case or test.
    eval("import importlib, traceback\nimportlib.reload(traceback)\n");
  }
}

TEST(PyErrors, PythonErrorHasNoTraceback) {
  PyLockScope lock;
  PyRef none = PyRef::steal(PyObject_GetAttrString(Py_None, "missing"));
  ASSERT_FALSE(none);
  EXPECT_EQ(testing::error_of<Error>([] { throw_python_error(); }),
            "AttributeError: 'NoneType' object has no attribute 'missing'");
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(LoadPyService, UnreadableScriptsNameTheirPath) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zorvi_load_service_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Byte E9 opens a three-byte UTF-8 sequence, and the quote after it cannot continue one. The
  // temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(dir / "latin1.py", std::ios::binary) << "x = '\xe9'\n";
  // The message is the path in quotes, with quotes inside it escaped; the reason is the one cause.
  const struct {
    std::string path;
    std::string message;
    std::string cause;
  } cases[] = {
      {(dir / "absent.py").string(), "\"" + (dir / "absent.py").string() + "\"",
       "No such file or directory"},
      {(dir / "say \"hi\".py").string(), "\"" + dir.string() + "/say \\\"hi\\\".py\"",
       "No such file or directory"},
      {(dir / "latin1.py").string(), "\"" + (dir / "latin1.py").string() + "\"",
       "stream did not contain valid UTF-8"},
      {dir.string(), "\"" + dir.string() + "\"", "Is a directory"},
  };
  for (const auto& c : cases) {
    try {
      load_py_service("voice.py", "", c.path, std::nullopt, std::nullopt);
      ADD_FAILURE() << "loaded " << c.path;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.causes(), std::vector<std::string>{c.cause});
    }
  }
  std::filesystem::remove_all(dir);
}

// Each object is what the script's init returned. Without a batch, init gets the config alone, as
// in the first script; with one, as in the second, the batch comes first.
TEST(LoadPyService, EachScriptRunsInAModuleOfItsOwn) {
  const std::string first = "SHARED = 'first'\ndef init(config):\n    return lambda: SHARED\n";
  const std::string second =
      "def init(batch, config):\n"
      "    assert 'SHARED' not in globals()\n"
      "    return (batch, config, __name__)\n";
  PyService a = load_py_service("a.py", first, std::nullopt, std::nullopt, std::nullopt);
  PyService b = load_py_service("b.py", second, std::nullopt, TomlTable{{"k", v(true)}}, 4);
  PyLockScope lock;
  EXPECT_EQ(repr(b.object.get()), "(4, {'k': True}, 'foo')");
  // Called after the second load: the lambda still finds SHARED in its own module's globals.
  PyRef shared = PyRef::steal(PyObject_CallNoArgs(a.object.get()));
  EXPECT_EQ(repr(shared.get()), "'first'");
}

// held() is the class's own record and PyGILState_Check asks Python; both must still say yes after
// the inner scope ends, since only the outer one may give the lock back.
TEST(PyLockScope, NestedScopesTakeTheLockOnce) {
  EXPECT_FALSE(PyLockScope::held());
  {
    PyLockScope outer;
    EXPECT_TRUE(PyLockScope::held());
    EXPECT_TRUE(PyGILState_Check());
    {
      PyLockScope inner;
      EXPECT_TRUE(PyGILState_Check());
    }
    EXPECT_TRUE(PyLockScope::held());
    EXPECT_TRUE(PyGILState_Check());
  }
  EXPECT_FALSE(PyLockScope::held());
  // Another thread can take the lock now: this one gave it back.
  bool ran = false;
  // If this thread still had the lock, the new scope would block and join would not return, so a
  // failure here shows as a hang.
  std::thread([&] {
    PyLockScope lock;
    ran = PyGILState_Check();
  }).join();
  EXPECT_TRUE(ran);
}

// A reference may be dropped by a thread without the lock, where touching the count is not
// allowed. It is queued instead, and the count falls when some thread next opens a scope.
TEST(PyLockScope, ReferencesDroppedWithoutTheLockWaitForTheNextScope) {
  PyRef list = eval("result = [1, 2]\n");
  PyObject* raw = list.get();
  Py_ssize_t before;
  {
    PyLockScope lock;
    before = Py_REFCNT(raw);
  }
  {
    PyRef extra;
    {
      PyLockScope lock;
      extra = PyRef::borrow(raw);
    }
    std::thread([&] { extra.reset(); }).join();  // a thread that never took the lock
  }
  // Exactly one, because the scopes above have already emptied the queue of whatever was left
  // earlier.
  EXPECT_EQ(pending_release_count(), 1u);
  std::thread([&] {
    PyLockScope lock;  // any thread's next scope releases the queue first
    EXPECT_EQ(pending_release_count(), 0u);
    EXPECT_EQ(Py_REFCNT(raw), before);
  }).join();
  PyLockScope lock;
  // Explicit, because the scope ends before list would be destroyed and the drop would then be
  // queued.
  list.reset();  // under the lock: released at once
  EXPECT_EQ(pending_release_count(), 0u);
}

TEST(NumpyArrays, OwnedBufferIsAWritableViewWithABase) {
  std::vector<float> samples{0.5f, -1.0f, 2.0f};
  // Moving a vector keeps its buffer, so this pointer stays good for as long as the array's base
  // owns it.
  const float* data = samples.data();
  PyLockScope lock;
  PyRef array = numpy_own(std::move(samples));
  PyRef globals = PyRef::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "a", array.get());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef done = PyRef::steal(
      PyRun_String("import numpy as np\n"
                   "a[0] += 1\n"
                   "result = (a.dtype == np.float32, a.shape, a.strides, a.flags.writeable,\n"
                   "          a.base is not None, a.tolist())\n",
                   Py_file_input, globals.get(), globals.get()));
  ASSERT_TRUE(done) << (PyErr_Print(), "");
  EXPECT_EQ(repr(PyDict_GetItemString(globals.get(), "result")),
            "(True, (3,), (4,), True, True, [1.5, -1.0, 2.0])");
  EXPECT_EQ(data[0], 1.5f);  // no copy: the script wrote the server's buffer
  EXPECT_THROW(numpy_own(std::vector<float>(6), {4, 2}), Error);
  EXPECT_EQ(repr(numpy_own(std::vector<std::uint8_t>{1, 2, 3, 4}, {2, 2}).get()),
            "array([[1, 2],\n       [3, 4]], dtype=uint8)");
}

TEST(NumpyArrays, ViewSharesServerMemory) {
  std::vector<std::int32_t> buffer(6, 0);
  PyLockScope lock;
  // The view owns nothing, so buffer must outlive it, as the declaration order ensures here. Index
  // [1, 2] in two rows of three is element 1 * 3 + 2 = 5.
  PyRef view = numpy_view(buffer.data(), {2, 3});
  PyRef globals = PyRef::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "a", view.get());
  PyRef done =
      PyRef::steal(PyRun_String("a[1, 2] = 7\n", Py_file_input, globals.get(), globals.get()));
  ASSERT_TRUE(done);
  EXPECT_EQ(buffer[5], 7);
}

// Type and dimension count are checked without conversion: a list, a float64 array or a big-endian
// one is refused. Contiguous memory is enough, so the transposed array passes, and its values come
// in memory order, 0 to 5, not row by row (0, 3, 1, 4, 2, 5).
TEST(NumpyArrays, ReturnedArrayChecks) {
  const struct {
    const char* expression;
    std::optional<int> ndim;
    std::string error;  // empty: accepted
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
  } cases[] = {
      {"np.arange(6, dtype=np.float32).reshape(2, 3)",
       std::nullopt,
       "",
       {2, 3},
       {0, 1, 2, 3, 4, 5}},
      {"np.arange(6, dtype=np.float32).reshape(2, 3).T",
       std::nullopt,
       "",
       {3, 2},
       {0, 1, 2, 3, 4, 5}},
      {"np.arange(6, dtype=np.float32).reshape(2, 3)", 2, "", {2, 3}, {0, 1, 2, 3, 4, 5}},
      {"np.zeros((1, 0, 4), np.float32)", std::nullopt, "", {1, 0, 4}, {}},
      {"np.array(3.0, np.float32)", std::nullopt, "", {}, {3}},
      {"np.float32(3.0)",
       std::nullopt,
       "failed to downcast to numpy.ndarray[float32, ndim=any], got numpy.float32",
       {},
       {}},
      {"np.ma.masked_array(np.ones(2, np.float32))", std::nullopt, "", {2}, {1, 1}},
      {"np.arange(6, dtype=np.float32)[::2]",
       std::nullopt,
       "The given array is not contiguous",
       {3},
       {}},
      {"np.zeros(3)",
       std::nullopt,
       "failed to downcast to numpy.ndarray[float32, ndim=any], got numpy.ndarray[float64, ndim=1]",
       {},
       {}},
      {"np.zeros(3, '>f4')",
       std::nullopt,
       "failed to downcast to numpy.ndarray[float32, ndim=any], got numpy.ndarray[>f4, ndim=1]",
       {},
       {}},
      {"[1.0, 2.0]",
       std::nullopt,
       "failed to downcast to numpy.ndarray[float32, ndim=any], got list",
       {},
       {}},
      {"None",
       std::nullopt,
       "failed to downcast to numpy.ndarray[float32, ndim=any], got NoneType",
       {},
       {}},
      {"np.zeros(3, np.float32)",
       2,
       "failed to downcast to numpy.ndarray[float32, ndim=2], got numpy.ndarray[float32, ndim=1]",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    PyRef value = eval(std::string("import numpy as np\nresult = ") + c.expression + "\n");
    // This scope ends before value does, so that reference is queued for the next scope.
    PyLockScope lock;
    try {
      ReturnedArray array = ReturnedArray::downcast<float>(value.get(), c.ndim);
      EXPECT_EQ(array.shape(), c.shape);
      EXPECT_EQ(array.copy_out<float>(), c.values);
      EXPECT_EQ(c.error, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

}  // namespace
}  // namespace zorvi::server::python
