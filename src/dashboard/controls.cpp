#include "dashboard/controls.h"

#include <algorithm>
#include <cmath>

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

QFont dashboardFont(const QString& family, int pixelSize, bool bold)
{
    QFont font(family);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    // The seven-segment face stands in for a narrower one: its digits advance 0.81 em against about
    // 0.5 em, so at full width a four-digit engine speed or a 1234.56 km distance would not fit the
    // designed boxes. Narrowed to 60 %, the widest figures fit as designed.
    if (family == kDigitalFace)
        font.setStretch(kDigitalStretch);
    return font;
}

Label::Label(QWidget* parent, const QString& name, const QString& text, const QFont& font, const QColor& colour,
             Box box, bool opaque)
    : QLabel(parent), box_(box), designFont_(font)
{
    setObjectName(name);
    setFont(font);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, colour);
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    // Every label draws on black: filling its own box spares the toolkit repainting the screen
    // behind it each time a figure changes.
    setAutoFillBackground(true);
    (void)opaque;
    setAlignment((box == Box::RightFixed ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
    setWordWrap(box == Box::AutoHeight);
    setTextFormat(Qt::PlainText);
    setMargin(0);
    setIndent(0);
    setCaption(text);
}

void Label::setCaption(const QString& text)
{
    if (text == this->text())
        return;
    setText(text);
    fit();
}

void Label::lay(const QRect& box, const QRect& textArea, double scale)
{
    laid_ = true;
    laidBox_ = box;
    textArea_ = textArea;
    scale_ = scale;
    fit();
}

bool Label::textFits(const QFont& font) const
{
    const QFontMetrics metrics(font);
    const int width = textArea_.width();
    const int height = textArea_.height();
    if (wordWrap()) {
        const QRect need = metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, text());
        return need.width() <= width && need.height() <= height;
    }
    // Measured as the label measures itself for its size, which may be a pixel wider than the advance.
    const QRect need = metrics.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::AlignLeft | Qt::AlignTop, text());
    return std::max(need.width(), metrics.horizontalAdvance(text())) <= width &&
           std::max(need.height(), metrics.height()) <= height;
}

QFont Label::fittedFont() const
{
    QFont font = designFont_;
    const int designed = std::max(1, static_cast<int>(std::lround(designFont_.pixelSize() * scale_)));
    font.setPixelSize(designed);
    if (textFits(font))
        return font;
    // Text widths and heights grow about in step with the face's height: start from the height
    // the measured overflow asks for and step down from there the last few pixels.
    const QFontMetrics metrics(font);
    const int needWidth = wordWrap() ? 0 : metrics.horizontalAdvance(text());
    int size = designed;
    if (needWidth > textArea_.width())
        size = std::min(size, designed * textArea_.width() / needWidth);
    if (metrics.height() > textArea_.height())
        size = std::min(size, designed * textArea_.height() / metrics.height());
    for (size = std::max(1, size); size > 1; --size) {
        font.setPixelSize(size);
        if (textFits(font))
            break;
    }
    font.setPixelSize(size);
    return font;
}

void Label::fit()
{
    if (laid_) {
        const QFont fitted = fittedFont();
        if (fitted != font())
            setFont(fitted);
        const QRect area = textArea_;
        switch (box_) {
        case Box::Fixed:
        case Box::RightFixed:
            setGeometry(laidBox_);
            setContentsMargins(area.left() - laidBox_.left(), area.top() - laidBox_.top(),
                               laidBox_.right() - area.right(), laidBox_.bottom() - area.bottom());
            break;
        case Box::Auto:
            setGeometry(QRect(area.topLeft(), sizeHint()));
            break;
        case Box::AutoHeight:
            setGeometry(area.x(), area.y(), area.width(), heightForWidth(area.width()));
            break;
        }
        return;
    }
    switch (box_) {
    case Box::Auto:
        resize(sizeHint());
        break;
    case Box::AutoHeight:
        resize(width(), heightForWidth(width()));
        break;
    case Box::Fixed:
    case Box::RightFixed:
        break;
    }
}

void Label::mousePressEvent(QMouseEvent* event)
{
    event->accept();
}

void Label::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
}

void Label::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
}

void ClickArea::pressed(QMouseEvent* event)
{
    pressedInside_ = event->button() == Qt::LeftButton;
    event->accept();
}

void ClickArea::released(QMouseEvent* event, const QRect& rect)
{
    const bool click = pressedInside_ && event->button() == Qt::LeftButton &&
                       rect.contains(event->position().toPoint());
    pressedInside_ = false;
    event->accept();
    if (click && onClick)
        onClick();
}

Panel::Panel(QWidget* parent, const QString& name) : QFrame(parent)
{
    setObjectName(name);
    setAccessibleName(name);
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setLineWidth(1);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);
}

void Panel::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    const QColor ink = parentWidget() ? parentWidget()->palette().color(QPalette::WindowText) : Qt::black;
    // The designed caption is black on black: in the panel's own colour it leaves no mark, and
    // laying it out would load a font face for the first frame that nothing on it shows.
    if (ink.rgb() == palette().color(QPalette::Window).rgb())
        return;
    QPainter painter(this);
    painter.setPen(ink);
    painter.setFont(parentWidget() ? parentWidget()->font() : font());
    painter.drawText(contentsRect(), Qt::AlignCenter, objectName());
}

void Panel::mousePressEvent(QMouseEvent* event)
{
    pressed(event);
}

void Panel::mouseReleaseEvent(QMouseEvent* event)
{
    released(event, rect());
}

Picture::Picture(QWidget* parent, const QString& name, const QPixmap& pixmap, const QString& accessibleName)
    : QAbstractButton(parent), pixmap_(pixmap)
{
    setObjectName(name);
    setAccessibleName(accessibleName);
    setFocusPolicy(Qt::NoFocus);
    resize(pixmap_.size());
}

QSize Picture::sizeHint() const
{
    return pixmap_.size();
}

void Picture::setPicture(const QPixmap& pixmap)
{
    pixmap_ = pixmap;
    resize(pixmap_.size());
    update();
}

void Picture::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, pixmap_);
}

EmptyPicture::EmptyPicture(QWidget* parent, const QString& name) : QWidget(parent)
{
    setObjectName(name);
}

void EmptyPicture::mousePressEvent(QMouseEvent* event)
{
    event->accept();
}

void EmptyPicture::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
}

QPixmap crossPicture(int size)
{
    constexpr int kSize = 48;
    constexpr int kSquare = 6;
    QImage image(size, size, QImage::Format_RGB888);
    QPainter painter(&image);
    // Drawn in the design's 48 x 48 units on a canvas of the shown size: the strokes are
    // rasterised at that size rather than a small bitmap blown up.
    painter.scale(double(size) / kSize, double(size) / kSize);
    for (int y = 0; y < kSize; y += kSquare) {
        for (int x = 0; x < kSize; x += kSquare) {
            const bool dark = ((x + y) / kSquare) % 2 == 0;
            painter.fillRect(x, y, kSquare, kSquare, dark ? QColor(64, 64, 64) : QColor(96, 96, 96));
        }
    }
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath cross;
    cross.moveTo(9, 9);
    cross.lineTo(39, 39);
    cross.moveTo(39, 9);
    cross.lineTo(9, 39);
    painter.strokePath(cross, QPen(QColor(128, 0, 0), 11, Qt::SolidLine, Qt::RoundCap));
    painter.strokePath(cross, QPen(QColor(255, 69, 0), 7, Qt::SolidLine, Qt::RoundCap));
    painter.end();
    return QPixmap::fromImage(image);
}
