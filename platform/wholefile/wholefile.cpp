// Files written whole: beside their place, flushed, then renamed over it.
#include "wholefile.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wholefile {

namespace {

// Every byte into the open file, however many calls the system takes for them.
bool writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The system may accept fewer bytes than asked, so each round offers only the rest.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal interrupted the call before anything was written; the same bytes are offered
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so one is supplied for the caller to report.
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

Outcome failed(Stage stage, int error) {
    return Outcome{stage, error};
}

// Opens the existing file itself, so a symbolic link is followed and all names of the file see the
// new content.
Outcome inPlace(const std::string &path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return failed(Stage::Create, errno);
    const bool written = writeAll(fd, bytes);
    // Taken before close, which may overwrite errno. An error from close is reported only when the
    // writing itself had succeeded.
    const int error = errno;
    if (::close(fd) != 0 && written)
        return failed(Stage::Write, errno);
    return written ? Outcome{} : failed(Stage::Write, error);
}

} // namespace

Outcome replace(const std::string &path, const std::string &temp, std::string_view bytes,
                const Options &options) {
    // O_EXCL refuses an existing temp. That return comes before any unlink, so a file made by
    // somebody else is left alone.
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.createMode);
    if (fd < 0)
        return failed(Stage::Create, errno);
    // The order matters: times are set after the bytes, since writing would change them, and fsync
    // comes last to cover content, mode and times.
    const bool written = writeAll(fd, bytes) &&
                         (options.exactMode < 0 || ::fchmod(fd, mode_t(options.exactMode)) == 0) &&
                         (!options.times || ::futimens(fd, options.times) == 0) && ::fsync(fd) == 0;
    const int error = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        // The error is picked before unlink can change errno: that of close if the writing
        // succeeded, else the saved one.
        const Outcome outcome = failed(Stage::Write, written ? errno : error);
        ::unlink(temp.c_str());
        return outcome;
    }
    // The rename swaps the content in one step, but only within one file system, so temp has to
    // lie on the same one as path.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const Outcome outcome = failed(Stage::Rename, errno);
        ::unlink(temp.c_str());
        return outcome;
    }
    return {};
}

std::string tempBeside(const std::string &path) {
    static std::atomic<unsigned> serial{0};
    // The process number separates programs and the atomic counter separates threads:
    // "a.txt.~4711.0", then "a.txt.~4711.1".
    return path + ".~" + std::to_string(::getpid()) + '.' + std::to_string(serial++);
}

Outcome write(const std::string &path, std::string_view bytes) {
    struct stat st {};
    // lstat looks at a symbolic link itself, so a link fails the regular-file test below and is
    // written through rather than replaced.
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    // A rename would put a new file in place of the link, or leave the other hard links with the
    // old content.
    if (exists && !(S_ISREG(st.st_mode) && st.st_nlink == 1))
        return inPlace(path, bytes);
    Options options;
    // The mode has to be set explicitly because the umask would take bits from a creation mode: a
    // 0666 file would become 0644 under umask 022.
    if (exists)
        options.exactMode = int(st.st_mode & 07777);
    const Outcome outcome = replace(path, tempBeside(path), bytes, options);
    // No right to make a file in the directory: the file itself may still be writable.
    if (exists && outcome.stage == Stage::Create &&
        (outcome.error == EACCES || outcome.error == EPERM))
        return inPlace(path, bytes);
    return outcome;
}

} // namespace wholefile
