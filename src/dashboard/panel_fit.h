// How the dashboard, designed for a 792 x 576 client area, fills the screen it is on: one scale
// factor for everything, the design's aspect kept, the window centred with black around it. The
// design's pixels stay the only place positions are written; everything on screen is derived
// from them through a PanelFit.
//
// Threads: any (pure values); designSizeWanted() reads the environment.
#pragma once

#include <QPoint>
#include <QRect>

class PanelFit {
public:
    static constexpr int kDesignWidth = 792;
    static constexpr int kDesignHeight = 576;

    // The design's size, unscaled, at the screen's origin.
    PanelFit() = default;
    // The largest size of the design's aspect that fits `screen`, centred on it. With
    // `designSize` the window keeps the design's pixels (centred; on a smaller screen part of it
    // lies off the screen, as it always did).
    static PanelFit forScreen(const QRect& screen, bool designSize);

    double scale() const { return scale_; }
    // The window's client area on the screen.
    QRect window() const { return window_; }

    // A designed length, position or font height in screen pixels (at least 1 for a length
    // that was not 0).
    int length(int designed) const;
    // A designed rectangle: its edges are scaled, not its size, so boxes that touch in the
    // design touch on the screen too.
    QRect rect(const QRect& designed) const;

private:
    double scale_ = 1.0;
    QRect window_{0, 0, kDesignWidth, kDesignHeight};
};

// VARNOK_DESIGN_SIZE=1 in the environment keeps the design's 792 x 576 pixels on any screen.
bool designSizeWanted();
