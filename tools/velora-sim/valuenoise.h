#pragma once

#include <QtGlobal>

#include <cmath>

// Smooth value noise on an integer lattice: the texture of the synthetic
// tissue, at the whole-slide scale and under the microscope. The same seed
// always gives the same pattern.
class ValueNoise
{
public:
    explicit ValueNoise(quint32 seed) : seed(seed) {}

    float at(float x, float y) const
    {
        const float fx = std::floor(x);
        const float fy = std::floor(y);
        const int ix = int(fx);
        const int iy = int(fy);
        float u = x - fx;
        float v = y - fy;
        u = u * u * (3.0f - 2.0f * u);
        v = v * v * (3.0f - 2.0f * v);
        const float a = lattice(ix, iy);
        const float b = lattice(ix + 1, iy);
        const float c = lattice(ix, iy + 1);
        const float d = lattice(ix + 1, iy + 1);
        return a + (b - a) * u + (c - a) * v + (a - b - c + d) * u * v;
    }

    // Octaves of noise, each at twice the frequency and half the weight of the
    // one before; the result lies in [0, 1] with its mean near 0.5.
    float fbm(float x, float y, int octaves) const
    {
        float sum = 0;
        float weight = 0.5f;
        float norm = 0;
        for (int i = 0; i < octaves; ++i) {
            sum += weight * at(x, y);
            norm += weight;
            x = x * 2.03f + 17.1f;
            y = y * 2.03f + 9.3f;
            weight *= 0.5f;
        }
        return sum / norm;
    }

    // A well-mixed value in [0, 1) for one lattice point.
    float lattice(int x, int y) const
    {
        quint32 h = seed ^ (quint32(x) * 0x27d4eb2du) ^ (quint32(y) * 0x165667b1u);
        h ^= h >> 15;
        h *= 0x2c1b3c6du;
        h ^= h >> 12;
        h *= 0x297a2d39u;
        h ^= h >> 15;
        return float(h >> 8) * (1.0f / 16777216.0f);
    }

private:
    quint32 seed;
};
