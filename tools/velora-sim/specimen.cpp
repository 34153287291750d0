#include "specimen.h"

#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "valuenoise.h"

namespace {

constexpr double kTenthsPerPixel = Specimen::kMicronsPerPixel * 10.0;
// The tissue's colour is taken from its map every kGrid pixels (10 micrometres,
// finer than anything the map holds) and interpolated in between.
constexpr int kGrid = 16;
// The tissue's fine structure (glands, fibres) is taken every kFine pixels.
constexpr int kFine = 4;
// One cell, and at most one nucleus, per kCell x kCell pixels (9 micrometres).
constexpr int kCell = 14;
// Room for the largest nucleus beyond the area drawn.
constexpr int kNucleusReach = 12;
constexpr double kBlurPerTenth = 0.02; // pixels of sigma per tenth of a micrometre
constexpr double kBlurMax = 40.0;
// Below this sigma (pixels) a frame counts as sharp: no blur is made.
constexpr double kSharpBelow = 0.3;

int floorDiv(int a, int b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// A well-mixed 32-bit value for a lattice point and a stream number.
quint32 cellHash(int i, int j, quint32 stream)
{
    quint32 h = quint32(i) * 0x9e3779b1u ^ (quint32(j) * 0x85ebca77u) ^ (stream * 0xc2b2ae3du);
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

float unit(quint32 h)
{
    return float(h >> 8) * (1.0f / 16777216.0f);
}

// The fine texture of the stained tissue and the camera's own grain: a tile
// of 512 x 512 pixels that repeats seamlessly, values -127 to 127.
constexpr int kTile = 512;

const std::vector<qint8> &grainTile()
{
    static const std::vector<qint8> tile = [] {
        const ValueNoise noise(0x5eed7a11u);
        // Periodic value noise: the lattice wraps with the tile.
        auto periodic = [&noise](int x, int y, int scale) {
            const int cells = kTile / scale;
            const int ix = x / scale;
            const int iy = y / scale;
            float u = float(x % scale) / float(scale);
            float v = float(y % scale) / float(scale);
            u = u * u * (3.0f - 2.0f * u);
            v = v * v * (3.0f - 2.0f * v);
            const float a = noise.lattice(ix % cells, iy % cells + 1000 * scale);
            const float b = noise.lattice((ix + 1) % cells, iy % cells + 1000 * scale);
            const float c = noise.lattice(ix % cells, (iy + 1) % cells + 1000 * scale);
            const float d = noise.lattice((ix + 1) % cells, (iy + 1) % cells + 1000 * scale);
            return a + (b - a) * u + (c - a) * v + (a - b - c + d) * u * v - 0.5f;
        };
        std::vector<qint8> t(size_t(kTile) * kTile);
        for (int y = 0; y < kTile; ++y) {
            for (int x = 0; x < kTile; ++x) {
                const float v = 0.45f * periodic(x, y, 4) + 0.35f * periodic(x, y, 16) +
                                0.20f * (noise.lattice(x, y + 7919) - 0.5f);
                t[size_t(y) * kTile + size_t(x)] = qint8(std::clamp(v * 254.0f, -127.0f, 127.0f));
            }
        }
        return t;
    }();
    return tile;
}

// Box widths whose three passes in a row come close to a Gaussian of sigma.
std::array<int, 3> boxWidths(double sigma)
{
    const int n = 3;
    const double ideal = std::sqrt(12.0 * sigma * sigma / n + 1.0);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const double m = (12.0 * sigma * sigma - n * lower * lower - 4.0 * n * lower - 3.0 * n) /
                     (-4.0 * lower - 4.0);
    const int narrow = int(std::lround(m));
    std::array<int, 3> widths{};
    for (int i = 0; i < n; ++i)
        widths[size_t(i)] = i < narrow ? lower : upper;
    return widths;
}

// One box pass along rows (horizontal) or columns, the picture's edge pixels
// repeated beyond it.
void boxPass(QImage &image, int radius, bool horizontal)
{
    const int w = image.width();
    const int h = image.height();
    const int width = 2 * radius + 1;
    // Division by the width as a multiplication, rounded.
    const quint32 scale = (1u << 24) / quint32(width) + 1;
    auto average = [scale](quint32 r, quint32 g, quint32 b) {
        return qRgb(int((r * scale) >> 24), int((g * scale) >> 24), int((b * scale) >> 24));
    };
    if (horizontal) {
        std::vector<QRgb> line(static_cast<size_t>(w));
        for (int y = 0; y < h; ++y) {
            QRgb *row = reinterpret_cast<QRgb *>(image.scanLine(y));
            std::copy(row, row + w, line.begin());
            quint32 r = 0, g = 0, b = 0;
            for (int k = -radius; k <= radius; ++k) {
                const QRgb p = line[size_t(std::clamp(k, 0, w - 1))];
                r += quint32(qRed(p));
                g += quint32(qGreen(p));
                b += quint32(qBlue(p));
            }
            for (int x = 0; x < w; ++x) {
                row[x] = average(r, g, b);
                const QRgb in = line[size_t(std::min(x + radius + 1, w - 1))];
                const QRgb out = line[size_t(std::max(x - radius, 0))];
                r += quint32(qRed(in)) - quint32(qRed(out));
                g += quint32(qGreen(in)) - quint32(qGreen(out));
                b += quint32(qBlue(in)) - quint32(qBlue(out));
            }
        }
        return;
    }
    // Columns: running sums for every column at once, row by row. The rows
    // about to be overwritten are kept, as long as the window needs them.
    std::vector<quint32> sums(size_t(w) * 3, 0);
    const int kept = radius + 1;
    std::vector<QRgb> ring(size_t(w) * size_t(kept));
    auto original = [&](int y) -> const QRgb * {
        return reinterpret_cast<const QRgb *>(image.constScanLine(std::clamp(y, 0, h - 1)));
    };
    for (int k = -radius; k <= radius; ++k) {
        const QRgb *row = original(k);
        for (int x = 0; x < w; ++x) {
            sums[size_t(x) * 3] += quint32(qRed(row[x]));
            sums[size_t(x) * 3 + 1] += quint32(qGreen(row[x]));
            sums[size_t(x) * 3 + 2] += quint32(qBlue(row[x]));
        }
    }
    for (int y = 0; y < h; ++y) {
        QRgb *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        QRgb *keep = ring.data() + size_t(y % kept) * size_t(w);
        std::copy(row, row + w, keep);
        const QRgb *in = original(y + radius + 1);
        const int gone = std::max(y - radius, 0);
        const QRgb *out = ring.data() + size_t(gone % kept) * size_t(w);
        for (int x = 0; x < w; ++x) {
            quint32 *s = &sums[size_t(x) * 3];
            const QRgb blurred = average(s[0], s[1], s[2]);
            // The last row is its own incoming row: read before writing.
            s[0] += quint32(qRed(in[x])) - quint32(qRed(out[x]));
            s[1] += quint32(qGreen(in[x])) - quint32(qGreen(out[x]));
            s[2] += quint32(qBlue(in[x])) - quint32(qBlue(out[x]));
            row[x] = blurred;
        }
    }
}

void boxBlur(QImage &image, double sigma)
{
    for (int width : boxWidths(sigma)) {
        const int radius = (width - 1) / 2;
        if (radius < 1)
            continue;
        boxPass(image, radius, true);
        boxPass(image, radius, false);
    }
}

// The colours that lumina and the crowded cells lining them take on.
constexpr float kLumen[3] = {246, 237, 243};
constexpr float kLining[3] = {150, 90, 170};

// A grid of values over an area of the stage's pixel grid, one point every
// `step` pixels from a grid line at or before the area's top-left corner, read
// back with bilinear interpolation.
template <typename Point> class Grid
{
public:
    Grid(const QRect &area, int step)
        : step(step), left(floorDiv(area.left(), step) * step),
          top(floorDiv(area.top(), step) * step), columns((area.right() + 1 - left) / step + 2),
          rows((area.bottom() + 1 - top) / step + 2), points(size_t(columns) * size_t(rows))
    {
    }

    template <typename Sampler> void fill(Sampler sample)
    {
        for (int j = 0; j < rows; ++j) {
            for (int i = 0; i < columns; ++i)
                points[size_t(j) * columns + size_t(i)] = sample(left + i * step, top + j * step);
        }
    }

    // The value at a point of the stage's pixel grid (held within the grid).
    Point at(double x, double y) const
    {
        const double u = std::clamp((x - left) / step, 0.0, columns - 1.001);
        const double v = std::clamp((y - top) / step, 0.0, rows - 1.001);
        const int i = int(u);
        const int j = int(v);
        return Point::blend(point(i, j), point(i + 1, j), point(i, j + 1), point(i + 1, j + 1),
                            float(u - i), float(v - j));
    }

    // One row of the area, interpolated down between grid rows; then at(x)
    // along it.
    class Row
    {
    public:
        Row(const Grid &grid, int y) : grid(grid)
        {
            const int g = y - grid.top;
            const int j = g / grid.step;
            const float fv = float(g % grid.step) / float(grid.step);
            band.resize(size_t(grid.columns));
            for (int i = 0; i < grid.columns; ++i)
                band[size_t(i)] = Point::mix(grid.point(i, j), grid.point(i, j + 1), fv);
        }
        Point at(int x) const
        {
            const int g = x - grid.left;
            const int i = g / grid.step;
            return Point::mix(band[size_t(i)], band[size_t(i) + 1],
                              float(g % grid.step) / float(grid.step));
        }

    private:
        const Grid &grid;
        std::vector<Point> band;
    };

private:
    const Point &point(int i, int j) const { return points[size_t(j) * columns + size_t(i)]; }

    int step, left, top, columns, rows;
    std::vector<Point> points;
};

// The tissue as the whole slide shows it: colour, how much stained tissue,
// how crowded with nuclei.
struct Stain
{
    float r = 0, g = 0, b = 0;
    float tissue = 0;
    float density = 0;

    static Stain mix(const Stain &p, const Stain &q, float t)
    {
        return {p.r + (q.r - p.r) * t, p.g + (q.g - p.g) * t, p.b + (q.b - p.b) * t,
                p.tissue + (q.tissue - p.tissue) * t, p.density + (q.density - p.density) * t};
    }
    static Stain blend(const Stain &a, const Stain &b, const Stain &c, const Stain &d, float u,
                       float v)
    {
        return mix(mix(a, b, u), mix(c, d, u), v);
    }
};

// The tissue's fine structure under the microscope: small gland lumina, the
// crowded cells lining them, and the fibres of the stroma (each 0 to 1).
struct Structure
{
    float lumen = 0;
    float lining = 0;
    float fibre = 0;

    static Structure mix(const Structure &p, const Structure &q, float t)
    {
        return {p.lumen + (q.lumen - p.lumen) * t, p.lining + (q.lining - p.lining) * t,
                p.fibre + (q.fibre - p.fibre) * t};
    }
    static Structure blend(const Structure &a, const Structure &b, const Structure &c,
                           const Structure &d, float u, float v)
    {
        return mix(mix(a, b, u), mix(c, d, u), v);
    }
};

float smoothstep(float edge0, float edge1, float x)
{
    const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

quint32 detailSeed(const QString &slideName)
{
    quint32 h = 0x6a09e667u;
    for (QChar c : slideName)
        h = (h ^ c.unicode()) * 16777619u;
    return h;
}

} // namespace

Specimen::Specimen(const QString &slideName)
    : name(slideName), tissue(slideName), detail(detailSeed(slideName)),
      geometry(SlideFactory::geometry())
{
}

double Specimen::blurRadius(double defocus)
{
    return std::min(kBlurMax, std::abs(defocus) * kBlurPerTenth);
}

QImage Specimen::render(double x, double y, double defocus, const QSize &frame,
                        const QRect &region) const
{
    const double sigma = blurRadius(defocus);
    // The blur reaches this far beyond the region.
    const int margin = sigma < kSharpBelow ? 0 : int(std::ceil(3.0 * sigma));
    // The frame's pixels on the stage's own pixel grid, so that the texture
    // and the nuclei stay put on the slide while the stage moves.
    const int left = int(std::lround(x / kTenthsPerPixel)) - frame.width() / 2;
    const int top = int(std::lround(y / kTenthsPerPixel)) - frame.height() / 2;
    const QRect area = region.translated(left, top).adjusted(-margin, -margin, margin, margin);

    // A wide blur leaves nothing of the detail: such a frame is drawn and
    // blurred at a fraction of its size, then enlarged.
    const int factor = std::clamp(int(sigma / 1.5), 1, 8);
    // Smooth edges where a blur will not hide them, and in a reduced picture,
    // whose pixels must average what they cover.
    QImage image = sharp(area, factor, sigma < 1.0 || factor > 1);
    if (sigma >= kSharpBelow)
        boxBlur(image, sigma / factor);
    if (factor > 1) {
        image = image.scaled(area.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                    .convertToFormat(QImage::Format_RGB32);
    }
    return margin ? image.copy(margin, margin, region.width(), region.height()) : image;
}

// The picture of `area` before any blur, one pixel for every factor x factor
// pixels of the stage's grid: pixel (i, j) of the stage's grid shows the stage
// position ((i + 0.5) x 6.5, (j + 0.5) x 6.5).
QImage Specimen::sharp(const QRect &area, int factor, bool smoothEdges) const
{
    const int w = (area.width() + factor - 1) / factor;
    const int h = (area.height() + factor - 1) / factor;
    QImage image(w, h, QImage::Format_RGB32);

    // Stage pixel -> whole-slide picture pixel is a scale and an offset.
    const QPointF origin = geometry.stageToPixel(0, 0);
    const QPointF far = geometry.stageToPixel(1e6, 1e6);
    const double scaleX = (far.x() - origin.x()) / 1e6 * kTenthsPerPixel;
    const double scaleY = (far.y() - origin.y()) / 1e6 * kTenthsPerPixel;

    // The grids reach beyond the area by the pixels the last one samples.
    const QRect sampled = area.adjusted(0, 0, factor, factor);
    Grid<Stain> stain(sampled, kGrid);
    stain.fill([&](int gx, int gy) {
        const TissueMap::Sample s = tissue.at(float(origin.x() + (gx + 0.5) * scaleX),
                                              float(origin.y() + (gy + 0.5) * scaleY));
        return Stain{float(qRed(s.colour)), float(qGreen(s.colour)), float(qBlue(s.colour)),
                     s.tissue, s.density};
    });
    Grid<Structure> structure(sampled, kFine);
    structure.fill([this](int gx, int gy) {
        const float x = float(gx);
        const float y = float(gy);
        const float glands = detail.fbm(x / 170.0f, y / 170.0f, 3);
        Structure st;
        st.lumen = smoothstep(0.72f, 0.74f, glands);
        st.lining = smoothstep(0.64f, 0.72f, glands) * (1.0f - st.lumen);
        st.fibre = 0.5f + 0.5f * std::sin((x * 0.8f + y * 0.6f) / 7.0f +
                                          22.0f * detail.fbm(x / 160.0f + 40.0f, y / 160.0f, 2));
        return st;
    });

    // The stained ground: the slide's colour, the fibres of the stroma, the
    // lumina and their lining, and the grain.
    const std::vector<qint8> &grain = grainTile();
    for (int y = 0; y < h; ++y) {
        const int gy = area.top() + y * factor + factor / 2;
        const Grid<Stain>::Row stainRow(stain, gy);
        const Grid<Structure>::Row structureRow(structure, gy);
        const qint8 *grainRow = grain.data() + size_t(gy & (kTile - 1)) * size_t(kTile);
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int gx = area.left() + x * factor + factor / 2;
            const Stain st = stainRow.at(gx);
            const Structure fine = structureRow.at(gx);
            const float t = st.tissue;
            const float shade =
                (1.0f - 0.08f * t * fine.fibre * (1.0f - fine.lining)) *
                (1.0f + (0.015f + 0.11f * t) * (1.0f / 127.0f) * float(grainRow[gx & (kTile - 1)]));
            const float toLining = 0.30f * t * fine.lining;
            const float toLumen = t * fine.lumen;
            auto channel = [&](float base, int c) {
                float v = base * shade;
                v += (kLining[c] - v) * toLining;
                v += (kLumen[c] - v) * toLumen;
                return int(std::clamp(v, 0.0f, 255.0f));
            };
            line[x] = qRgb(channel(st.r, 0), channel(st.g, 1), channel(st.b, 2));
        }
    }

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, smoothEdges);
    // Stage grid pixels relative to the area -> pixels of the picture.
    const QTransform reduced = QTransform::fromScale(1.0 / factor, 1.0 / factor);
    painter.setPen(Qt::NoPen);

    // Nuclei, where the tissue is crowded with cells: at most one per cell of
    // the stage's grid, its place, size, shape and stain fixed by the cell.
    const int iFirst = floorDiv(area.left() - kNucleusReach, kCell);
    const int iLast = floorDiv(area.right() + kNucleusReach, kCell);
    const int jFirst = floorDiv(area.top() - kNucleusReach, kCell);
    const int jLast = floorDiv(area.bottom() + kNucleusReach, kCell);
    for (int j = jFirst; j <= jLast; ++j) {
        for (int i = iFirst; i <= iLast; ++i) {
            const double cx = i * kCell + 1.0 + (kCell - 2.0) * unit(cellHash(i, j, 1));
            const double cy = j * kCell + 1.0 + (kCell - 2.0) * unit(cellHash(i, j, 2));
            const Stain st = stain.at(cx, cy);
            const Structure fine = structure.at(cx, cy);
            const float crowded =
                st.tissue * (1.0f - fine.lumen) * (0.22f + 0.35f * st.density + 0.9f * fine.lining);
            if (unit(cellHash(i, j, 3)) >= crowded)
                continue;
            const double rx = 4.0 + 3.0 * unit(cellHash(i, j, 4));
            const double ry = rx * (0.55 + 0.45 * unit(cellHash(i, j, 5)));
            const int shade = int(45.0f * unit(cellHash(i, j, 6)));
            const int alpha = 170 + int(70.0f * unit(cellHash(i, j, 7)));
            painter.setTransform(QTransform::fromTranslate(cx - area.left(), cy - area.top())
                                     .rotate(180.0 * unit(cellHash(i, j, 8))) *
                                 reduced);
            painter.setBrush(QColor(62 + shade, 36 + shade / 2, 122 + shade, alpha));
            painter.drawEllipse(QPointF(0, 0), rx, ry);
            // A nucleolus in the larger ones.
            if (rx > 6.0) {
                painter.setBrush(QColor(40, 20, 80, 110));
                painter.drawEllipse(QPointF(rx * 0.3 * (unit(cellHash(i, j, 9)) - 0.5), 0), 0.9,
                                    0.9);
            }
        }
    }

    // The slide's own marks where the stage shows them, in the whole-slide
    // picture's pixels.
    const double toAreaX = 1.0 / scaleX;
    const double toAreaY = 1.0 / scaleY;
    painter.setTransform(QTransform(toAreaX, 0, 0, toAreaY,
                                    -origin.x() * toAreaX - 0.5 - area.left(),
                                    -origin.y() * toAreaY - 0.5 - area.top()) *
                         reduced);
    const QRectF seen(origin.x() + area.left() * scaleX, origin.y() + area.top() * scaleY,
                      area.width() * scaleX, area.height() * scaleY);
    SlideFactory::drawFurniture(painter, name, seen);
    painter.end();
    return image;
}
