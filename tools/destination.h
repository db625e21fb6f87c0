// Where a command writes a file. "-" is standard output. A regular file, or a path
// that does not exist yet, is written through a temporary file in the same folder
// and moved into place at the end, so that a failed write never leaves a partial
// file under the name (and replaces an existing file on every platform). A
// symbolic link is followed to the file it names, which is written so in its own
// folder: the link stays a link. Anything else (a device, a named pipe) is opened
// and written in place, as a user who names it expects.
#pragma once

#include <cstdio>
#include <string>

struct Destination {
    std::string path;    // as given
    std::string target;  // the file written: path, or what its symbolic links lead to
    std::string temp;    // the temporary file, empty when writing in place
    std::FILE* file = nullptr;
    bool to_stdout = false;
    bool seekable = false;  // the header can be rewritten at the end
};

// True for "-" and for an existing file that is neither a regular file nor a
// folder (a device, a named pipe), also behind a symbolic link: a destination
// whose name says nothing about what is written to it.
bool dest_is_stream(const std::string& path);
// Opens the destination. False with a one-line reason (which begins with the path).
bool dest_open(Destination& d, const std::string& path, std::string& error);
// Flushes and closes it and moves the temporary file into place. False with a
// reason; the temporary file is then removed.
bool dest_commit(Destination& d, std::string& error);
// Closes it after a failure and removes the temporary file.
void dest_discard(Destination& d);

// Writes size bytes to the destination named path in one go: opens, writes and
// commits, or discards what it wrote. False with a one-line reason.
bool dest_write_whole(const std::string& path, const void* data, size_t size, std::string& error);
