"""The package's version, and the library major version it is written for."""

__version__ = "0.2.0"

# The package loads only a corvidu_io library of this major version: the exports and records
# it declares are those of this major version's header.
LIBRARY_MAJOR = 0
