// The song authoring commands of tarn (build, dump, import). Each takes the
// arguments after its name and returns the exit status.
#pragma once

#include <string>
#include <vector>

int cmd_build(const std::vector<std::string>& args);
int cmd_dump(const std::vector<std::string>& args);
int cmd_import(const std::vector<std::string>& args);

// Writes a file under a temporary name beside it and renames it into place, so
// that no half-written file is ever left under its name. "-" writes to stdout.
bool write_file_whole(const std::string& path, const std::string& bytes, std::string& error);
bool read_file_whole(const std::string& path, std::string& bytes, std::string& error);
