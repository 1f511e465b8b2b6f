// Record files written by a temporary file and a rename.

#include "sorvex/optimizer/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include <fmt/format.h>

#include "sorvex/py_format.h"

namespace sorvex::optimizer {

namespace {

std::string reason(int error) { return std::strerror(error); }

// Creates the temporary file beside `path`; its name in `temp`. Retries on a name that
// exists already (another writer, or something planted there).
int create_temp(const std::filesystem::path& path, std::filesystem::path& temp) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = path.parent_path() / fmt::format(".{}.{:016x}.tmp", path.filename().string(), random());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

void write_file_safely(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path temp;
  const int fd = create_temp(path, temp);
  if (fd < 0) throw FileWriteError(reason(errno));
  const auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw FileWriteError(reason(error));
  };
  // The mode of a new file is cut by the umask; the record files are the user's alone.
  if (::fchmod(fd, 0600) != 0) fail(errno);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw FileWriteError(reason(error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw FileWriteError(reason(error));
  }
}

bool write_file_or_warn(const Logger& log, const std::filesystem::path& path, std::string_view content) {
  try {
    write_file_safely(path, content);
    return true;
  } catch (const FileWriteError& e) {
    log.warning(Code{36}, "Could not write {}: {}", path.string(), e.what());
    return false;
  }
}

RuntimeError os_error(int error, const std::filesystem::path& path) {
  return RuntimeError(fmt::format("[Errno {}] {}: {}", error, std::strerror(error), py_format::str_repr(path.string())));
}

std::string read_to_end(int fd, const std::filesystem::path& path) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, path);
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace sorvex::optimizer
