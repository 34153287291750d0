/*
 * Moves a simulated stage through a fixed number of steps. Each motion records where it begins and
 * ends, and every step call advances the current position by one: along an eased path for a move,
 * in a straight line in z for the quick focus, or in shrinking swings through the focus for the
 * accurate one. Every position is held within the travel limits, and the last step lands on the
 * end exactly. Focus heights come from a fixed function of x and y, so the same place always has
 * the same focus.
 */
#include "simstage.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// The slide's extent in stage units, for the shape of its focus plane.
constexpr double kSlideWidth = 756700;  // 75.67 mm
constexpr double kSlideHeight = 503250; // 50.325 mm

// An accurate autofocus that starts closer than this to the focus still
// searches this far (10 micrometres) on either side of it.
constexpr double kSearchMin = 100;

double eased(double t)
{
    return t * t * (3.0 - 2.0 * t);
}

} // namespace

SimStage::SimStage(const Position &start, const Travel &t) : travel(t)
{
    current = held(start);
    begin = current;
    end = current;
}

double SimStage::focusAt(double x, double y)
{
    // Positions off the slide take the focus at its nearest edge; at the centre (u = v = 0.5) both
    // tilt terms vanish, leaving 1200 plus the wave.
    const double u = std::clamp(x / kSlideWidth, 0.0, 1.0);
    const double v = std::clamp(y / kSlideHeight, 0.0, 1.0);
    return 1200.0 + 500.0 * (u - 0.5) - 250.0 * (v - 0.5) +
           40.0 * std::sin(2.0 * kPi * 1.3 * u) * std::cos(2.0 * kPi * 0.9 * v);
}

double SimStage::quickFocusAt(double x, double y)
{
    // The sine term keeps the extra between 4 and 20, so the quick focus always stops above the
    // accurate one.
    return focusAt(x, y) + 12.0 + 8.0 * std::sin(x / 3731.0 + y / 5119.0);
}

int SimStage::moveSteps(const Position &from, const Position &to)
{
    // The larger of two spans: lateral distance in 5 mm units, or z in 100 micrometre units. A 12
    // mm move with no z change gives 2.4, rounded up to 3, so 6 steps.
    const double span = std::max(std::hypot(to.x - from.x, to.y - from.y) / 50000.0,
                                 std::abs(to.z - from.z) / 1000.0);
    // A zero-length move gives span 0 and 3 steps; the cap of 7 makes 10 steps the most.
    return 3 + int(std::min(7.0, std::ceil(span)));
}

SimStage::Position SimStage::held(const Position &p) const
{
    return {std::clamp(p.x, travel.left, travel.right), std::clamp(p.y, travel.top, travel.bottom),
            std::clamp(p.z, 0.0, travel.zMax)};
}

void SimStage::start(Motion kind, const Position &to, int count)
{
    motion = kind;
    // Beginning at the current position, not at the old end, lets a new motion take over mid-way
    // without a jump.
    begin = current;
    end = held(to);
    steps = count;
    taken = 0;
}

void SimStage::moveTo(const Position &target)
{
    const Position to = held(target);
    start(Motion::Move, to, moveSteps(current, to));
}

void SimStage::quickFocus()
{
    // The target is computed at the current x, y, so a focus started during a move aims at the
    // place the stage has reached.
    start(Motion::Quick, {current.x, current.y, quickFocusAt(current.x, current.y)}, kQuickSteps);
}

void SimStage::accurateFocus()
{
    start(Motion::Accurate, {current.x, current.y, focusAt(current.x, current.y)}, kAccurateSteps);
}

void SimStage::setAt(const Position &p)
{
    current = held(p);
    begin = current;
    end = current;
    steps = 0;
    taken = 0;
}

bool SimStage::step()
{
    if (!moving())
        return false;
    ++taken;
    // The final step copies end instead of computing it, so arrival carries no rounding error.
    current = taken == steps ? end : held(at(taken));
    return true;
}

// The position after k of the motion's steps (0 < k < steps).
SimStage::Position SimStage::at(int k) const
{
    // step calls this only while taken < steps, so steps is at least 2 here and k/steps lies
    // strictly between 0 and 1.
    const double t = double(k) / steps;
    switch (motion) {
    case Motion::Move: {
        const double e = eased(t);
        return {begin.x + (end.x - begin.x) * e, begin.y + (end.y - begin.y) * e,
                begin.z + (end.z - begin.z) * e};
    }
    case Motion::Quick:
        return {begin.x, begin.y, begin.z + (end.z - begin.z) * t};
    case Motion::Accurate: {
        // Hunting: through the focus and back, each swing smaller.
        double amplitude = begin.z - end.z;
        // Starting 30 below the focus gives an amplitude of -30, widened to -100. With 8 steps,
        // step 1 sits at focus - 100 x 7/8 x cos(120°) = focus + 43.75.
        if (std::abs(amplitude) < kSearchMin)
            amplitude = amplitude < 0 ? -kSearchMin : kSearchMin;
        return {begin.x, begin.y,
                end.z + amplitude * (1.0 - t) * std::cos(2.0 * kPi * double(k) / 3.0)};
    }
    }
    return end;
}
