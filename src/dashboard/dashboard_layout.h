// The design's geometry of every control of the dashboard, kept as data in the design's 792 x 576
// pixels, and the layout pass that puts the controls at those places for one PanelFit: boxes,
// faces, the pictures and the grid all scale together by the fit's one factor.
//
// Threads: UI thread only.
#pragma once

#include <QRect>

#include "dashboard/panel_fit.h"

class QWidget;

// A control's designed box, relative to its parent (a screen or the window). For a label it is
// the box its text has to fit.
QRect designedBox(const char* name);

// The screens' box after the layout on show (all three alike), in the design's pixels.
inline constexpr QRect kDesignedScreen{0, 0, 800, 500};

// Places every control of `form` that exists so far at its scaled box. Controls built later (the
// screens behind the first one) are placed by calling it again once they exist. A label's text
// keeps clear of the boxes of labels drawn over it. Once `screensShown`, the screens and the grid
// keep the places the layout on show gave them (their sizes follow kDesignedScreen).
void layOutControls(QWidget& form, const PanelFit& fit, bool screensShown);
