// File-system operations on file-system paths (bytes). No Python value or
// error: failures throw OsError (common/os_error.h) with errno and the file
// name. Their one dealing with the host is that whole-file reads, copies,
// writes and tree removals run with the interpreter lock released.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace brenvik {

bool is_regular_file(const std::string& path);   // follows links
bool is_directory(const std::string& path);      // follows links
bool path_exists(const std::string& path);       // lstat: a broken link exists
bool is_symbolic_link(const std::string& path);  // lstat
long long file_size(const std::string& path);    // follows links

// Whole content; std::nullopt with `error_number` set when the file cannot
// be opened or read.
std::optional<std::string> try_read_file(const std::string& path, int& error_number);
std::string read_file(const std::string& path);

// mkdir -p; an existing directory is accepted, anything else at a path fails.
void make_dirs(const std::string& path);
// mkdir of a new directory; an existing entry fails with FileExistsError.
void make_dir_new(const std::string& path);

std::vector<std::string> list_directory(const std::string& path);

// The names of the directories directly inside `path` (a link to a
// directory counts), from one listing: only links and entries whose type the
// listing does not tell are looked at one by one. Nothing when the directory
// cannot be listed.
std::optional<std::unordered_set<std::string>> subdirectory_names(const std::string& path);

// Removes a file or link (never a directory); absence is no error.
void remove_file_if_present(const std::string& path);

// rename(2): false, with nothing changed, when `from` does not exist; of
// two callers renaming one file away, exactly one gets true.
bool rename_if_present(const std::string& from, const std::string& to);

// Removes a directory that is empty; absence is no error, and a directory
// that holds anything stays as it is.
void remove_directory_if_empty(const std::string& path);

// Removes a file, or a directory with everything in it; links are removed,
// never followed; absence is no error.
void remove_tree(const std::string& path);

void set_mode(const std::string& path, unsigned mode);

// Copies content, permission bits and access and modification times,
// replacing an existing file at the target.
void copy_file_with_metadata(const std::string& source, const std::string& target);

// Writes the whole content to a new file (created or truncated), in place.
void write_file_in_place(const std::string& path, const std::string& content);

}  // namespace brenvik
