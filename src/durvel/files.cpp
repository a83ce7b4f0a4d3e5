#include "durvel/files.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/text.h"

namespace tovra::durvel {

namespace fs = std::filesystem;
using text::os_error;

Result<platform::Fd> open_regular(const fs::path& path, int flags) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open; it does nothing
  // for a regular file.
  platform::Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return err(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(os_error(errno));
  if (!S_ISREG(st.st_mode)) return err(os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<fs::path> make_run_folder(const fs::path& parent) {
  std::string tmpl = (parent / ".run-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return err(os_error(errno));
  return fs::path(tmpl);
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    if (w == 0) return err(os_error(EIO));
    done += static_cast<std::size_t>(w);
  }
  return {};
}

Result<void> copy_into_new_file(int from, std::uint64_t size, const fs::path& to) {
  platform::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.valid()) return err(os_error(errno));
  off_t offset = 0;
  std::uint64_t left = size;
  bool use_sendfile = true;
  std::vector<char> buf;
  while (left > 0) {
    if (use_sendfile) {
      const ssize_t n =
          ::sendfile(out.get(), from, &offset,
                     static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        use_sendfile = false;
        continue;
      }
      if (n == 0) return err(std::string(FILE_SHRANK));
      return err(os_error(errno));
    }
    buf.resize(1 << 20);
    const ssize_t n = ::pread(from, buf.data(), std::min<std::uint64_t>(left, buf.size()), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    if (n == 0) return err(std::string(FILE_SHRANK));
    if (auto w = write_all(out.get(), buf.data(), static_cast<std::size_t>(n)); !w) return w;
    offset += n;
    left -= static_cast<std::uint64_t>(n);
  }
  if (::close(out.release()) != 0) return err(os_error(errno));
  return {};
}

void remove_quietly(const fs::path& file, const fs::path& run_folder) {
  if (!file.empty()) (void)::unlink(file.c_str());
  if (!run_folder.empty()) (void)::rmdir(run_folder.c_str());
}

}  // namespace tovra::durvel
