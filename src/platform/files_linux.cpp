/*
 * Wraps POSIX calls and std::filesystem for replacing, copying, restricting and finding files.
 * Failures in writing, copying and measuring become FileError, built from errno for system calls
 * and from an error_code for library calls, while the read, search and owner-only functions answer
 * through their return values. The tree copy goes through the single-file copy, so both set times
 * the same way. The umask set here is process-wide and also limits the files that the other
 * functions create.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/errors.h"

namespace kavrel::platform {
namespace fs = std::filesystem;
namespace {

// Reads errno itself, so a caller must let nothing that can change it run between the failed call
// and this one.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw FileError(what + " " + path.string() + ": " + std::strerror(errno));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, which the destructor skips, so the descriptor has one closer.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// One write may take only part of the bytes: if 4 of 10 are written, the next round starts at the
// fifth. An interrupted call wrote nothing and is simply repeated.
void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void copy_times(const fs::path& from, const fs::path& to) {
  struct stat source {};
  if (::stat(from.c_str(), &source) != 0) throw_errno("cannot stat", from);
  // utimensat expects the access time first and the modification time second.
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) throw_errno("cannot set times of", to);
}

}  // namespace

void write_file_atomic(const fs::path& target, const fs::path& temp, std::string_view bytes,
                       std::optional<fs::perms> mode) {
  // Without a mode, open starts from 0666 less the umask; under 077 that gives 0600. The fchmod
  // for an explicit mode is not subject to the umask.
  const auto create_mode = mode ? static_cast<mode_t>(*mode) : static_cast<mode_t>(0666);
  {
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode));
    if (fd.get() < 0) throw_errno("cannot create", temp);
    // An existing temp file keeps its old mode through O_CREAT, so set it explicitly.
    if (mode && ::fchmod(fd.get(), create_mode) != 0) throw_errno("cannot set mode of", temp);
    write_all(fd.get(), bytes, temp);
    // Must precede the rename, or a crash could leave the target's name on a file whose bytes
    // never reached the disk.
    if (::fsync(fd.get()) != 0) throw_errno("cannot flush", temp);
    // Closed by hand because the destructor cannot report an error; release comes first so that it
    // does not close again.
    if (::close(fd.release()) != 0) throw_errno("cannot close", temp);
  }
  // Both paths must be on one file system, since rename cannot move a file across two.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // unlink may overwrite errno, and the message must give the reason the rename failed.
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    throw_errno("cannot replace", target);
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

void copy_file_keeping_times(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) throw FileError("cannot copy " + from.string() + " to " + to.string() + ": " + error.message());
  // Comes after the copy, since writing the contents sets a new modification time.
  copy_times(from, to);
}

void copy_tree_keeping_times(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_directories(to, error);
  if (error) throw FileError("cannot create " + to.string() + ": " + error.message());
  for (auto it = fs::recursive_directory_iterator(from, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // The path below `from` is repeated below `to`: with /a copied to /z, /a/b/c goes to /z/b/c. A
    // folder is visited before its contents, so it already exists for them.
    const fs::path target = to / fs::relative(it->path(), from);
    if (it->is_directory()) {
      fs::create_directories(target, error);
      // Leaves before the loop's increment can overwrite the error that is checked below.
      if (error) break;
    } else if (it->is_regular_file()) {
      copy_file_keeping_times(it->path(), target);
    }
  }
  if (error) throw FileError("cannot copy " + from.string() + ": " + error.message());
  // Last, because each entry created directly in `to` changes that folder's modification time.
  copy_times(from, to);
}

void create_files_for_owner_only() { ::umask(077); }

std::size_t make_owner_only(const fs::path& path, Reach reach) {
  std::size_t left = 0;
  // lstat, and chmod only what is no link: a link placed in the folder must not open a way to
  // change the mode of whatever it points at. Answers whether the entry is a folder.
  const auto restrict = [&left](const fs::path& entry) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) {
      ++left;
      return false;
    }
    mode_t wanted = 0;
    if (S_ISDIR(info.st_mode)) {
      wanted = 0700;
    } else if (S_ISREG(info.st_mode)) {
      wanted = 0600;
    } else {
      return false;
    }
    if ((info.st_mode & 07777) != wanted && ::chmod(entry.c_str(), wanted) != 0) ++left;
    // True even when chmod failed, so the contents of such a folder are still tried.
    return wanted == 0700;
  };
  // A link stops here too; the iterator would otherwise open the folder it points at.
  if (!restrict(path) || reach == Reach::Itself) return left;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(
           path, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // A folder gets 0700 before the iterator steps into it, so one its owner could not read
    // becomes readable in time.
    restrict(it->path());
  }
  if (error) ++left;
  return left;
}

DiskSpace disk_space(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) throw_errno("cannot measure the disk of", path);
  // Block counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. Widening first
  // keeps the product in 64 bits.
  return DiskSpace{static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
                   static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize};
}

fs::path executable_path() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) throw FileError("cannot find the running executable: " + error.message());
  return path;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* search = std::getenv("PATH");
  if (search == nullptr) return std::nullopt;
  std::string_view folders(search);
  while (true) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // Empty entries are skipped, so "/usr/bin::/bin" tries two folders and never the current one.
    if (!folder.empty()) {
      const fs::path candidate = fs::path(folder) / name;
      std::error_code error;
      // The file type is checked too, because X_OK also succeeds for a folder that may be entered.
      if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace kavrel::platform
