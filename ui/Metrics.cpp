/*
 * Converts dialog units to pixels and rescales rectangles from one font to another, in integers
 * throughout. Conversions go through MulDiv, which rounds; rescaling goes through Scale, which
 * truncates, with the fractions that FactorsFor builds.
 */
#include "ui/Metrics.h"

#include <cstdint>

namespace kora::ui {
namespace {

constexpr int kBaseX = 6;
constexpr int kBaseY = 13;

// Unlike MulDiv this drops the fraction: -7 * 1 / 2 gives -3 here and -4 there. den must not be 0,
// which FactorsFor ensures.
int Scale(int value, int num, int den) {
    return static_cast<int>(static_cast<int64_t>(value) * num / den);
}

}  // namespace

int MulDiv(int a, int b, int c) {
    const int64_t product = static_cast<int64_t>(a) * b;
    const int64_t half = (c < 0 ? -c : c) / 2;
    const bool negative = (product < 0) != (c < 0);
    // Rounding is done on the magnitude and the sign put back last, so both signs round alike: 5 *
    // 1 / 2 becomes (5 + 1) / 2 = 3, and -5 gives -3.
    const int64_t magnitude = (product < 0 ? -product : product) + half;
    const int64_t quotient = magnitude / (c < 0 ? -c : c);
    return static_cast<int>(negative ? -quotient : quotient);
}

int DialogUnitsToPixelsX(int du, int dpi) {
    // Four horizontal units make one base width: 50 units are 75 pixels at 96 dpi and 113 (from
    // 112.5) at 144.
    return MulDiv(du, kBaseX * dpi, 4 * kReferenceDpi);
}

int DialogUnitsToPixelsY(int du, int dpi) {
    return MulDiv(du, kBaseY * dpi, 8 * kReferenceDpi);
}

PixelRect DialogRectToPixels(int x, int y, int cx, int cy, int dpi) {
    // The edges are converted, not the size, so controls that touch in dialog units still touch in
    // pixels. A width can therefore vary with position: one unit at x = 0 is 2 pixels wide, at x =
    // 1 only 1.
    return {DialogUnitsToPixelsX(x, dpi), DialogUnitsToPixelsY(y, dpi),
            DialogUnitsToPixelsX(x + cx, dpi), DialogUnitsToPixelsY(y + cy, dpi)};
}

TextMetrics ReferenceMetrics(int dpi) {
    return {MulDiv(kBaseX, dpi, kReferenceDpi), MulDiv(kBaseY, dpi, kReferenceDpi), 0};
}

int PointFontPixelHeight(int tenthsOfPoint, int dpi) {
    return MulDiv(tenthsOfPoint, dpi, 720);
}

ScaleFactors FactorsFor(const TextMetrics& oldMetrics, const TextMetrics& newMetrics) {
    ScaleFactors f;
    // Each axis is judged by itself; a zero or negative metric on either side leaves that axis at
    // 1/1.
    if (oldMetrics.aveCharWidth > 0 && newMetrics.aveCharWidth > 0) {
        f.numX = newMetrics.aveCharWidth;
        f.denX = oldMetrics.aveCharWidth;
    }
    const int oldLine = oldMetrics.height + oldMetrics.externalLeading;
    const int newLine = newMetrics.height + newMetrics.externalLeading;
    if (oldLine > 0 && newLine > 0) {
        f.numY = newLine;
        f.denY = oldLine;
    }
    return f;
}

PixelRect ScaleChildRect(const PixelRect& rect, const ScaleFactors& f) {
    return {Scale(rect.left, f.numX, f.denX), Scale(rect.top, f.numY, f.denY),
            Scale(rect.right, f.numX, f.denX), Scale(rect.bottom, f.numY, f.denY)};
}

PixelRect ScaleWindowRect(const PixelRect& windowRect, const PixelRect& clientRect,
                          const ScaleFactors& f) {
    const int frameWidth = windowRect.width() - clientRect.width();
    const int frameHeight = windowRect.height() - clientRect.height();
    // Right and bottom serve as the client size, so clientRect must start at 0,0.
    const int newClientWidth = Scale(clientRect.right, f.numX, f.denX);
    const int newClientHeight = Scale(clientRect.bottom, f.numY, f.denY);
    PixelRect out;
    // A client width of 300 scaled by 3/2 grows by 150, so the left edge moves 75 to the left.
    out.left = windowRect.left - (newClientWidth - clientRect.width()) / 2;
    out.top = windowRect.top - (newClientHeight - clientRect.height()) / 2;
    out.right = out.left + newClientWidth + frameWidth;
    out.bottom = out.top + newClientHeight + frameHeight;
    return out;
}

}  // namespace kora::ui
