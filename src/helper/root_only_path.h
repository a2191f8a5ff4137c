#pragma once
// Whether only root could have written what a path names: every folder from the file's up
// to "/" is a real folder (no link) owned by root and writable by nobody else.
#include <sys/stat.h>

#include <string>

namespace ha {

// Writable by a group or by others.
inline bool writableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Checks the folders above `path` (an absolute path); false with the reason in *why.
bool isRootOnlyFolderChain(const std::string& path, std::string* why);

// A regular file open on `fd`, owned by root and writable by nobody else; false with the
// reason in *why.
bool isRootOnlyFile(int fd, std::string* why);

}  // namespace ha
