// Fakes of the dialogs and process-end seams: message boxes are recorded and return at once; the
// end of the process is recorded and thrown as ProcessEndRequested so the code after it does not run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace testfakes {

struct ShownMessage {
    std::string text, caption;
    MessageIcon icon;
};

class FakeDialogs : public Dialogs {
public:
    void showMessage(const std::string& text, const std::string& caption, MessageIcon icon) override
    {
        shown.push_back({text, caption, icon});
        if (whileShown)
            whileShown(shown.back());
    }
    std::vector<ShownMessage> shown;
    // Runs while a box is up, as the driver takes their time: what the program does meanwhile.
    std::function<void(const ShownMessage&)> whileShown;
};

class FakeProcessEnd : public ProcessEnd {
public:
    [[noreturn]] void endProcess() override
    {
        ++calls;
        throw ProcessEndRequested{};
    }
    int calls = 0;
};

}  // namespace testfakes
