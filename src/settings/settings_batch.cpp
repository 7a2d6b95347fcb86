#include "settings/settings_batch.h"

#include "platform/exceptions.h"
#include "settings/settings_file.h"

#include <memory>
#include <stdexcept>
#include <utility>

SettingsBatch::SettingsBatch(std::string path) : path_(std::move(path))
{
    read();
}

SettingsBatch::SettingsBatch(std::string path, WholeSpan) : path_(std::move(path))
{
    spanLock_ = std::make_unique<settingsfile::EditLock>(path_, settingsfile::kEditLockWaitMs);
    read();
}

void SettingsBatch::read()
{
    try {
        if (auto content = settingsfile::readAll(path_)) {
            fileExisted_ = true;
            linkCount_ = content->links;
            readBytes_ = std::move(content->bytes);
            document_ = IniDocument::parse(readBytes_);
        }
    } catch (const SettingsFileError&) {
        // Reads then give their defaults, as the original profile routines did for a file they
        // could not open; writes are refused so that the file is not replaced by a copy that lacks
        // everything we failed to read.
        fileExisted_ = settingsfile::exists(path_);
        readFailure_ = std::current_exception();
    }
}

SettingsBatch::SettingsBatch(SettingsBatch&& other) noexcept
    : path_(std::move(other.path_)),
      document_(std::move(other.document_)),
      readBytes_(std::move(other.readBytes_)),
      fileExisted_(other.fileExisted_),
      linkCount_(other.linkCount_),
      readFailure_(std::move(other.readFailure_)),
      writes_(std::move(other.writes_)),
      dirty_(std::exchange(other.dirty_, false)),
      spent_(other.spent_),
      spanLock_(std::move(other.spanLock_))
{
}

SettingsBatch::~SettingsBatch()
{
    try {
        release();
    } catch (...) {
        // A destructor cannot report; the exit path calls release() itself and sees the error.
    }
}

std::string SettingsBatch::readString(std::string_view section, std::string_view key,
                                      std::string_view defaultValue) const
{
    return document_.get(section, key, defaultValue);
}

void SettingsBatch::checkReadable() const
{
    if (!readFailure_)
        return;
    try {
        std::rethrow_exception(readFailure_);
    } catch (...) {
        std::throw_with_nested(EIniFileException("Unable to read " + path_));
    }
}

void SettingsBatch::refuseWrite() const
{
    std::throw_with_nested(EIniFileException("Unable to write to " + path_));
}

void SettingsBatch::writeString(std::string_view section, std::string_view key, std::string_view value)
{
    if (spent_) {
        try {
            throw std::logic_error("an earlier save of this batch failed; it writes nothing more");
        } catch (const std::logic_error&) {
            refuseWrite();
        }
    }
    if (readFailure_) {
        try {
            std::rethrow_exception(readFailure_);
        } catch (...) {
            refuseWrite();
        }
    }
    try {
        settingsfile::checkWritable(path_);
    } catch (const SettingsFileError&) {
        refuseWrite();
    }
    if (!document_.isValidSet(section, key, value)) {
        try {
            throw std::invalid_argument("a line break, '=' or ']' where the INI line format cannot carry it");
        } catch (const std::invalid_argument&) {
            refuseWrite();
        }
    }
    document_.set(section, key, value);
    writes_.push_back({std::string(section), std::string(key), std::string(value)});
    dirty_ = true;
}

std::string SettingsBatch::contentToWrite() const
{
    // The content itself is compared, not only the file's identity and times: an edit of the same
    // size within one timestamp tick (two seconds on a FAT stick) must not be lost either.
    // A file that vanished since is written from the batch's copy, which holds everything it had.
    const std::optional<settingsfile::Content> now = settingsfile::readAll(path_);
    if (!now || (fileExisted_ && now->bytes == readBytes_))
        return document_.serialise();
    IniDocument fresh = IniDocument::parse(now->bytes);
    for (const Write& w : writes_)
        fresh.set(w.section, w.key, w.value);
    return fresh.serialise();
}

void SettingsBatch::release()
{
    if (!dirty_)
        return;
    // Whatever happens below, this batch's writes go to disk at most once: a release that was
    // refused must not be repeated by the destructor behind the driver's back.
    dirty_ = false;
    // From the read of the file as it is now to the rename: another program's edit in between
    // would be undone by ours. A batch that holds the lock for its whole span lets go here, since
    // the lock stays with the file the rename replaced.
    std::unique_ptr<settingsfile::EditLock> lock = std::move(spanLock_);
    try {
        // The file may have been made read-only since the writes were checked.
        settingsfile::checkWritable(path_);
        if (!lock)
            lock = std::make_unique<settingsfile::EditLock>(path_, settingsfile::kEditLockWaitMs);
        std::string written = contentToWrite();
        settingsfile::replaceAtomically(path_, written);
        readBytes_ = std::move(written);
    } catch (const SettingsFileError&) {
        spent_ = true;
        refuseWrite();
    }
    // Later reads and writes of this batch start from what is now on disk.
    document_ = IniDocument::parse(readBytes_);
    writes_.clear();
    fileExisted_ = true;
}
