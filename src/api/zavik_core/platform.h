// Everything the datagram core asks of the operating system: the UDP
// socket, the resolver, the thread of the reception loop, the clocks and the
// wait of the application buffer.  The programs link platform_posix.cpp; the
// laboratory links a simulated one, so that the core above it runs unchanged.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>

namespace zavik::platform {

// The first IPv4 address of host; false when it has none, with the
// resolver's reason.
bool resolve_ipv4(const char* host, in_addr& out, const char*& reason);

// A UDP socket bound to port on the wildcard address, or -1 with nothing
// left open and errno saying why; close_udp closes it again.
int open_udp(std::uint16_t port);
void close_udp(int fd);

// One datagram to `to`: the bytes sent, or -1.
long send_datagram(int fd, const void* data, std::size_t size, const sockaddr_in& to);

// Receives that do not block (MSG_DONTWAIT), tried one after the other for up
// to usec: what the option spin_us asks of a receive before it blocks.  True
// when one ended the tries, received then being its size (-1: it failed);
// false when usec passed with no datagram, nothing received.
bool receive_within(int fd, void* buffer, std::size_t capacity, std::uint64_t usec, sockaddr_in& from,
                    socklen_t& from_length, long& received);

// One datagram into buffer, waiting at most timeout_ms (0: without limit):
// its size, or -1.  from and from_length say who sent it.
long receive_datagram(int fd, void* buffer, std::size_t capacity, std::uint64_t timeout_ms, sockaddr_in& from,
                      socklen_t& from_length);

// A set to wait on (epoll) for a datagram on fd: -1 when it cannot be had.
int open_waiter(int fd);
// Whether the set waits for fd or not, from now on; when it does again, a
// datagram already there ends its wait.
void watch(int waiter, int fd, bool on);
// Waits in the set until its fd has a datagram (true) or usec pass (a
// negative usec: no limit); nothing is received.
bool wait_ready(int waiter, std::int64_t usec);

// Starts routine(arg) on a thread of its own; false, with errno saying why,
// when it cannot.
bool start_thread(pthread_t& thread, void* (*routine)(void*), void* arg);

// Microseconds since the epoch, and on a clock that never goes back.
std::uint64_t realtime_usec();
std::uint64_t monotonic_usec();

// A file opened for appending (created if need be, 0644), or -1; one write
// of a few hundred bytes to it lands whole, even beside other writers.
int open_append(const char* path);
// Every byte of data to fd, written on after a partial or interrupted write:
// 0, or the errno of the write that failed (EIO for one that wrote nothing).
// A reader that has gone (EPIPE) raises no SIGPIPE, which would end the
// process, unless the caller knows the file cannot raise one (a regular
// file): then the writes go without the guard.
int write_whole(int fd, const void* data, std::size_t size, bool may_raise_sigpipe = true);
// What an appended file is, for its writes: a regular file (whose write
// never raises SIGPIPE), a pipe or FIFO (whose reader's going is seen before
// the write), or anything else (a socket, a terminal).
enum class file_kind : std::uint8_t { regular, pipe, other };
file_kind kind_of_file(int fd);
// A line at the file's end (write_whole).  False when the file's reader has
// gone (a FIFO or pipe no longer read).  Any other failure loses the line.
bool append_whole(int fd, const void* data, std::size_t size, file_kind kind);
void close_file(int fd);

// Whether standard output, or the given stream, is a terminal.
bool output_is_terminal();
bool is_terminal(std::FILE* stream);

// The application buffer's reader waits on cond, guard held, until ready();
// a writer wakes every reader after a put.
void wait_until(std::condition_variable& cond, std::unique_lock<std::mutex>& guard, const std::function<bool()>& ready);
void wake_all(std::condition_variable& cond);

}  // namespace zavik::platform
