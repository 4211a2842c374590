// Draws the program's icon (resource 150) and logo bitmap (resource 155).
// Run once by hand when the artwork changes; the PNGs are committed, not built:
//   g++ -std=c++20 -fPIC draw_artwork.cpp $(pkg-config --cflags --libs Qt6Gui) -o draw
//   QT_QPA_PLATFORM=offscreen ./draw ..

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

const QColor kNavy(20, 52, 110);
const QColor kBlue(38, 110, 200);
const QColor kOrange(245, 150, 40);

// The mark: a blue tile with a white "K" whose arm sends out two orange waves.
void DrawMark(QPainter& p, const QRectF& box) {
    p.save();
    p.translate(box.topLeft());
    p.scale(box.width() / 32.0, box.height() / 32.0);
    QLinearGradient fill(0, 0, 0, 32);
    fill.setColorAt(0, kBlue);
    fill.setColorAt(1, kNavy);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);

    QPen white(Qt::white, 3.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(white);
    p.drawLine(QPointF(9, 8), QPointF(9, 24));
    p.drawLine(QPointF(9, 16.5), QPointF(17, 8));
    p.drawLine(QPointF(11.5, 14.5), QPointF(18, 24));

    QPen wave(kOrange, 2.2, Qt::SolidLine, Qt::RoundCap);
    p.setPen(wave);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(15, 9, 10, 10), -50 * 16, 100 * 16);
    p.drawArc(QRectF(13, 5, 18, 18), -45 * 16, 90 * 16);
    p.restore();
}

QImage Icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    DrawMark(p, QRectF(0, 0, size, size));
    return image;
}

QImage Logo() {
    QImage image(134, 36, QImage::Format_RGB888);  // 24-bit colour, no alpha
    image.fill(QColor(250, 251, 253));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    DrawMark(p, QRectF(3, 4, 28, 28));

    QFont word(QStringLiteral("Nunito"));
    word.setPixelSize(19);
    word.setWeight(QFont::Black);
    word.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    p.setFont(word);
    p.setPen(kNavy);
    p.drawText(QRectF(36, 1, 96, 22), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("KORA"));

    QFont tag(QStringLiteral("Nunito"));
    tag.setPixelSize(9);
    tag.setWeight(QFont::DemiBold);
    p.setFont(tag);
    p.setPen(kBlue);
    p.drawText(QRectF(37, 21, 96, 12), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("CONTROL CENTER"));
    p.setPen(QPen(kOrange, 1.5));
    p.drawLine(QPointF(37, 33.5), QPointF(128, 33.5));
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    const bool ok = Icon(32).save(dir + QStringLiteral("/icon150_32.png")) &&
                    Icon(16).save(dir + QStringLiteral("/icon150_16.png")) &&
                    Logo().save(dir + QStringLiteral("/bitmap155.png"));
    return ok ? 0 : 1;
}
