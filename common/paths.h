// Lexical path helpers. Paths travel as the file system's bytes
// (os.fsencode form) inside C++ and as str on the Python side. The
// conversions between the two (fs_path, os_path, fs_name, py_path,
// base_name_of) run the host's file-system codec, so they need the
// interpreter and raise its errors; the rest is plain C++, and
// absolute_normalized throws OsError when the current directory cannot be
// read.
#pragma once

#include <optional>
#include <string>

#include "common/py.h"

namespace brenvik {

// str -> file-system bytes (surrogateescape), the way os.fsencode does it.
std::string fs_path(py::handle path);
// The bytes of a path that reaches the operating system: a NUL byte raises
// ValueError("embedded null byte"), as the host's own path functions do,
// before anything is done with the path.
std::string os_path(py::handle path);

// A name as the file system's bytes, or nothing when no directory entry can
// carry it: a character the file-system encoding cannot write (a lone
// surrogate) or a NUL byte.
std::optional<std::string> fs_name(py::handle name);

// File-system bytes -> str, the way os.fsdecode does it.
py::str py_path(const std::string& path);

// Absolute form: a relative path is taken against the current directory;
// repeated separators collapse, "." drops, ".." removes the segment before
// it, and no trailing separator stays. No link is resolved, no ~ expanded.
// A current directory that cannot be read throws OsError.
std::string absolute_normalized(const std::string& path);

// os.path.join for two parts: an absolute second part replaces the first.
std::string path_join(const std::string& head, const std::string& tail);

// Final component: everything after the last separator.
std::string base_name(const std::string& path);

// Final component of a str path, as str (a case directory -> its case name).
py::str base_name_of(py::handle path);

// One plain directory entry name: not empty, ".", "..", and without "/" or NUL.
bool is_plain_component(const std::string& name);

// POSIX single-quoted shell word: nothing inside is expanded or executed.
std::string shell_quote(const std::string& text);

}  // namespace brenvik
