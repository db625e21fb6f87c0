// The embedded interim song: well-formed, and audible through the whole engine
// without clipping. That it is the one its source file (song/interim.song.toml)
// describes is checked in tests/authoring.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "player/song_player.h"
#include "song/song_data.h"
#include "synth/units/lfo.h"

namespace {

TEST(InterimSong, PassesTheBoundedCheck) { EXPECT_EQ(song_check(song_image, song_image_size), nullptr); }

TEST(InterimSong, UsesTheFeaturesItStandsFor) {
    auto p = std::make_unique<SongPlayer>();
    ASSERT_EQ(player_read_song(*p, song_image), 1);
    const SongView& v = p->view;
    EXPECT_GE(v.global_count, 1u);
    EXPECT_EQ(v.channels[15].note_count, 0u);  // channel 16 plays nothing
    int present = 0, with_volume = 0, with_other_controllers = 0;
    for (const ChannelView& c : v.channels) {
        if (!c.note_count) continue;
        ++present;
        EXPECT_GE(c.program_count, 1u);
        with_volume += c.controller_count[6] > 0;
        for (int k = 0; k < 6; ++k) with_other_controllers += c.controller_count[k] > 0;
    }
    EXPECT_GE(present, 4);
    EXPECT_EQ(with_volume, present);
    EXPECT_GE(with_other_controllers, 2);
}

// Renders the first 12 seconds twice (with a fixed LFO seed) in different block
// sizes: identical samples, no NaN, audible, below the output's clip level.
TEST(InterimSong, RendersAudiblyAndRepeatably) {
    constexpr uint32_t frames = 12 * 44100;
    std::vector<float> a(2 * frames), b(2 * frames);
    lfo_fix_seed(true, 7);
    for (int run = 0; run < 2; ++run) {
        auto p = std::make_unique<SongPlayer>();
        player_init(*p, 1000);
        ASSERT_EQ(player_open(*p, song_image, 44100), 1);
        player_play(*p, 0);
        std::vector<float>& out = run ? b : a;
        const uint32_t block = run ? 944 : 4093;
        for (uint32_t at = 0; at < frames; at += block)
            player_render(*p, out.data() + 2 * at, std::min(block, frames - at), 0);
    }
    lfo_fix_seed(false, 0);
    size_t differ = 0;
    double sum = 0, peak = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_FALSE(std::isnan(a[i])) << i;
        differ += std::memcmp(&a[i], &b[i], 4) != 0;
        sum += double(a[i]) * a[i];
        peak = std::max(peak, double(std::fabs(a[i])));
    }
    EXPECT_EQ(differ, 0u);
    const double rms = std::sqrt(sum / a.size());
    EXPECT_GT(rms, 0.03) << "rms " << rms;
    EXPECT_LT(peak, 32600.0 / 32768.0) << "peak " << peak;
}

}  // namespace
