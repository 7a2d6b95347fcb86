#include "settings/settings_batch.h"

#include "platform/exceptions.h"
#include "settings/settings_file.h"

#include <stdexcept>
#include <utility>

SettingsBatch::SettingsBatch(std::string path) : path_(std::move(path))
{
    try {
        if (auto bytes = settingsfile::readAll(path_)) {
            fileExisted_ = true;
            document_ = IniDocument::parse(*bytes);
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
      fileExisted_(other.fileExisted_),
      readFailure_(std::move(other.readFailure_)),
      dirty_(std::exchange(other.dirty_, false))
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

void SettingsBatch::refuseWrite() const
{
    std::throw_with_nested(EIniFileException("Unable to write to " + path_));
}

void SettingsBatch::writeString(std::string_view section, std::string_view key, std::string_view value)
{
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
    dirty_ = true;
}

void SettingsBatch::release()
{
    if (!dirty_)
        return;
    try {
        settingsfile::replaceAtomically(path_, document_.serialise());
    } catch (const SettingsFileError&) {
        refuseWrite();
    }
    dirty_ = false;
}
