#pragma once
// Writing the client's record files (request dumps, schedules, forecast caches) into a
// shared folder such as "/tmp" without trusting what already stands at the name.
//
// A file is written to a new temporary file in the same folder (created with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, named ".<name>.<random>.tmp", so it never
// matches a glob on the file names themselves) and then renamed over the name. A symbolic
// link at the name is replaced, never followed; readers see the old or the new content,
// never a part.

#include <filesystem>
#include <string>
#include <string_view>

#include "sorvex/errors.h"
#include "sorvex/logging_helpers.h"

namespace sorvex::optimizer {

// A file that could not be written; the text is the reason ("Is a directory", ...).
class FileWriteError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Replaces the file at `path` by `content` (byte for byte, mode 0600). FileWriteError with
// the reason when the temporary file cannot be made or written or the rename fails; the
// temporary file is removed then and whatever stood at `path` is left as it was.
void write_file_safely(const std::filesystem::path& path, std::string_view content);

// Reading files back: the error of a failed system call on `path`, in the form Python's
// OSError gives it ("[Errno 2] No such file or directory: '/tmp/x'").
RuntimeError os_error(int error, const std::filesystem::path& path);

// Everything from the read position of the open file `fd` to its end. Retries
// interrupted reads; os_error on any other failure. Does not close `fd`.
std::string read_to_end(int fd, const std::filesystem::path& path);

// write_file_safely; a failure logs warning 36 "Could not write <path>: <reason>" on `log`
// and returns false instead of raising.
bool write_file_or_warn(const Logger& log, const std::filesystem::path& path, std::string_view content);

}  // namespace sorvex::optimizer
