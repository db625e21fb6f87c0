// Global reverb: per side four damped combs in parallel, two all-passes in series
// and a one-pole low cut. Parameters (four floats): time, high cut, low cut, input.
#pragma once

#include <cstdint>

constexpr int reverb_comb_len_left[4] = {1309, 1635, 1811, 1926};
constexpr int reverb_allpass_len_left[2] = {220, 74};
constexpr int reverb_comb_len_right[4] = {1327, 1631, 1833, 1901};
constexpr int reverb_allpass_len_right[2] = {205, 77};

struct Reverb {
    float comb_gain[4];
    float allpass_gain[2];
    float input_gain;
    float damping;
    float lowcut_coef;
    int32_t comb_pos_left[4];
    int32_t allpass_pos_left[2];
    int32_t comb_pos_right[4];
    int32_t allpass_pos_right[2];
    float comb_state_left[4];
    float comb_state_right[4];
    float lowcut_state_left;
    float lowcut_state_right;
    float comb_line_left_0[1309];
    float comb_line_left_1[1635];
    float comb_line_left_2[1811];
    float comb_line_left_3[1926];
    float allpass_line_left_0[220];
    float allpass_line_left_1[74];
    float comb_line_right_0[1327];
    float comb_line_right_1[1631];
    float comb_line_right_2[1833];
    float comb_line_right_3[1901];
    float allpass_line_right_0[205];
    float allpass_line_right_1[77];
};

void reverb_init(Reverb& r);
void reverb_reset(Reverb& r);
void reverb_set(Reverb& r, const float* prm);
// Reads n mono samples of in, adds n stereo frames into out.
void reverb_render(Reverb& r, const float* in, float* out, int n);
