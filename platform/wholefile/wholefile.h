// Files written whole: made beside their place under another name, every byte written and
// flushed to disk, and only then renamed over the place, so that a program stopped at any moment
// or a full disk leaves the file as it was or as written, never cut short.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace wholefile {

// Where a write stopped: nowhere (the file is written), making the new file, writing or flushing
// it, or renaming it over the place.
enum class Stage { Done, Create, Write, Rename };

struct Outcome {
    Stage stage = Stage::Done;
    int error = 0; // errno of the step that failed
    explicit operator bool() const { return stage == Stage::Done; }
};

struct Options {
    mode_t createMode = 0666;        // the new file's mode when it is made, less the umask
    int exactMode = -1;              // when not negative: the new file's mode whatever the umask
    const timespec *times = nullptr; // access and modification times the new file gets
};

// Writes the bytes into the new file temp (which must not exist yet), flushes it to disk and
// renames it over path. On any failure temp is removed and path stays as it was.
Outcome replace(const std::string &path, const std::string &temp, std::string_view bytes,
                const Options &options = {});

// A name beside path for its new content, another one at every call of the process.
std::string tempBeside(const std::string &path);

// Writes the file at path whole: a new file, or a plain file with one name, through replace
// beside it (an existing file keeps its mode). A symbolic link, a file with more names, or a file
// in a directory that takes no new file (no right to make one there) is written in place, where
// the link and the other names point.
Outcome write(const std::string &path, std::string_view bytes);

} // namespace wholefile
