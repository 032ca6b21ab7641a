#pragma once
// The machine identity sent to the hosted backend: an application-specific
// hash of /etc/machine-id, so the raw id never leaves the machine.
#include <filesystem>
#include <string>
#include <string_view>

namespace qarn {

inline constexpr const char* kGenericMachineId = "generic-mirel-id";

// HMAC-SHA256 of the machine id keyed with the application identifier, its
// first 16 bytes as a lower-case 8-4-4-4-12 GUID.
std::string machine_id_guid(std::string_view machine_id);

// The identity of this machine from machine_id_file; "generic-mirel-id"
// when it cannot be read or is empty. Never fails.
std::string device_id_from(const std::filesystem::path& machine_id_file);
std::string device_id();

}  // namespace qarn
