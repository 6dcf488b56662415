"""What a child process writes to its standard output and error, read while it runs."""

import os
import tempfile


class ProcessOutput:
    """A temporary file the child writes through a descriptor of its own, opened for appending.

    A file shared with the child through one descriptor shares its offset too: a read that
    seeks to the start while the child writes sends the child's line to the start of the file,
    over lines written before. Here every write of the child lands at the end, and reads take
    the file at an offset of their own."""

    def __init__(self):
        self._file = tempfile.TemporaryFile()
        self._child = os.open(f"/proc/self/fd/{self._file.fileno()}", os.O_WRONLY | os.O_APPEND)

    def for_child(self):
        """The descriptor to give the child as its standard output."""
        return self._child

    def started(self):
        """Once the child holds its copy of the descriptor, ours is not needed."""
        if self._child is not None:
            os.close(self._child)
            self._child = None

    def text(self):
        if self._file.closed:
            return ""
        fd = self._file.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0).decode("utf-8", "replace")

    def close(self):
        self.started()
        self._file.close()
