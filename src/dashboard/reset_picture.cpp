#include "dashboard/reset_picture.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

QPixmap resetAllPicture(int size)
{
    constexpr int kSize = 48;
    constexpr int kSquare = 6;
    QImage image(size, size, QImage::Format_RGB888);
    QPainter painter(&image);
    // Drawn in the design's 48 x 48 and scaled as vectors, not as a bitmap.
    painter.scale(size / double(kSize), size / double(kSize));
    // The same dark chequered square as the exit cross: the two belong together as touch pictures
    // and differ in what is drawn on them.
    for (int y = 0; y < kSize; y += kSquare) {
        for (int x = 0; x < kSize; x += kSquare) {
            const bool dark = ((x + y) / kSquare) % 2 == 0;
            painter.fillRect(x, y, kSquare, kSquare, dark ? QColor(64, 64, 64) : QColor(96, 96, 96));
        }
    }
    painter.setRenderHint(QPainter::Antialiasing);
    // Three quarters of a circle with its arrow head at the upper end, turning back toward zero;
    // in the figures' lime with a dark green outline, where the exit cross is orange-red.
    const QRectF ring(10, 10, 28, 28);
    QPainterPath arc;
    arc.arcMoveTo(ring, 60);
    arc.arcTo(ring, 60, 270);
    const QColor outline(0, 96, 0);
    const QColor lime(0, 255, 0);
    painter.strokePath(arc, QPen(outline, 9, Qt::SolidLine, Qt::FlatCap));
    painter.strokePath(arc, QPen(lime, 5, Qt::SolidLine, Qt::FlatCap));
    // The head: a triangle at the arc's start, pointing along the turn (counter-clockwise).
    const QPointF tip = arc.pointAtPercent(0);
    const QPolygonF head({tip + QPointF(-9, -5), tip + QPointF(6, -9), tip + QPointF(3, 7)});
    painter.setPen(QPen(outline, 2));
    painter.setBrush(lime);
    painter.drawPolygon(head);
    painter.end();
    return QPixmap::fromImage(image);
}
