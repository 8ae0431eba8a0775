/*
 * Converts paths between the host's str and the file system's bytes with the host's file-system
 * codec, then works on those bytes lexically. fs_path and py_path are the two directions of the
 * conversion. os_path adds a NUL check for paths bound for system calls, and fs_name turns an
 * encoding failure into no name rather than an error. absolute_normalized is the one helper that
 * reads the system's state, the current directory, and only for a relative path.
 */
#include "common/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/errors.h"
#include "common/os_error.h"

namespace brenvik {

std::string fs_path(py::handle path) {
    PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (encoded == nullptr) throw py::error_already_set();
    py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
    return std::string(bytes);
}

std::string os_path(py::handle path) {
    std::string bytes = fs_path(path);
    // The check runs on the encoded bytes, so a str holding a NUL code point is caught here as
    // well.
    if (bytes.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    return bytes;
}

std::optional<std::string> fs_name(py::handle name) {
    PyObject* encoded = PyUnicode_EncodeFSDefault(name.ptr());
    if (encoded == nullptr) {
        // Only an encoding failure means that no entry can carry the name; any other error
        // propagates.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    std::string bytes(py::reinterpret_steal<py::bytes>(encoded));
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    return bytes;
}

py::str py_path(const std::string& path) {
    PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

namespace {

std::string current_directory() {
    std::vector<char> buffer(4096);
    // On ERANGE the buffer doubles (4096, 8192, 16384, ...) until the path fits; any other errno
    // throws OsError naming ".".
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) raise_os_error(errno, ".");
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

}  // namespace

std::string absolute_normalized(const std::string& path) {
    std::string full = (!path.empty() && path[0] == '/') ? path : path_join(current_directory(), path);
    std::vector<std::string> segments;
    size_t start = 0;
    // The <= also visits the empty segment after a trailing slash. Empty segments are dropped
    // below, so "/a//b/../c/" gives the segments a and c, and the result "/a/c".
    while (start <= full.size()) {
        size_t end = full.find('/', start);
        if (end == std::string::npos) end = full.size();
        std::string segment = full.substr(start, end - start);
        if (segment == "..") {
            // A ".." at the root stays at the root, so "/.." gives "/".
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(std::move(segment));
        }
        start = end + 1;
    }
    std::string result;
    for (const auto& segment : segments) result += "/" + segment;
    return result.empty() ? "/" : result;
}

std::string path_join(const std::string& head, const std::string& tail) {
    if (!tail.empty() && tail[0] == '/') return tail;
    // An empty head gives the tail unchanged, with no leading slash added.
    if (head.empty() || head.back() == '/') return head + tail;
    return head + "/" + tail;
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

py::str base_name_of(py::handle path) { return py_path(base_name(fs_path(path))); }

bool is_plain_component(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Each single quote closes the quoted word, adds an escaped quote and reopens the word, so it's
// becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace brenvik
