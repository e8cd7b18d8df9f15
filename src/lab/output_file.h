// Every file the laboratory writes (a trace, a capture, an event log, a
// plot, the lost datagrams), written one way: whole, or leaving the target
// as it was.
//
// A regular file, or none yet, is written into a temporary in the same
// folder, made with O_CREAT|O_EXCL under a name no one could plant a link at
// beforehand, with the mode a new file takes (0666 less the umask), and
// renamed over the target once whole.  A symbolic link at the target is
// replaced by the file, never written through: a link another user planted
// in a shared folder such as /tmp cannot turn the write onto the file it
// names.  A device or a FIFO is written straight (opened without O_CREAT or
// O_TRUNC, and checked to be one still once open).  Anything else (a
// directory, a socket) is refused, with the reason.
#pragma once

#include <cstdio>
#include <string>

namespace zavik::lab {

class output_file {
   public:
    output_file() = default;
    // A file left unfinished is discarded (discard()).
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Ready to write what will be path: false, with reason() saying why,
    // when it cannot be.
    bool open(const std::string& path);
    bool is_open() const { return fd_ >= 0 || stream_ != nullptr; }

    // The descriptor written into: the temporary's, or the device's.
    int fd() const { return fd_; }
    // A stream on that descriptor, made at the first call; from then on the
    // file is written through the stream alone.  Null if it cannot be made.
    std::FILE* stream();

    // Ends the writing.  error: the errno of a write to the file that failed
    // (0: none).  With one, or when what is buffered cannot be written, the
    // temporary is removed and the target left as it was; else the file is
    // put in place.  0, or the errno that stopped it, reason() saying it.
    int finish(int error = 0);
    // Gives the file up: the temporary removed, the target as it was.
    void discard();

    const std::string& reason() const { return reason_; }

    // Whether path can be written, tried before anything is: a temporary
    // made and removed in its folder, a device or a FIFO looked at only (a
    // FIFO opened and closed again would end its reader's input).  false,
    // with the reason.
    static bool writable(const std::string& path, std::string& reason);

   private:
    int fail(int error);
    void close_descriptor();

    std::string path_;
    std::string temporary_;  // empty: written straight
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    std::string reason_;
};

}  // namespace zavik::lab
