// The example in docs/song-format.md builds without errors or warnings and renders
// without clipping: it is what a new user copies first.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "authoring/image_codec.h"
#include "authoring/song_source.h"
#include "song_levels.h"

TEST(FormatExample, BuildsWithoutWarningsAndDoesNotClip) {
    std::ifstream f(TARN_SOURCE_DIR "/docs/song-format.md");
    ASSERT_TRUE(f);
    std::stringstream doc;
    doc << f.rdbuf();
    const std::string text = doc.str();
    const size_t section = text.find("\n## Example\n");
    ASSERT_NE(section, std::string::npos);
    const size_t begin = text.find("```toml\n", section);
    ASSERT_NE(begin, std::string::npos);
    const size_t end = text.find("\n```", begin + 8);
    ASSERT_NE(end, std::string::npos);
    const std::string source = text.substr(begin + 8, end + 1 - (begin + 8));

    SongModel song;
    Diagnostics diag;
    EXPECT_TRUE(source_read(source, "example.song.toml", song, diag));
    for (const std::string& e : diag.errors) ADD_FAILURE() << e;
    for (const std::string& w : diag.warnings) ADD_FAILURE() << w;
    std::vector<uint8_t> image;
    std::string error;
    ASSERT_TRUE(image_encode(song, image, error)) << error;
    SongLevels levels;
    ASSERT_TRUE(song_levels(image.data(), levels));
    EXPECT_EQ(levels.clipped, 0u);
    EXPECT_LT(levels.peak, 0.891f);  // -1 dBFS
    EXPECT_GT(levels.peak, 0.3f);    // and not so quiet that nothing is heard
}
