#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/error.h"
#include "state/info.h"

namespace quillo {

inline constexpr const char* kConfigFileName = "quillo.cfg";

// "quillo.cfg" in dir, or beside the executable when dir is empty.
Result<std::string> getCfgFilename(const std::string& dir);

// Compact JSON of the settings in file order.
Result<std::string> JsonToBytes(const Settings& settings);
// Applies an object to the settings: keys match field names without regard to
// case, unknown keys and values of the wrong JSON type are ignored.
void applySettingsJson(Settings& settings, const boost::json::object& obj);

std::string createMD5Hash(std::string_view text);
Result<std::string> encrypt(std::string_view plain, std::string_view password);
Result<std::string> decrypt(std::string_view data, std::string_view password);

// Writes atomically: a temporary file in the same directory renamed over the old one.
Error BytesToFile(const std::string& path, std::string_view bytes, std::string_view password);
Error JsonToFile(const std::string& path, const Settings& settings, std::string_view password);
Error FileToJson(const std::string& path, Settings& settings, std::string_view password);

// Takes the defaults snapshot, then reads the file into the record.
Error LoadConfig(Info& record, const std::string& dir, const std::string& password);
// Writes the file, or deletes it when the settings equal the defaults snapshot.
// Saves run one at a time.
Error SaveConfig(Info& record, const std::string& dir, const std::string& password);
// SaveConfig with the record's own directory and password.
Error SaveConfig(Info& record);

}  // namespace quillo
