// The dead-wire notice on the main gauges screen: while the line device is not being read (not
// there, refused, or its modem lines unreadable) the figures are not live, and a standing car and a
// dead wire would look the same. The notice says so; it goes when the device is read again.
//
// Threads: UI thread. The monitor thread changes the line's health; this only looks at it.
#pragma once

class QWidget;
class SerialLineMonitor;

class LineIndicator {
public:
    // The notice's text, in the captions' language.
    static const char* const kText;

    LineIndicator(SerialLineMonitor& monitor, QWidget& notice) : monitor_(monitor), notice_(notice) {}

    // Once a second: a device that did not open is tried again, and the notice follows the health.
    void look();

private:
    SerialLineMonitor& monitor_;
    QWidget& notice_;
};
