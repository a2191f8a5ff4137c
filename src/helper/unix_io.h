#pragma once
// Whole transfers on descriptors for the helper-tool framework. Every function answers 0 or
// an errno in Darwin numbering; an interrupted call is repeated.
#include <chrono>
#include <cstddef>
#include <optional>

namespace ha {

// Reads or writes until `count` bytes are through. End of data before that gives 32
// (broken pipe); *done (when given) says how many bytes did get through.
int MoreUNIXRead(int fd, void* buffer, size_t count, size_t* done = nullptr);
int MoreUNIXWrite(int fd, const void* buffer, size_t count, size_t* done = nullptr);

// The latest time reads of `fd` (MoreUNIXRead, MoreUNIXCopyDescriptorToDescriptor) wait for
// data: past it, data already there is still read, but a read that would wait fails with 60
// (timed out). One descriptor of the process at a time; none clears it.
void MoreUNIXSetReadDeadline(int fd, std::optional<std::chrono::steady_clock::time_point> deadline);

// One descriptor over a Unix socket: a message of the one data byte "D" carrying it as
// access rights. The receiver gets it close-on-exec. A message with another byte, with no
// or several descriptors, or with truncated control data gives 22 and every descriptor it
// carried is closed; end of data gives 32.
int MoreUNIXReadDescriptor(int socket, int* fdOut);
int MoreUNIXWriteDescriptor(int socket, int fd);

// Copies until end of data through a 64 KiB buffer; a broken pipe while reading ends the
// copy normally.
int MoreUNIXCopyDescriptorToDescriptor(int from, int to);

// SIGPIPE ignored, its other settings kept.
int MoreUNIXIgnoreSIGPIPE();

}  // namespace ha
