// The reset-all picture: a circular arrow on the chequered square of the touch pictures, so that
// it cannot be taken for the exit cross at the other corner. Drawn here, like the cross.
//
// Threads: UI thread (pixmaps belong to it).
#pragma once

#include <QPixmap>

// Designed 48 x 48, the size of the exit picture; drawn at the size it is shown at, so a scaled
// dashboard gets it crisp.
QPixmap resetAllPicture(int size = 48);
