"""Test stand-in for the model package (see ../README.md)."""
