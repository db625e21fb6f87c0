// What a render holds in frequency, for tests that listen to a sound's kind and
// pitch: the power spectrum of a stretch (Hann window, radix-2 FFT in double),
// energy fractions of bands, flatness, and the frequency of a tone's strongest
// component refined by a fine scan of the DFT.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

// Left plus right of interleaved stereo frames [from, to).
inline std::vector<double> mono_of(const std::vector<float>& stereo, size_t from, size_t to) {
    std::vector<double> m;
    for (size_t i = from; i < to && 2 * i + 1 < stereo.size(); ++i) m.push_back(double(stereo[2 * i]) + stereo[2 * i + 1]);
    return m;
}

struct Spectrum {
    double bin_hz;
    std::vector<double> power;  // bins 0 to n/2
};

inline Spectrum power_spectrum(const std::vector<double>& x, double rate = 44100) {
    size_t n = 1;
    while (n < x.size()) n <<= 1;
    std::vector<std::complex<double>> a(n);
    const double pi = std::acos(-1.0);
    for (size_t i = 0; i < x.size(); ++i) a[i] = x[i] * (0.5 - 0.5 * std::cos(2 * pi * double(i) / double(x.size())));
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * pi / double(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1;
            for (size_t k = 0; k < len / 2; ++k, wk *= w) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
    Spectrum s{rate / double(n), {}};
    for (size_t k = 0; k <= n / 2; ++k) s.power.push_back(std::norm(a[k]));
    return s;
}

// The share of the spectrum's energy in [lo, hi) Hz.
inline double band_fraction(const Spectrum& s, double lo, double hi) {
    double in = 0, all = 0;
    for (size_t k = 1; k < s.power.size(); ++k) {
        const double f = double(k) * s.bin_hz;
        all += s.power[k];
        if (f >= lo && f < hi) in += s.power[k];
    }
    return all > 0 ? in / all : 0;
}

// Geometric over arithmetic mean of the power in [lo, hi) Hz: near 0 for a few
// tones, towards 1 for noise.
inline double flatness(const Spectrum& s, double lo, double hi) {
    double logs = 0, sum = 0;
    size_t n = 0;
    for (size_t k = 1; k < s.power.size(); ++k) {
        const double f = double(k) * s.bin_hz;
        if (f < lo || f >= hi) continue;
        logs += std::log(s.power[k] + 1e-30);
        sum += s.power[k];
        ++n;
    }
    return n && sum > 0 ? std::exp(logs / double(n)) / (sum / double(n)) : 0;
}

// Magnitude of the DFT of x (Hann window) at frequency f.
inline double dft_magnitude(const std::vector<double>& x, double f, double rate = 44100) {
    const double pi = std::acos(-1.0);
    double re = 0, im = 0;
    const double step = 2 * pi * f / rate;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * pi * double(i) / double(x.size()));
        re += w * x[i] * std::cos(step * double(i));
        im -= w * x[i] * std::sin(step * double(i));
    }
    return std::hypot(re, im);
}

// The frequency of the strongest component in [lo, hi) Hz: the strongest FFT bin,
// then a scan of the DFT around it in steps of 0.01 Hz.
inline double strongest_tone(const std::vector<double>& x, double lo, double hi, double rate = 44100) {
    const Spectrum s = power_spectrum(x, rate);
    size_t best = 0;
    for (size_t k = 1; k < s.power.size(); ++k) {
        const double f = double(k) * s.bin_hz;
        if (f >= lo && f < hi && (best == 0 || s.power[k] > s.power[best])) best = k;
    }
    double f_best = double(best) * s.bin_hz, m_best = 0;
    for (double step : {0.2, 0.01}) {
        const double centre = f_best, span = step == 0.2 ? 2 * s.bin_hz : 0.4;
        for (double f = centre - span; f <= centre + span; f += step) {
            const double m = dft_magnitude(x, f, rate);
            if (m > m_best) {
                m_best = m;
                f_best = f;
            }
        }
    }
    return f_best;
}
