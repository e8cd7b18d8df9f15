/*
 * Output goes into a temporary beside the target, which takes the target's name by rename once all
 * is flushed and closed; a device or a FIFO is opened and written directly. open() picks the way
 * from lstat() and leaves a descriptor or a reason, stream() may then wrap the descriptor, and
 * finish() or discard() ends it. An empty temporary_ tells the later steps that there is nothing
 * to rename or unlink. Either fd_ or stream_ owns the descriptor, not both, so it is closed once.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace zavik::lab {

namespace {

// open() asks this twice, of what lstat() saw and of what the descriptor turned out to be.
bool written_straight(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode); }

// Why what is at path is not written: not a regular file, a link, a device
// or a FIFO.
std::string refused_kind(mode_t mode) {
    const char* what = S_ISDIR(mode) ? "a directory" : S_ISSOCK(mode) ? "a socket" : "another kind";
    return std::string(what) + ", not a regular file, a device or a FIFO: not written";
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // The slash at 0 is kept: "/a" gives "/", where the substring would be empty; "out/a" gives
    // "out".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside path that is no one's yet: ".NAME.XXXXXX.part" in its folder.
std::string temporary_name(const std::string& path) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Tells apart fallback names drawn in the same second by one process; atomic, so that two
    // threads do not take the same count.
    static std::atomic<unsigned> drawn{0};
    unsigned char random[6] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // No random bytes: the process, the time and a count, still tried
        // with O_EXCL.
        unsigned long long mixed = static_cast<unsigned long long>(getpid()) * 2654435761ull ^
                                   static_cast<unsigned long long>(time(nullptr)) ^ (drawn.fetch_add(1) * 40503ull);
        // Low byte first, then a rotation by eight bits: the six bytes are the low 48 bits of
        // mixed.
        for (unsigned char& byte : random) {
            byte = static_cast<unsigned char>(mixed);
            mixed = mixed >> 8 | mixed << 56;
        }
    }
    const std::size_t slash = path.rfind('/');
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.size() > 200) name.resize(200);  // room for the rest within a name's 255 bytes
    // At the longest 200 bytes of name, two dots, six letters and five for ".part": 213.
    std::string temporary = folder_of(path) + "/." + name + ".";
    // sizeof counts the closing null, hence the - 1: 62 characters, indices 0 to 61.
    for (const unsigned char byte : random) temporary += letters[byte % (sizeof letters - 1)];
    return temporary + ".part";
}

// A new file beside path, made with O_CREAT|O_EXCL (mode 0666 less the
// umask): its descriptor, or -1 with errno and the reason.
int make_temporary(const std::string& path, std::string& name, std::string& reason) {
    // Only a name already taken is worth another draw; a missing folder or a refused permission
    // would fail the same way again.
    for (int tries = 0; tries < 100; ++tries) {
        name = temporary_name(path);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    // Saved at once, since building the reason may change errno, and put back for the caller. The
    // name is cleared so that discard() does not unlink a file that was never made.
    const int error = errno;
    reason = std::string(std::strerror(error)) + " (its folder " + folder_of(path) + ")";
    name.clear();
    errno = error;
    return -1;
}

std::string reason_of_straight_open(int error, mode_t mode) {
    std::string reason = std::strerror(error);
    if (error == ENXIO && S_ISFIFO(mode)) reason += " (a FIFO that no one reads)";
    return reason;
}

}  // namespace

output_file::~output_file() { discard(); }

bool output_file::open(const std::string& path) {
    // A file still open on this object is given up first, or its descriptor and temporary would be
    // lost track of.
    discard();
    path_ = path;
    reason_.clear();
    struct stat seen {};
    // lstat() looks at a link itself, so a link to a device is replaced like a regular file, not
    // written straight. ENOENT is no error here: the file is new.
    const bool exists = lstat(path.c_str(), &seen) == 0;
    if (!exists && errno != ENOENT) {
        reason_ = std::strerror(errno);
        return false;
    }
    if (exists && written_straight(seen.st_mode)) {
        // Not waiting for a FIFO's reader in open: one that has none is
        // refused (ENXIO).  Once open, writes wait again.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            reason_ = reason_of_straight_open(errno, seen.st_mode);
            return false;
        }
        struct stat opened {};
        const int flags = fcntl(fd, F_GETFL);
        // The path may have come to name something else since lstat(), so the type is checked
        // again on the descriptor, before anything is written.
        if (fstat(fd, &opened) != 0 || !written_straight(opened.st_mode)) {
            close(fd);
            reason_ = "changed while it was opened: not written";
            return false;
        }
        if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
            // The reason is taken before close(), which may change errno.
            reason_ = std::strerror(errno);
            close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }
    if (exists && !S_ISREG(seen.st_mode) && !S_ISLNK(seen.st_mode)) {
        reason_ = refused_kind(seen.st_mode);
        return false;
    }
    fd_ = make_temporary(path, temporary_, reason_);
    return fd_ >= 0;
}

std::FILE* output_file::stream() {
    if (stream_ == nullptr && fd_ >= 0) {
        stream_ = fdopen(fd_, "wb");
        // The stream owns the descriptor from here, so fd() gives -1. If fdopen() fails, fd_ stays
        // and is still closed later.
        if (stream_ != nullptr) fd_ = -1;
    }
    return stream_;
}

int output_file::fail(int error) {
    reason_ = std::strerror(error);
    discard();
    return error;
}

void output_file::close_descriptor() {
    if (stream_ != nullptr) std::fclose(stream_);
    if (fd_ >= 0) close(fd_);
    stream_ = nullptr;
    fd_ = -1;
}

int output_file::finish(int error) {
    if (!is_open()) return fail(EBADF);
    if (error != 0) return fail(error);
    if (stream_ != nullptr) {
        // A stream marked bad by an earlier write may flush well now; with errno cleared that
        // gives EIO, not some older error.
        errno = 0;
        if (std::fflush(stream_) != 0 || std::ferror(stream_) != 0) return fail(errno != 0 ? errno : EIO);
        const int closed = std::fclose(stream_);
        // The stream is gone whether fclose() succeeded or not; nulled before fail(), whose
        // discard() would close it again.
        stream_ = nullptr;
        if (closed != 0) return fail(errno);
    } else {
        const int closed = close(fd_);
        fd_ = -1;
        if (closed != 0) return fail(errno);
    }
    if (temporary_.empty()) return 0;
    if (rename(temporary_.c_str(), path_.c_str()) != 0) {
        // Kept before discard(), whose unlink() may overwrite errno.
        const int renaming = errno;
        discard();
        reason_ = std::string(std::strerror(renaming)) + " (putting it in place)";
        return renaming;
    }
    // Forgotten once renamed, so that the destructor's discard() has nothing to unlink.
    temporary_.clear();
    return 0;
}

void output_file::discard() {
    close_descriptor();
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
}

bool output_file::writable(const std::string& path, std::string& reason) {
    struct stat seen {};
    if (lstat(path.c_str(), &seen) == 0) {
        if (written_straight(seen.st_mode)) {
            if (access(path.c_str(), W_OK) == 0) return true;
            reason = std::strerror(errno);
            return false;
        }
        if (!S_ISREG(seen.st_mode) && !S_ISLNK(seen.st_mode)) {
            reason = refused_kind(seen.st_mode);
            return false;
        }
    } else if (errno != ENOENT) {
        reason = std::strerror(errno);
        return false;
    }
    std::string temporary;
    // A regular file or a link comes here too: what counts is whether the folder takes a new file,
    // and the old file's own mode is not looked at.
    const int fd = make_temporary(path, temporary, reason);
    if (fd < 0) return false;
    close(fd);
    unlink(temporary.c_str());
    return true;
}

}  // namespace zavik::lab
