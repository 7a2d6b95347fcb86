// The small widget kinds the dashboard is made of: labels that keep the touches they get, black
// screen panels that report a click on their own background, and touch pictures.
//
// Threads: UI thread only.
#pragma once

#include <functional>

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QString>

// Font families standing in for the designed faces: the seven-segment face for figures, a
// metric-compatible sans for the rest. Heights are pixel sizes.
inline const QString kDigitalFace = QStringLiteral("DSEG7 Classic");
inline const QString kSansFace = QStringLiteral("Liberation Sans");
inline constexpr int kDigitalStretch = 60;

QFont dashboardFont(const QString& family, int pixelSize, bool bold = false);

// A text label. A touch on it ends here: it never reaches the screen behind it, so touching a
// figure or a caption does not cycle the screens.
class Label : public QLabel {
    Q_OBJECT
public:
    enum class Box {
        Fixed,       // the designed rectangle, text at its left
        RightFixed,  // the designed rectangle, text at its right
        Auto,        // fits its text, the top-left corner stays
        AutoHeight,  // keeps its width, the height fits the wrapped text
    };

    Label(QWidget* parent, const QString& name, const QString& text, const QFont& font, const QColor& colour,
          Box box, bool opaque = false);

    // Sets the text and, for the auto-sized kinds, the size that fits it.
    void setCaption(const QString& text);
    Box box() const { return box_; }

    // Places the label for one scale of the design: `box` is its designed box on the screen,
    // `textArea` the part of it the text may use (the box less what other labels drawn over it
    // cover). From then on every text is drawn at the designed face scaled by `scale`, or smaller
    // where it would not fit its area: a figure is drawn smaller, never cut.
    void lay(const QRect& box, const QRect& textArea, double scale);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void fit();
    bool textFits(const QFont& font) const;
    QFont fittedFont() const;
    Box box_;
    // The face as designed; what is drawn is this scaled, and made smaller where the text needs it.
    QFont designFont_;
    bool laid_ = false;
    QRect laidBox_;
    QRect textArea_;
    double scale_ = 1.0;
};

// Something that reports a click on its own background: a press and a release inside it with the
// left button. Presses on children never reach it when the child keeps them.
class ClickArea {
public:
    virtual ~ClickArea() = default;
    std::function<void()> onClick;

protected:
    void pressed(QMouseEvent* event);
    void released(QMouseEvent* event, const QRect& rect);

private:
    bool pressedInside_ = false;
};

// One black screen with a thin raised border; its name is its caption, drawn in the window-text
// colour in the middle of the panel (black on black, as designed).
class Panel : public QFrame, public ClickArea {
    Q_OBJECT
public:
    Panel(QWidget* parent, const QString& name);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// A touch picture (reset-all, save-and-exit). A button underneath so that assistive technology
// can name it and press it; it never takes the keyboard focus and draws only its picture.
class Picture : public QAbstractButton {
    Q_OBJECT
public:
    Picture(QWidget* parent, const QString& name, const QPixmap& pixmap, const QString& accessibleName);
    QSize sizeHint() const override;
    // A new picture (the same one drawn at another size); the control takes its size.
    void setPicture(const QPixmap& pixmap);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap pixmap_;
};

// An empty picture with no handler: it keeps the touches it gets.
class EmptyPicture : public QWidget {
    Q_OBJECT
public:
    EmptyPicture(QWidget* parent, const QString& name);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// The picture of both touch pictures, designed 48 x 48: an orange-red X with a dark red outline on
// a dark grey chequered square, drawn here rather than loaded, so the program carries no image
// files, and drawn at the size it is shown at, so a scaled dashboard gets it crisp.
QPixmap crossPicture(int size = 48);
