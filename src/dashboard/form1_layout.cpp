// The window's fit to its screen: the scale and place the window takes on the screen it is on,
// and taking them again when that screen changes size or another screen becomes the primary one.
#include <QGuiApplication>
#include <QScreen>

#include "dashboard/controls.h"
#include "dashboard/dashboard_layout.h"
#include "dashboard/form1.h"
#include "dashboard/string_grid.h"

void TForm1::fitToScreen(const QRect& screen)
{
    const PanelFit fit = PanelFit::forScreen(screen, designSizeWanted());
    fit_ = fit;
    setFixedSize(fit_.window().size());
    move(fit_.window().topLeft());
    layOutControls(*this, fit_, shown_);
    if (shown_)
        layOutScreens();
}

void TForm1::layOutScreens()
{
    // The sizes the layout on show gives the screens, for the fit as it is now.
    for (Panel* panel : {panel1_, panel2_, panel3_})
        panel->setGeometry(fit_.rect(kDesignedScreen));
    if (grid_)
        layOutGrid();
}

void TForm1::followScreen()
{
    // The dashboard belongs on the primary screen: with several, that is the car's panel; a panel
    // that comes up after the dashboard (or an xrandr change) becomes it or changes its size.
    connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, &TForm1::followScreen, Qt::UniqueConnection);
    connect(qGuiApp, &QGuiApplication::screenAdded, this, &TForm1::followScreen, Qt::UniqueConnection);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen != followedScreen_) {
        if (followedScreen_)
            disconnect(followedScreen_.data(), &QScreen::geometryChanged, this, &TForm1::followScreen);
        followedScreen_ = screen;
        if (screen)
            connect(screen, &QScreen::geometryChanged, this, &TForm1::followScreen, Qt::UniqueConnection);
    }
    if (screen)
        fitToScreen(screen->geometry());
    else
        fitToScreen(QRect(0, 0, kClientWidth, kClientHeight));
}
