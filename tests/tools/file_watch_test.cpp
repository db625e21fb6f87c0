// The watch behind tarn play --watch sees a file saved in place, a new file renamed
// over it, and a save through a symbolic link, and nothing else in its folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "file_watch.h"
#include "tool_run.h"

namespace {

TEST(FileWatch, SeesSavesOfItsFileOnly) {
    const std::string dir = temp_path("watched");
    std::filesystem::create_directories(dir + "/targets");
    const std::string file = dir + "/song.toml", link = dir + "/link.toml", target = dir + "/targets/real.toml";
    std::ofstream(file) << "a";
    std::ofstream(target) << "a";
    std::filesystem::create_symlink(target, link);
    FileWatch w, via_link;
    std::string error;
    ASSERT_TRUE(watch_open(w, file, error)) << error;
    ASSERT_TRUE(watch_open(via_link, link, error)) << error;
    EXPECT_FALSE(watch_changed(w));

    std::ofstream(dir + "/other.toml") << "b";  // another file of the folder
    EXPECT_FALSE(watch_changed(w));
    std::ofstream(file) << "b";  // in place
    EXPECT_TRUE(watch_changed(w));
    EXPECT_FALSE(watch_changed(w)) << "reported once";
    std::ofstream(dir + "/song.toml.new") << "c";
    std::filesystem::rename(dir + "/song.toml.new", file);  // renamed over it
    EXPECT_TRUE(watch_changed(w));
    std::ofstream(target) << "b";  // the link's target, saved where it lies
    EXPECT_TRUE(watch_changed(via_link));
    EXPECT_FALSE(watch_changed(w));

    int64_t ns = 0;
    ASSERT_TRUE(file_mtime_ns(file, ns));
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LT(now - ns, int64_t(60) * 1000000000) << "the save was just now";
    EXPECT_FALSE(file_mtime_ns(dir + "/missing", ns));
    watch_close(w);
    watch_close(via_link);
    EXPECT_FALSE(watch_changed(w));
}

}  // namespace
