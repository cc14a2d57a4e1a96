#include "platform/file_ops.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quellmark::platform {

namespace {

// The bytes of `in` from its offset to its end into `out`: through the kernel
// where it can, through a buffer where the file systems do not allow that.
bool copy_bytes(int in, int out, off_t size) {
  off_t left = size;
  while (left > 0) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n == 0) return true;  // the file shrank meanwhile: what there was is copied
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    break;
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

}  // namespace

Result<bool> copy_file(const char* source, const char* dest) {
  // Non-blocking, so that a named pipe swapped in meanwhile is refused, not waited on.
  UniqueFd in(::open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return fail(Error::last_os());
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail(Error::os(EINVAL).context("not a regular file"));
  UniqueFd out(::open(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail(Error::last_os());

  bool complete = ioctl(out.get(), FICLONE, in.get()) == 0 || copy_bytes(in.get(), out.get(), st.st_size);
  // Owner before mode: a change of owner clears the set-id bits, and they are
  // set again only when the owner could be kept, as cp -p does.
  mode_t mode = st.st_mode & 07777;
  if (fchown(out.get(), st.st_uid, st.st_gid) != 0) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (fchmod(out.get(), mode) != 0 || futimens(out.get(), times) != 0) complete = false;
  if (!out.close()) complete = false;
  return complete;
}

Result<void> rename_noreplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(Error::last_os());
  // A file system without the flag: test, then rename.
  struct stat st {};
  if (::lstat(to, &st) == 0) return fail(Error::os(EEXIST));
  if (::rename(from, to) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace quellmark::platform
