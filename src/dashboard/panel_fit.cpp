/*
 * Takes one scale from the screen's tighter side and rounds designed edges through length(), so
 * neighbouring boxes share an edge.
 */
#include "dashboard/panel_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

PanelFit PanelFit::forScreen(const QRect& screen, bool designSize)
{
    // On a 1024 x 600 screen the height decides: scale 600/576 gives an 825 x 600 window, 99
    // pixels in.
    PanelFit fit;
    if (!designSize && screen.width() > 0 && screen.height() > 0) {
        fit.scale_ = std::min(double(screen.width()) / kDesignWidth, double(screen.height()) / kDesignHeight);
    }
    // The window's size is rounded once, from the scale, and never wider or taller than the screen.
    const int width = designSize ? kDesignWidth : std::min(screen.width(), fit.length(kDesignWidth));
    const int height = designSize ? kDesignHeight : std::min(screen.height(), fit.length(kDesignHeight));
    fit.window_ = QRect(screen.x() + (screen.width() - width) / 2, screen.y() + (screen.height() - height) / 2,
                        width, height);
    return fit;
}

int PanelFit::length(int designed) const
{
    const int scaled = static_cast<int>(std::lround(designed * scale_));
    // At scale 0.4 a designed 1 rounds to 0 and is raised to 1.
    return designed != 0 && scaled == 0 ? (designed > 0 ? 1 : -1) : scaled;
}

QRect PanelFit::rect(const QRect& designed) const
{
    // At scale 1.5, boxes 1 wide at x 1 and 2 span 2 to 3 and 3 to 5.
    const int left = length(designed.x());
    const int top = length(designed.y());
    const int right = length(designed.x() + designed.width());
    const int bottom = length(designed.y() + designed.height());
    return QRect(left, top, std::max(right - left, designed.width() > 0 ? 1 : 0),
                 std::max(bottom - top, designed.height() > 0 ? 1 : 0));
}

bool designSizeWanted()
{
    const char* value = std::getenv("VARNOK_DESIGN_SIZE");
    // Unset, or anything but exactly "1", gives false.
    return value && std::strcmp(value, "1") == 0;
}
