// The datagram core on Linux: BSD sockets, the resolver, POSIX threads and
// the system clocks.  Every system call of the core lives in this file.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>

#include "platform.h"

namespace zavik::platform {

namespace {

// The time-out last set, and on which socket: a receive with the same one
// makes no system call (the reception thread's every receive has the same).
struct receive_timeout_set {
    std::mutex lock;
    int fd = -1;
    std::uint64_t timeout_ms = 0;
};
receive_timeout_set& last_timeout = *new receive_timeout_set;  // never destroyed: the reception thread outlives exit

bool set_receive_timeout(int fd, std::uint64_t timeout_ms) {
    const std::lock_guard<std::mutex> guard(last_timeout.lock);
    if (last_timeout.fd == fd && last_timeout.timeout_ms == timeout_ms) return true;
    timeval limit{};
    const std::uint64_t seconds = timeout_ms / 1000;
    limit.tv_sec = static_cast<time_t>(std::min<std::uint64_t>(seconds, std::numeric_limits<time_t>::max()));
    limit.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
    last_timeout.fd = fd;
    last_timeout.timeout_ms = timeout_ms;
    return true;
}

// A new socket may take the number of one closed: its time-out is unset.
void forget_receive_timeout(int fd) {
    const std::lock_guard<std::mutex> guard(last_timeout.lock);
    if (last_timeout.fd == fd) last_timeout.fd = -1;
}

std::uint64_t usec_of(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// A process started with standard input (or output, or error) closed would
// get its socket as that descriptor, and read datagrams as its input: each
// one closed is opened on /dev/null first, the lowest free descriptor being
// the one open takes.
void keep_standard_descriptors_open() {
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        if (fcntl(standard, F_GETFD) != -1 || errno != EBADF) continue;
        if (open("/dev/null", O_RDWR) < 0) return;  // NOLINT(android-cloexec-open): it stays the standard stream
    }
}

}  // namespace

bool resolve_ipv4(const char* host, in_addr& out, const char*& reason) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int answered = getaddrinfo(host, nullptr, &hints, &found);
    if (answered != 0 || found == nullptr) {
        reason = answered == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(answered);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> answer(found, &freeaddrinfo);
    if (found->ai_family != AF_INET || found->ai_addrlen < sizeof(sockaddr_in)) {
        reason = "no IPv4 address";
        return false;
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    out = address.sin_addr;
    return true;
}

// No SO_REUSEADDR: a second process of the same role must fail here.
int open_udp(std::uint16_t port) {
    keep_standard_descriptors_open();
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    forget_receive_timeout(fd);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int reason = errno;
        close(fd);
        errno = reason;
        return -1;
    }
    return fd;
}

void close_udp(int fd) { close(fd); }

long send_datagram(int fd, const void* data, std::size_t size, const sockaddr_in& to) {
    return sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The first try comes at once: a datagram already there costs one call.
bool receive_within(int fd, void* buffer, std::size_t capacity, std::uint64_t usec, sockaddr_in& from,
                    socklen_t& from_length, long& received) {
    const std::uint64_t until = usec_of(CLOCK_MONOTONIC) + usec;
    do {
        from_length = sizeof from;
        received = recvfrom(fd, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (received >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    } while (usec_of(CLOCK_MONOTONIC) < until);
    return false;
}

long receive_datagram(int fd, void* buffer, std::size_t capacity, std::uint64_t timeout_ms, sockaddr_in& from,
                      socklen_t& from_length) {
    if (!set_receive_timeout(fd, timeout_ms)) return -1;
    from_length = sizeof from;
    return recvfrom(fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
}

int open_waiter(int fd) {
    const int waiter = epoll_create1(EPOLL_CLOEXEC);
    if (waiter < 0) return -1;
    epoll_event socket_event{};
    socket_event.events = EPOLLIN;
    if (epoll_ctl(waiter, EPOLL_CTL_ADD, fd, &socket_event) != 0) {
        close(waiter);
        return -1;
    }
    return waiter;
}

void watch(int waiter, int fd, bool on) {
    epoll_event socket_event{};
    socket_event.events = on ? EPOLLIN : 0u;
    epoll_ctl(waiter, EPOLL_CTL_MOD, fd, &socket_event);
}

bool wait_ready(int waiter, std::int64_t usec) {
    epoll_event event{};
    if (usec < 0) return epoll_wait(waiter, &event, 1, -1) == 1;
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(usec / 1000000);
    limit.tv_nsec = static_cast<long>(usec % 1000000) * 1000;
    return epoll_pwait2(waiter, &event, 1, &limit, nullptr) == 1;
}

bool start_thread(pthread_t& thread, void* (*routine)(void*), void* arg) {
    const int refused = pthread_create(&thread, nullptr, routine, arg);
    if (refused != 0) errno = refused;
    return refused == 0;
}

// Opened without waiting: a FIFO with no reader is refused (ENXIO) as an
// unwritable file is, instead of holding the program in open.  Once open,
// writes wait again, as they do on a blocked standard output.
int open_append(const char* path) {
    keep_standard_descriptors_open();  // a log must not become the standard input either
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return -1;
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

file_kind kind_of_file(int fd) {
    struct stat about {};
    if (fstat(fd, &about) != 0) return file_kind::other;
    if (S_ISREG(about.st_mode)) return file_kind::regular;
    return S_ISFIFO(about.st_mode) ? file_kind::pipe : file_kind::other;
}

namespace {

// Every byte, on after a partial or interrupted write: 0 or the errno.
int write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return written < 0 ? errno : EIO;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace

int write_whole(int fd, const void* data, std::size_t size, bool may_raise_sigpipe) {
    if (!may_raise_sigpipe) return write_all(fd, data, size);
    // A failed write loses its bytes, never the process: SIGPIPE is blocked
    // in this thread for the writes, and one they raised is taken before it
    // is unblocked (one already pending for another reason is left to it).
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    const int error = write_all(fd, data, size);
    if (error == EPIPE && !already_pending) {
        const timespec no_wait{0, 0};
        sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return error;
}

bool append_whole(int fd, const void* data, std::size_t size, file_kind kind) {
    // A pipe or FIFO whose reader has gone says so (POLLERR) before any
    // write: none is tried, so no SIGPIPE is raised, even where a sanitizer
    // runtime delivers blocked signals itself.
    if (kind == file_kind::pipe) {
        pollfd gone{fd, POLLOUT, 0};
        if (poll(&gone, 1, 0) == 1 && (gone.revents & POLLERR) != 0) return false;
    }
    // O_APPEND: each write lands at the end as one piece.  A regular file
    // has no reader to lose, so its writes need no guard against SIGPIPE.
    return write_whole(fd, data, size, kind != file_kind::regular) != EPIPE;
}

void close_file(int fd) { close(fd); }

bool output_is_terminal() { return isatty(STDOUT_FILENO) == 1; }
bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

std::uint64_t realtime_usec() { return usec_of(CLOCK_REALTIME); }
std::uint64_t monotonic_usec() { return usec_of(CLOCK_MONOTONIC); }

void wait_until(std::condition_variable& cond, std::unique_lock<std::mutex>& guard,
                const std::function<bool()>& ready) {
    cond.wait(guard, ready);
}

void wake_all(std::condition_variable& cond) { cond.notify_all(); }

}  // namespace zavik::platform
