#pragma once

// Dialog-unit conversion and the integer arithmetic of font rescaling. No Qt here, so the
// numbers can be checked on their own.

namespace kora::ui {

// A rectangle as the window system reckons it: right and bottom lie just outside.
struct PixelRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const PixelRect&) const = default;
};

// What rescaling needs of a font: average character width, height and external leading.
struct TextMetrics {
    int aveCharWidth = 0;
    int height = 0;
    int externalLeading = 0;
};

// Scale factors num/den; every scaling multiplies first, then divides, truncating toward 0.
struct ScaleFactors {
    int numX = 1;
    int denX = 1;
    int numY = 1;
    int denY = 1;
};

inline constexpr int kReferenceDpi = 96;

// a * b / c rounded half away from zero, in 64 bits (c must not be 0).
int MulDiv(int a, int b, int c);

// Dialog units to pixels with fixed base units of 6 x 13 pixels at 96 dpi, scaled by `dpi`.
int DialogUnitsToPixelsX(int du, int dpi);
int DialogUnitsToPixelsY(int du, int dpi);
PixelRect DialogRectToPixels(int x, int y, int cx, int cy, int dpi);

// The metrics the dialog templates are laid out for: 6 x 13 pixels at 96 dpi.
TextMetrics ReferenceMetrics(int dpi);

// Pixel height of a point font given in tenths of a point: tenths x dpi / 720, rounded.
int PointFontPixelHeight(int tenthsOfPoint, int dpi);

// Horizontal: new / old average width; vertical: new / old (height + external leading).
// A zero denominator gives the factor 1.
ScaleFactors FactorsFor(const TextMetrics& oldMetrics, const TextMetrics& newMetrics);

// A child's rectangle in its parent's client coordinates: left and right scale horizontally,
// top and bottom vertically.
PixelRect ScaleChildRect(const PixelRect& rect, const ScaleFactors& f);

// The window itself, kept centred: the client area scales, the frame keeps its size, and
// the window moves by half the growth (truncated toward zero) up and to the left.
PixelRect ScaleWindowRect(const PixelRect& windowRect, const PixelRect& clientRect,
                          const ScaleFactors& f);

}  // namespace kora::ui
