// The one embedded interpreter of the process.
#pragma once

namespace zorvi::server::python {

// Starts the interpreter on the first call (without Python's signal handlers) and gives up the
// lock that starting leaves with the caller, so any thread may take it. Later calls return at
// once. The interpreter is never finalised.
void init_python_once();

// Starts the interpreter if needed, then gives SIGINT its default action back (a script may
// set its own handler later). Throws the Python error when that fails.
void reset_sigint_handler();

}  // namespace zorvi::server::python
