// The JSON side of the crash-safe replacement: whether the file about to be
// replaced still parses is asked of the host's json, with the interpreter
// lock held; the replacement itself runs without it.
#include "common/files.h"
#include "common/json.h"
#include "common/safe_write.h"

namespace brenvik {
namespace {

// A file that cannot be read is never replaced: whatever it holds would be
// lost unseen.
bool parses_as_json(const std::string& path) {
    std::string content = read_file(path);
    try {
        parse_json(decode_utf8(content, true));
        return true;
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_ValueError)) return false;
        throw;
    }
}

}  // namespace

void keep_aside_if_unparsable(const std::string& path, const FileIdentity* known_good) {
    if (!is_regular_file(path)) return;
    bool trusted = known_good != nullptr && same_identity(*known_good, identity_of(path));
    if (!trusted && !parses_as_json(path)) keep_aside(path);
}

void replace_json_file(const std::string& path, const std::string& content, FileIdentity* known_good) {
    keep_aside_if_unparsable(path, known_good);
    replace_file(path, content);
    if (known_good != nullptr) *known_good = identity_of(path);
}

}  // namespace brenvik
