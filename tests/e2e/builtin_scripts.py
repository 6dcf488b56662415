"""The built-in Python scripts of scripts/, run from their source files for direct-call tests."""

import os
import pathlib
import types

SOURCE = pathlib.Path(os.environ.get("ZORVI_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
STAND_IN = SOURCE / "tests" / "py_stand_in"


def load_builtin_script(file_name):
    """The built-in script as a module of its own, named after its file."""
    path = SOURCE / "scripts" / file_name
    module = types.ModuleType(path.stem)
    module.__file__ = str(path)
    exec(compile(path.read_text(), str(path), "exec"), module.__dict__)
    return module
