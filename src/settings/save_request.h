// Asking a running dashboard to save its totals now, so that the service tool works on the figures
// the screen shows and not on those of the last save. The dashboard listens on a local socket whose
// name comes from its drive root (an abstract name: nothing is made in the root); a connection is
// the request, and the one line it gets back says whether the totals are in the file now.
//
// An abstract name belongs to whoever binds it first, any local account. So the dashboard also holds
// a lock on the drive root folder for as long as it runs (taken whether or not it got the name),
// which tells the tool that a dashboard runs even when nothing answers; and the tool takes an answer
// only from a listener of its own user or root, as the kernel reports it.
//
// Threads: the dashboard answers on its UI thread; the tool asks from its main thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

// The socket name of the dashboards of this drive root (the same folder by any path to it).
std::string saveRequestAddress(const std::string& driveRootFolder);

// The processes that hold the dashboards' lock on a drive root folder, as far as this user may see
// them: an open-file-description lock names no process (F_OFD_GETLK and /proc/locks say -1), so
// each process's open files are looked through (/proc/PID/fdinfo lists the locks held through
// each). A user sees only its own processes there; root sees all.
struct LockHolder {
    pid_t pid;
    uid_t uid;
};
struct DriveRootHolders {
    bool held = false;                // some process holds the lock (the kernel says so to anyone)
    std::vector<LockHolder> holders;  // those this user may see
};
DriveRootHolders driveRootHolders(const std::string& folder);

// The dashboard's side, for as long as it runs: the "a dashboard runs here" lock on the drive root
// and, when it could get the name, the listening socket (non-blocking).
class SaveRequestListener {
public:
    // Takes the lock and tries to listen; `error` (when not null) says what did not work.
    SaveRequestListener(const std::string& driveRootFolder, std::string* error);
    ~SaveRequestListener();
    SaveRequestListener(const SaveRequestListener&) = delete;
    SaveRequestListener& operator=(const SaveRequestListener&) = delete;

    // The listening socket, or -1 while the name is taken (or the socket could not be made).
    int fd() const { return listenFd_; }
    // Tries the name again (after another process that held it ended); true when listening now.
    bool listenAgain(std::string* error);

private:
    std::string folder_;
    int lockFd_ = -1;
    int listenFd_ = -1;
};

// The most requests taken in one wake-up: a stream of them must leave the window's thread free
// between wake-ups for its timers (the watchdog's ping among them).
inline constexpr int kSaveRequestsPerWake = 16;

// What the tool asks, as the one line it writes after connecting: a save of the totals ("save"),
// the totals the screen shows without writing anything ("totals"), or to take the calibration
// constants from the settings file again after the tool wrote new ones ("calibration"). A
// connection that sends no line (an older tool) asks for a save.
enum class DashboardRequest { Save, Totals, Calibration, Unknown };
const char* requestWord(DashboardRequest request);

// The longest the dashboard waits, in one wake-up, for the request lines of the connections it took:
// the tool writes its line as soon as it is connected, so this is only ever waited for in full by a
// connection that sends none.
inline constexpr int kRequestLineWaitMs = 100;

// Takes the requests that wait, at most kSaveRequestsPerWake, reads each one's line (within
// kRequestLineWaitMs for all of them) and answers it without blocking: `answer` is called once per
// kind of request asked, and that answer goes to every request of the kind, since they all ask for
// the same thing. Only the dashboard's own user (or root) is answered so; others are told they may
// not. Returns how many it took.
int answerRequests(int listenFd, const std::function<std::string(DashboardRequest)>& answer);

// The same for saves only (every request answered by `save`), as the tests of the save use it.
int answerSaveRequests(int listenFd, const std::function<std::string()>& save);

// The line a save that went through answers; anything else says why not.
inline constexpr const char* kSavedAnswer = "saved";

struct SaveRequestOutcome {
    enum class Kind {
        NoDashboard,  // no dashboard holds this drive root and nothing listens: the file is what counts
        Saved,        // the dashboard saved its totals; the file holds what its screen shows
        NotSaved,     // it answered, but did not save (text says why)
        NoAnswer,     // it did not answer within the time, or a dashboard runs but does not listen
        NotTrusted,   // the listener is another account's, not this user's or root's (text names it)
    } kind = Kind::NoDashboard;
    // What the listener said, or why there is no answer; printable (control bytes and bytes that are
    // no UTF-8 are written as \xNN), so it may go to a terminal as it is.
    std::string text;
};

// Asks and waits for the answer; the whole exchange (connecting, the credentials, the answer) ends
// within `timeoutMs`.
SaveRequestOutcome requestSave(const std::string& driveRootFolder, int timeoutMs);

// Any request: Kind::Saved then means the dashboard did what was asked, and `text` holds its
// answer line (for Totals the line kTotalsAnswer begins; for Calibration kCalibrationTaken).
SaveRequestOutcome requestDashboard(const std::string& driveRootFolder, DashboardRequest request, int timeoutMs);

// The answer to "totals": the word, then a space and key=text for each total the dashboard holds as
// the driver's (rashod, dist, tim, impuls_speed; one that did not load at its start is left out),
// each text as a save would write it now.
inline constexpr const char* kTotalsAnswer = "totals";
// The answer to "calibration" when the constants were taken: the word, then " k_dist=TEXT
// k_rashod=TEXT" as the file holds them.
inline constexpr const char* kCalibrationTaken = "calibration taken";

// The key=text pairs of a totals answer; empty when `line` is none.
std::vector<std::pair<std::string, std::string>> totalsOfAnswer(const std::string& line);

// `raw` with every control byte, backslash and byte that is no part of valid UTF-8 written as \xNN.
std::string printableAnswer(const std::string& raw);
