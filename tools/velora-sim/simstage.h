#pragma once

// One microscope's motorised stage and focus drive as the simulated server
// moves them. Positions are in tenths of a micrometre, as the client sends and
// reads them: x to the right and y downwards from the slide's first fiducial,
// z the height of the focus drive (0 to 3 mm).
//
// A move or an autofocus runs over a fixed number of steps, and every position
// reply of the server takes the next one: a client that polls sees the stage
// travel and arrive, and a test sees the same road every time. How long a step
// takes in real time is the server's business (SimControl's step delay).
class SimStage
{
public:
    struct Position
    {
        double x = 0;
        double y = 0;
        double z = 0;
    };

    // How far the stage can go; targets beyond are held at the limit, as a
    // real stage stops at its limit switches.
    struct Travel
    {
        double left = 0;
        double top = 0;
        double right = 0;
        double bottom = 0;
        double zMax = 30000; // 3 mm
    };

    // "Quick" lands close to the focus in few steps, "Accurate" hunts through
    // the focus and ends on it exactly.
    static constexpr int kQuickSteps = 3;
    static constexpr int kAccurateSteps = 8;
    // The quick autofocus stops this far above the focus at most (0.4 to 2
    // micrometres, depending on the place).
    static constexpr double kQuickErrorMax = 20;

    SimStage(const Position &start, const Travel &travel);

    // The z at which the slide is in focus at x, y: a slide that lies slightly
    // tilted and bowed on the stage, from about 790 to 1610 (79 to 161
    // micrometres) over the whole slide.
    static double focusAt(double x, double y);
    // Where "Quick" stops at x, y: a little above focusAt.
    static double quickFocusAt(double x, double y);

    // Steps of a move from one position to another: 3 for a short one, one
    // more for every 5 mm across or 100 micrometres of z, at most 10.
    static int moveSteps(const Position &from, const Position &to);

    // Starts a move to target (held within the travel) from wherever the
    // stage is now, also in the middle of another motion.
    void moveTo(const Position &target);
    void quickFocus();
    void accurateFocus();
    // Puts the stage at p (held within the travel) at once, ending any motion.
    void setAt(const Position &p);

    // Takes the next step of the running motion; false when none runs.
    bool step();
    bool moving() const { return taken < steps; }
    Position position() const { return current; }
    // Where the running or last motion ends.
    Position target() const { return end; }
    const Travel &limits() const { return travel; }

private:
    enum class Motion
    {
        Move,
        Quick,
        Accurate
    };

    Position held(const Position &p) const;
    void start(Motion kind, const Position &to, int count);
    Position at(int k) const;

    Travel travel;
    Position current;
    Position begin;
    Position end;
    Motion motion = Motion::Move;
    int steps = 0;
    int taken = 0;
};
