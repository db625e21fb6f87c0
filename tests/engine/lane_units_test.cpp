// Channel units in lanes against their scalar forms, unit by unit: several units of
// different settings side by side (fewer than the lanes hold, and more), over frames
// whose settings change between them, compared as bit patterns.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "synth/engine/synth.h"
#include "synth/engine/voice_lanes.h"
#include "synth/units/fp_env.h"
#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

constexpr int frame = 128;

std::vector<float> noise(int count, uint32_t seed, float amp) {
    std::vector<float> v(static_cast<size_t>(count));
    for (float& x : v) x = rand_bipolar(seed = rand_next(seed)) * amp;
    return v;
}

bool same_bits(const float* a, const float* b, int count, std::string* where) {
    for (int i = 0; i < count; ++i) {
        if (std::memcmp(a + i, b + i, sizeof(float)) != 0) {
            *where = "float " + std::to_string(i) + ": " + std::to_string(a[i]) + " against " + std::to_string(b[i]);
            return false;
        }
    }
    return true;
}

class LaneUnits : public ::testing::TestWithParam<LanePath> {
protected:
    void SetUp() override {
        if (!synth_lanes_available(GetParam())) GTEST_SKIP() << "this build or processor has no such path";
        rate_constants_init(44100);
        routines = GetParam() == lanes_sse2 ? &voice_lanes_sse2 : nullptr;
#if defined(TARN_HAVE_AVX2)
        if (GetParam() == lanes_avx2) routines = &voice_lanes_avx2;
#endif
        ASSERT_NE(routines, nullptr);
    }
    FpEnvGuard env;
    const VoiceLaneRoutines* routines = nullptr;
};

// Compressors: every detector, look-ahead lengths from one slot to more than a frame,
// and a look-ahead that shrinks below the slot in use. The lanes run the detector and
// the look-ahead line per unit, then the gain stages side by side. Late on, -inf and
// then NaN reach every unit: infinite and NaN levels, NaN gains and outputs.
TEST_P(LaneUnits, CompressorGainStage) {
    // mode, stereo, auto gain, lookahead, threshold, ratio, attack, release, output gain
    const float settings[][9] = {
        {1, 0, 0, 0, 70, 100, 10, 40, 64},   {1, 1, 1, 2, 90, 64, 0, 0, 70},
        {2, 0, 0, 5, 60, 128, 30, 60, 50},  {2, 1, 1, 2, 80, 90, 10, 40, 64},
        {1, 0, 1, 127, 40, 128, 5, 20, 80}, {2, 1, 0, 1, 100, 30, 64, 64, 64},
        {1, 1, 0, 3, 50, 70, 20, 10, 64},   {2, 0, 1, 0, 70, 100, 0, 90, 60},
        {1, 0, 0, 9, 20, 128, 0, 0, 64},
    };
    for (int count : {3, 9}) {
        std::vector<std::unique_ptr<Compressor>> scalar, lanes;
        for (int k = 0; k < count; ++k) {
            for (auto* list : {&scalar, &lanes}) {
                list->push_back(std::make_unique<Compressor>());
                std::memset(list->back().get(), 0, sizeof(Compressor));
                comp_init(*list->back());
                comp_set(*list->back(), settings[k]);
            }
        }
        std::vector<std::vector<float>> a(count), b(count), level(count), delayed(count);
        for (int f = 0; f < 12; ++f) {
            if (f == 6) {
                // Shorter look-ahead: a slot above the new length is used once, then wraps.
                for (int k = 0; k < count; ++k) {
                    float p[9];
                    std::memcpy(p, settings[k], sizeof p);
                    p[3] = settings[k][3] > 2 ? 1 : 4;
                    comp_set(*scalar[k], p);
                    comp_set(*lanes[k], p);
                }
            }
            Compressor* units[16];
            float* bufs[16];
            const float* levels[16];
            const float* delays[16];
            for (int k = 0; k < count; ++k) {
                a[k] = noise(2 * frame + 8, 77u * static_cast<uint32_t>(f * count + k) + 1, 0.5f + 0.4f * k);
                if (f == 9) {
                    a[k][2 * (10 + k) + k % 2] = -std::numeric_limits<float>::infinity();
                    a[k][2 * (40 + k)] = std::numeric_limits<float>::quiet_NaN();
                }
                b[k] = a[k];
                level[k].assign(2 * frame + 8, 0.0f);
                delayed[k].assign(2 * frame + 8, 0.0f);
                comp_render(*scalar[k], a[k].data(), level[k].data(), frame);
                comp_detect(*lanes[k], b[k].data(), level[k].data(), frame);
                comp_lookahead(*lanes[k], b[k].data(), delayed[k].data(), frame);
                units[k] = lanes[k].get();
                bufs[k] = b[k].data();
                levels[k] = level[k].data();
                delays[k] = delayed[k].data();
            }
            routines->comp_gain(units, bufs, delays, levels, count, frame);
            for (int k = 0; k < count; ++k) {
                std::string where;
                ASSERT_TRUE(same_bits(a[k].data(), b[k].data(), 2 * frame, &where))
                    << count << " units, unit " << k << ", frame " << f << ", " << where;
                EXPECT_EQ(scalar[k]->look_pos, lanes[k]->look_pos);
                EXPECT_TRUE(same_bits(&scalar[k]->gain_left, &lanes[k]->gain_left, 1, &where)) << where;
                EXPECT_TRUE(same_bits(&scalar[k]->gain_right, &lanes[k]->gain_right, 1, &where)) << where;
            }
        }
    }
}

// Voice filters, alone and in pairs run in one loop: every first mode with every
// second (a bypass included, and modes above 7 whose coefficients are of the other
// kind), both kinds mixed within lane groups, in numbers that leave groups and
// chunks part-filled, over frames whose cutoffs change between them. The scalar
// form filters the row, then filters it again with the second filter.
TEST_P(LaneUnits, VoiceFiltersAloneAndInPairs) {
    const int first_modes[] = {1, 2, 3, 4, 5, 6, 7, 9, 14};
    const int second_modes[] = {0, 7, 1, 6, 2, 0, 3, 13, 4, 5, 0};
    for (bool paired : {false, true}) {
        for (int count : {5, 13, 37}) {
            std::vector<VoiceFilter> scalar(2 * static_cast<size_t>(count)), lanes(scalar.size());
            std::memset(scalar.data(), 0, scalar.size() * sizeof(VoiceFilter));
            std::memset(lanes.data(), 0, lanes.size() * sizeof(VoiceFilter));
            for (VoiceFilter& f : scalar) filter_init(f);
            for (VoiceFilter& f : lanes) filter_init(f);
            std::vector<std::vector<float>> a(count), b(count);
            for (int f = 0; f < 6; ++f) {
                for (int k = 0; k < count; ++k) {
                    // Cutoff and resonance move from frame to frame; resonances near the top
                    // let the ladders clip.
                    const float p1[3] = {float(first_modes[k % 9]), float((20 + 13 * k + 9 * f) % 128),
                                         float((40 + 29 * k) % 128)};
                    const float p2[3] = {float(second_modes[k % 11]), float((90 + 7 * k - 5 * f) % 128),
                                         float((100 + 11 * k) % 128)};
                    filter_set(scalar[2 * k], p1);
                    filter_set(lanes[2 * k], p1);
                    filter_set(scalar[2 * k + 1], p2);
                    filter_set(lanes[2 * k + 1], p2);
                }
                VoiceFilter* first[64];
                VoiceFilter* second[64];
                const float* in[64];
                float* out[64];
                for (int k = 0; k < count; ++k) {
                    a[k] = noise(frame + 8, 31u * static_cast<uint32_t>(f * count + k) + 5, 0.3f + 0.2f * (k % 5));
                    b[k] = a[k];
                    filter_render(scalar[2 * k], a[k].data(), a[k].data(), frame);
                    if (paired) filter_render(scalar[2 * k + 1], a[k].data(), a[k].data(), frame);
                    first[k] = &lanes[2 * k];
                    second[k] = &lanes[2 * k + 1];
                    in[k] = b[k].data();
                    out[k] = b[k].data();
                }
                routines->filters(first, paired ? second : nullptr, in, out, count, frame);
                for (int k = 0; k < count; ++k) {
                    std::string where;
                    ASSERT_TRUE(same_bits(a[k].data(), b[k].data(), frame, &where))
                        << (paired ? "pairs, " : "alone, ") << count << " filters, filter " << k << ", frame " << f
                        << ", " << where;
                    for (int u = 2 * k; u < 2 * k + 2; ++u) {
                        ASSERT_EQ(std::memcmp(&scalar[u], &lanes[u], sizeof(VoiceFilter)), 0)
                            << "state of unit " << u << ", " << count << " filters, frame " << f;
                    }
                }
            }
        }
    }
}

// Chunks whose filters are all of one kind (ladders alone, state-variable filters
// alone) run a form of their own; more filters than one chunk holds, alone and
// followed by second filters of every kind.
TEST_P(LaneUnits, VoiceFiltersOfOneKind) {
    const std::vector<int> kinds[] = {{6, 7, 14}, {1, 2, 3, 4, 5, 9}};
    const int second_modes[] = {0, 7, 1, 6, 5};
    constexpr int count = 37;
    for (const std::vector<int>& modes : kinds) {
        for (bool paired : {false, true}) {
            std::vector<VoiceFilter> scalar(2 * count), lanes(2 * count);
            std::memset(scalar.data(), 0, scalar.size() * sizeof(VoiceFilter));
            std::memset(lanes.data(), 0, lanes.size() * sizeof(VoiceFilter));
            for (VoiceFilter& f : scalar) filter_init(f);
            for (VoiceFilter& f : lanes) filter_init(f);
            for (int f = 0; f < 3; ++f) {
                VoiceFilter* first[count];
                VoiceFilter* second[count];
                std::vector<std::vector<float>> a(count), b(count);
                const float* in[count];
                float* out[count];
                for (int k = 0; k < count; ++k) {
                    const float p1[3] = {float(modes[k % modes.size()]), float((30 + 11 * k + 7 * f) % 128),
                                         float((60 + 23 * k) % 128)};
                    const float p2[3] = {float(second_modes[k % 5]), float((80 + 5 * k) % 128), float((50 + 3 * k) % 128)};
                    filter_set(scalar[2 * k], p1);
                    filter_set(lanes[2 * k], p1);
                    filter_set(scalar[2 * k + 1], p2);
                    filter_set(lanes[2 * k + 1], p2);
                    a[k] = noise(frame + 8, 17u * static_cast<uint32_t>(f * count + k) + 3, 0.5f);
                    b[k] = a[k];
                    filter_render(scalar[2 * k], a[k].data(), a[k].data(), frame);
                    if (paired) filter_render(scalar[2 * k + 1], a[k].data(), a[k].data(), frame);
                    first[k] = &lanes[2 * k];
                    second[k] = &lanes[2 * k + 1];
                    in[k] = b[k].data();
                    out[k] = b[k].data();
                }
                routines->filters(first, paired ? second : nullptr, in, out, count, frame);
                for (int k = 0; k < count; ++k) {
                    std::string where;
                    ASSERT_TRUE(same_bits(a[k].data(), b[k].data(), frame, &where))
                        << "first mode " << modes[k % modes.size()] << (paired ? ", paired" : ", alone")
                        << ", filter " << k << ", frame " << f << ", " << where;
                    for (int u = 2 * k; u < 2 * k + 2; ++u) {
                        ASSERT_EQ(std::memcmp(&scalar[u], &lanes[u], sizeof(VoiceFilter)), 0)
                            << "state of unit " << u << ", frame " << f;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, LaneUnits, ::testing::Values(lanes_sse2, lanes_avx2),
                         [](const ::testing::TestParamInfo<LanePath>& info) {
                             return std::string(info.param == lanes_sse2 ? "Sse2" : "Avx2");
                         });

}  // namespace
