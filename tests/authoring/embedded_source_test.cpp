// The embedded song is the one its source file describes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "authoring/image_codec.h"
#include "authoring/song_source.h"
#include "song/song_data.h"

TEST(EmbeddedSource, BuildsToTheEmbeddedImage) {
    const std::string path = TARN_SOURCE_DIR "/song/marigold.song.toml";
    std::ifstream f(path);
    ASSERT_TRUE(f) << path;
    std::stringstream text;
    text << f.rdbuf();
    SongModel song;
    Diagnostics diag;
    // Every error is reported as its own failure, and any warning fails the test too.
    const bool ok = source_read(text.str(), path, song, diag);
    for (const std::string& e : diag.errors) ADD_FAILURE() << e;
    EXPECT_TRUE(diag.warnings.empty());
    ASSERT_TRUE(ok);
    std::vector<uint8_t> image;
    std::string error;
    ASSERT_TRUE(image_encode(song, image, error)) << error;
    // The freshly encoded image must equal the compiled-in song_image byte for byte.
    const std::vector<uint8_t> embedded(song_image, song_image + song_image_size);
    EXPECT_TRUE(image == embedded)
        << "song/song_data.cpp is stale: tarn build song/marigold.song.toml --format cpp -o song/song_data.cpp";
}
