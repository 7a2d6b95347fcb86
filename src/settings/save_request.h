// Asking a running dashboard to save its totals now, so that the service tool works on the figures
// the screen shows and not on those of the last save. The dashboard listens on a local socket whose
// name comes from its drive root (an abstract name: nothing is made in the root); a connection is
// the request, and the one line it gets back says whether the totals are in the file now.
//
// Threads: the dashboard answers on its UI thread; the tool asks from its main thread.
#pragma once

#include <functional>
#include <string>

// The socket name of the dashboards of this drive root (the same folder by any path to it).
std::string saveRequestAddress(const std::string& driveRootFolder);

// The listening socket (non-blocking), or -1 with `error` saying why (another dashboard of the
// same root listens already, for one).
int listenForSaveRequests(const std::string& driveRootFolder, std::string* error);

// Takes every waiting request and answers each with save()'s line, without blocking. Only the
// dashboard's own user (or root) is answered; others are told they may not.
void answerSaveRequests(int listenFd, const std::function<std::string()>& save);

// The line a save that went through answers; anything else says why not.
inline constexpr const char* kSavedAnswer = "saved";

struct SaveRequestOutcome {
    enum class Kind {
        NoDashboard,  // nothing listens: no dashboard runs on this root, the file is what counts
        Saved,        // the dashboard saved its totals; the file holds what its screen shows
        NotSaved,     // it answered, but did not save (text says why)
        NoAnswer,     // it did not answer within the time
    } kind = Kind::NoDashboard;
    std::string text;
};

// Asks and waits for the answer at most `timeoutMs`.
SaveRequestOutcome requestSave(const std::string& driveRootFolder, int timeoutMs);
